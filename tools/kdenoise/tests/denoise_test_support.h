/*
 * Builds small in-memory regions from functions of position and reads single values back.
 * makeTestRegion sets up the channels and the rectangle, allocates the buffers and only then fills
 * them; pixelOf finds a channel by alias and uses the same row-by-row index, x + y * width.
 */
#pragma once

// Small regions for the denoiser's tests: channels filled pixel by pixel.

#include <functional>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

struct TestChannel {
  int type;
  int alias;
  const char *name;
  // (x, y, component) -> value
  std::function<float(int, int, int)> value;
};

inline void makeTestRegion(KUtils::KLRegionData &r, int w, int h, const std::vector<TestChannel> &channels) {
  r.setChannelCount(static_cast<int>(channels.size()));
  for (size_t i = 0; i < channels.size(); ++i)
    r.setChannel(static_cast<int>(i), channels[i].type, channels[i].alias, channels[i].name);
  r.setRect(0, 0, w, h);
  r.allocateBuffers();
  for (size_t i = 0; i < channels.size(); ++i) {
    KUtils::KLRegionChannel *c = r.channel(static_cast<int>(i));
    // Type 1 holds one float per pixel; other types are filled as three, so pass only
    // three-component types besides it.
    const int n = c->type == 1 ? 1 : 3;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float *p = static_cast<float *>(c->data->getElement(x + y * w));
        for (int k = 0; k < n; ++k) p[k] = channels[i].value(x, y, k);
      }
  }
}

inline float pixelOf(const KUtils::KLRegionData &r, int alias, int x, int y, int component) {
  const KUtils::KLRegionChannel *c = r.channel(r.findChannelByAlias(alias));
  return static_cast<const float *>(c->data->getElement(x + y * r.width))[component];
}
