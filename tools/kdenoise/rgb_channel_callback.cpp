/*
 * Produces the three floats of a colour pixel, either copied from a ready value or summed from one
 * fragment.
 */
#include "tools/kdenoise/rgb_channel_callback.h"

#include <cstring>

#include "imagefiles/fragment.h"

namespace KUtils {

// Twelve bytes are three 4-byte floats, so both pointers must reach that many.
void RGBChannelCallback::setFragmentValue(void *part, const void *value) { std::memcpy(part, value, 12); }

void RGBChannelCallback::resolvePixel(int x, int y, void *pixel, KLFragment *best, KLFragment *accumulator,
                                      float coverage, int channelIndex) {
  (void)x, (void)y, (void)accumulator, (void)coverage, (void)channelIndex;
  // With no fragment the pixel keeps its earlier contents; it is not zeroed.
  if (!pixel || !best) return;
  float *p = static_cast<float *>(pixel);
  // Sums are not clamped: 0.9 plus 0.4 stores 1.3.
  for (int k = 0; k < 3; ++k) p[k] = best->color[k] + best->extraColor[k];
}

} // namespace KUtils
