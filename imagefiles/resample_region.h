#pragma once

// Draws one channel of an image region into an 8-bit RGB display buffer,
// scaled, with the display options of a frame-buffer view: a channel mask, a
// grey (mono) view, clamping or an out-of-range view, box filtering when
// shrinking, three stereo views and optional colour processing.

#include <cstdint>

namespace KUtils {
class PagedBuffer;
}

// Changes float colours before they become display bytes; callers implement it.
class PreviewColorProcessor {
public:
  virtual ~PreviewColorProcessor() = default;
  // count colours of three floats, changed in place; alpha is null or count
  // alpha values of three floats each; (x, y) is the source position of the
  // first colour; pass is the caller's value.
  virtual void process(float *rgb, float *alpha, int count, int x, int y, int pass) = 0;
  // Around the rows of one resampleRegion call.
  virtual void begin(int pass) = 0;
  virtual void end(int pass) = 0;
};

enum ResampleFlags {
  kResampleMono = 1,        // grey view of a colour
  kResampleClamp = 2,       // values clamped to [0, 1] (else they wrap)
  kResampleOutOfRange = 4,  // black below 0, white from 1, grey between
  kResampleBoxFilter = 8,   // average the source pixels when shrinking
  kResampleStereoShift = 4, // bits 4-5: 0 none, 1 red/cyan, 2 green/magenta, 3 interlaced columns
};

// regionMode non-zero: pixels hold the region (x, y, w, h) of a canvas of
// canvasWidth x canvasHeight, the output shows the whole canvas and only the
// output pixels under the region are written. Zero: pixels hold a whole image
// of canvasWidth x canvasHeight and the output shows its window (x, y, w, h).
// channelType: 1 float, 2 colour, 3 two floats (refused), 4 integer id,
// 5 vector, 6 colour and alpha. alphaPixels: three-float alpha of the same
// geometry, or null. 0 done (also when there is nothing to draw), -1 refused.
int resampleRegion(int regionMode, int channelType, int aliasId, const KUtils::PagedBuffer *pixels,
                   const KUtils::PagedBuffer *alphaPixels, int canvasWidth, int canvasHeight, int x, int y, int w,
                   int h, uint8_t *rgb, int outWidth, int outHeight, const uint8_t mask[3], int flags,
                   PreviewColorProcessor **processors, int processorCount, int pass);

// The display byte of a float under the clamp flag: v clamped to [0, 1], then
// v x 256 cut to 255; without it the low eight bits of floor(v x 256). NaN is 0.
uint8_t displayByte(float v, int flags);
