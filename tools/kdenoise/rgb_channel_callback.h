#pragma once

#include "imagefiles/region_channel_callback.h"

namespace KUtils {

// The one channel of a denoised output: the colour, three floats a pixel,
// alias 126, named "RGB color", keeping no fragment data. A resolved pixel is
// a fragment's colour plus its extra colour.
class RGBChannelCallback : public RegionChannelCallback {
public:
  int getType() override { return 2; }
  int getAliasId() override { return 126; }
  const char *getName() override { return "RGB color"; }
  int getFlags() override { return 1; }
  void setFragmentValue(void *part, const void *value) override;
  void resolvePixel(int x, int y, void *pixel, KLFragment *best, KLFragment *accumulator, float coverage,
                    int channelIndex) override;
};

} // namespace KUtils
