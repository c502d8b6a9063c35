#pragma once

// SGI images: verbatim and run-length, one to four channels of one or two
// bytes read; verbatim files written.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

// info may be null. bytesPerPixel stays 0.
KUtils::ErrorChain LoadSGIHeader(const char *fileName, IMGINFO *info);
// info may be null. Two-byte values keep their high byte; a two-channel
// (grey and alpha) file loads as transparent black.
KUtils::ErrorChain LoadSGIFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
// Three channels, or four with an alphaChannel >= 0; 8 or 16 bits by the
// image writer's SGI bits setting. Of flags only 0x200.
KUtils::ErrorChain SaveSGIFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
// Four 8-bit channels from the ARGB values (top row first).
KUtils::ErrorChain SaveSGIFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
