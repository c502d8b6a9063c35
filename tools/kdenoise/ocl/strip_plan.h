#pragma once

// How an image is cut into strips that fit a device: each strip's inner
// rectangle is what it computes, grown by the filter's margin for what it reads.

#include <vector>

#include "tools/kdenoise/denoise_options.h"
#include "tools/kdenoise/ocl/device_list.h"

struct DenoiseRegion {
  int x = 0, y = 0, width = 0, height = 0;                // transferred and filtered, margin included
  int innerX0 = 0, innerX1 = 0, innerY0 = 0, innerY1 = 0; // stored (x1, y1 exclusive)
};

// The rows and columns a strip reads beyond its inner rectangle: the window's
// reach plus the patch's half size.
int filterMargin(float radius, float noise, int autoRadius);

// Plans the strips of a W x H image for a device with these limits; each
// pixel costs buffersPerPixel buffers of three floats. 1, or 0 with the
// warning "KDenoise: Cannot fit any region in memory!" when none fits.
int planRegions(const DenoiseOptions &options, int buffersPerPixel, std::vector<DenoiseRegion> &regions, float noise,
                const OCLDeviceLimits &limits, int W, int H);
