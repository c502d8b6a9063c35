#pragma once

#include <cstdint>

#include "utils/plugin_base.h"

namespace KUtils {

class KLFragment;
class FragmentFilter;

// The source of one channel of image region data: it describes the channel
// (type, alias id, name, flags) and serves what the region cannot know by
// itself, namely what a cleared pixel holds and what the channel keeps per
// image fragment. The render-image and EXR writers use only the describing
// operations; the others have neutral defaults (zero pixels, no fragment data).
class RegionChannelCallback : public PluginBase {
public:
  // Initialises count elements of the channel's type; the default zeroes them.
  virtual void clearPixels(void *elements, int count);
  // The fragment hooks receive the address of this channel's part of a
  // fragment's data record.
  virtual void initFragmentData(void *part, int variant) { (void)part, (void)variant; }
  virtual void setFragmentValue(void *part, const void *value) { (void)part, (void)value; }
  virtual void addFragmentData(void *part, const void *otherPart, const float *weight, int accumulated, int mode) {
    (void)part, (void)otherPart, (void)weight, (void)accumulated, (void)mode;
  }
  virtual void scaleFragmentData(void *part, const float *weight, int mode) { (void)part, (void)weight, (void)mode; }
  virtual void setFragmentColor(void *part, const float *color) { (void)part, (void)color; }
  virtual void shadeFragmentData(void *part, KLFragment *fragment, FragmentFilter *filter, int mode, int x,
                                 void *context) {
    (void)part, (void)fragment, (void)filter, (void)mode, (void)x, (void)context;
  }
  // Writes the pixel (null for a channel that keeps no pixels) from the
  // chosen fragments.
  virtual void resolvePixel(int x, int y, void *pixel, KLFragment *best, KLFragment *accumulator, float coverage,
                            int channelIndex) {
    (void)x, (void)y, (void)pixel, (void)best, (void)accumulator, (void)coverage, (void)channelIndex;
  }
  virtual int getType() = 0;         // channel type id, 1 to 6
  virtual int getAliasId() = 0;      // render-element id
  virtual const char *getName() = 0; // null when the channel has no name
  // Bit 0 no fragment data, bit 1 (value 2) no pixels and not written to
  // EXR, bit 4 (value 16) no pixel filters.
  virtual int getFlags() = 0;
  // The colour and alpha this channel adds to a fragment; zeros by default.
  virtual void getFragmentColor(const void *part, float *rgba) {
    (void)part;
    rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0.0f;
  }
  // The channel's own rectangle; the base knows none and answers zeros.
  virtual void getBounds(int *x0, int *y0, int *x1, int *y1) { *x0 = *y0 = *x1 = *y1 = 0; }
};

// An optional interface of a channel source: how a host-name label is laid
// out in the channel (1 right-aligned, 3 left and wrapped to the width, any
// other value left).
class RegionLayoutInterface : public PluginInterface {
public:
  static constexpr int64_t kInterfaceId = 2010110401;
  int64_t getInterfaceID() override { return kInterfaceId; }
  virtual int getLayoutMode() = 0;
};

} // namespace KUtils
