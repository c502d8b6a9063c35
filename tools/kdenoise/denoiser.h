#pragma once

// The denoiser: replaces the colour of a rendered frame, read into a region
// with its render elements, by a denoised colour, blending neighbour frames of
// a sequence when they are given.

#include <cstdint>

#include "tools/kdenoise/denoise_options.h"
#include "utils/error_chain.h"

namespace KUtils {
class KLRegionData;

// A frame read a band of rows at a time, for a denoise that holds only the rows it works on.
class FrameRows {
public:
  virtual ~FrameRows() = default;
  // Rows top .. bottom-1 of the frame into the band, whose rectangle they become, with every
  // channel the frame's reads give; false when they cannot be read (the reason reported).
  virtual bool readRows(int top, int bottom, KLRegionData &band) = 0;
  int width = 0, height = 0;
};

class Denoiser {
public:
  virtual ~Denoiser() = default;
  // regions[0] is the frame to denoise, the others its neighbours; frame
  // numbers give their distance in time. The result replaces the colour of
  // regions[0] (or fills its denoiser element, see DenoiseOptions::newOutput).
  // The error holds why the colour holds no result: a pass that was aborted,
  // or a stop asked for through the log. A single pass on the processor
  // works in the colours themselves: after an error they are not to be used.
  // The neighbours' colours are tone-mapped then, in any case.
  virtual void denoise(ErrorChain &result, const DenoiseOptions &options, int count, KLRegionData **regions,
                       const int *frameNumbers) = 0;
  // Whether denoiseBands takes a denoise with these options: a single pass of the whole
  // image on the processor, into a new colour; with a frame height, also whether its bands
  // would hold fewer rows than the frame (else reading it whole costs less).
  virtual bool takesBands(const DenoiseOptions &options, int height = 0) = 0;
  // As denoise for a single pass, the frames read band by band: only a band's rows and the
  // rows its pixels reach are held at once. The result goes to `output`, a three-float
  // colour of frame 0's size (the first channel of that region), which every pixel is
  // written to. The result is what denoise gives the same frames read whole.
  virtual void denoiseBands(ErrorChain &result, const DenoiseOptions &options, int count, FrameRows **frames,
                            const int *frameNumbers, KLRegionData *output) = 0;
  virtual void denoiseSingle(ErrorChain &result, const DenoiseOptions &options, KLRegionData *region) = 0;
  // 0 processor engine, 1 OpenCL engine, 2 OpenCL failed (processor from then on).
  virtual int getEngineState() = 0;
  // Milliseconds spent in the engines during the last denoise call.
  virtual uint64_t getTotalTime() = 0;
};

} // namespace KUtils

// mode: 0 processor, 1 the best OpenCL device, 2 all suitable OpenCL devices.
// query: an OpenCL device query (may be empty); preview and log may be null.
KUtils::Denoiser *createDenoiser(int mode, const char *query, PreviewTarget *preview, KUtils::ProgressCallback *log);
