#pragma once

// PNG files through libpng: headers and images from files or memory, raw
// ARGB buffers and one channel of a pixel buffer written out.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

KUtils::ErrorChain LoadPNGHeader(const char *fileName, IMGINFO *info);
KUtils::ErrorChain LoadPNGFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadPNGArrayHeader(const uint8_t *data, int size, IMGINFO *info);
KUtils::ErrorChain LoadPNGArray(const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info);

// channel and alphaChannel index the pixel buffer's channels (alpha < 0:
// none); of flags only 0x200 (colour corrections) is read. The image
// writer's PNG settings choose the compression level and the sample bits.
KUtils::ErrorChain SavePNGFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
// Always 8-bit RGBA from the ARGB values, whatever info says of bits and channels.
KUtils::ErrorChain SavePNGFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
