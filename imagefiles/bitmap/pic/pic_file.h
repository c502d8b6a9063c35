#pragma once

// Softimage PIC images: any list of 8-bit channel packets, uncompressed,
// pure or mixed run-length, read; red, green, blue and alpha written in two
// mixed run-length packets.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

KUtils::ErrorChain LoadPICHeader(const char *fileName, IMGINFO *info);
// info may be null. Channels absent from the file stay 0, alpha included.
KUtils::ErrorChain LoadPICFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
// Of flags only 0x200.
KUtils::ErrorChain SavePICFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
// pixels: width x height ARGB values, top row first.
KUtils::ErrorChain SavePICFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
