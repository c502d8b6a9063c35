#pragma once

// Radiance HDR (RGBE) images for the bitmap library: read flat or run-length,
// written flat from float RGB buffers and from one channel of a pixel buffer.

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

// 32 bits, 4 channels, 16 bytes per pixel (floats).
KUtils::ErrorChain LoadHDRHeader(const char *fileName, IMGINFO *info);
// info may be null. Gamma and exposure lines are read, not applied. A file
// cut short keeps the rows read so far and answers code 2.
KUtils::ErrorChain LoadHDRFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
// pixels: width x height x 3 floats (red, green, blue), top row first.
KUtils::ErrorChain SaveHDRFile(const char *fileName, const IMGINFO *info, const float *pixels);
// alphaChannel and flags are not used: RGBE keeps neither alpha nor
// corrections.
KUtils::ErrorChain SaveHDRFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
