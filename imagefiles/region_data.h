#pragma once

#include <vector>

namespace KUtils {

class PagedBuffer;

// One channel of a region: its type id, name, alias id, flags and pixels. The
// pixels are width x height elements in rows of width, each of the size of the
// channel type; null when the channel has no pixels.
struct KLRegionChannel {
  int type = 0;
  char name[64] = {};
  int aliasId = -1;
  PagedBuffer *data = nullptr;  // not owned
  int flags = 0;                // value 2 set: the channel is not written
};

// The data part of an image region with named channels: what the render-image
// and EXR writers read of it. The owner makes and fills it and keeps the pixel
// stores; the writers never change it.
class KLRegionData {
public:
  // Right and bottom ends are exclusive.
  void setRect(int left, int top, int right, int bottom) {
    x0 = left;
    y0 = top;
    x1 = right;
    y1 = bottom;
    width = x1 - x0;
    height = y1 - y0;
  }

  // Appends a channel record (its name cut to 63 characters) and answers its index.
  int addChannel(int type, const char *name, int aliasId, int flags, PagedBuffer *data);

  int getNumChannels() const { return static_cast<int>(channels.size()); }
  // Null when i is out of range.
  KLRegionChannel *channel(int i) {
    return i >= 0 && i < getNumChannels() ? &channels[i] : nullptr;
  }
  const KLRegionChannel *channel(int i) const {
    return i >= 0 && i < getNumChannels() ? &channels[i] : nullptr;
  }
  // The index of a channel with that alias id, searching from the last
  // channel; -1 when there is none.
  int findChannelByAlias(int aliasId) const;

  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  int width = 0, height = 0;

private:
  std::vector<KLRegionChannel> channels;
};

}  // namespace KUtils
