#pragma once

// Uncompressed Windows and OS/2 BMP files: 1, 4, 8, 16 (5-5-5 or bit fields), 24 and 32 bits
// read, 24 bits written, from raw ARGB buffers and from one channel of a pixel buffer.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

// The layouts LoadBMPFile loads.
KUtils::ErrorChain LoadBMPHeader(const char *fileName, IMGINFO *info);
// info may be null. A palette entry's or a 32-bit pixel's fourth byte becomes alpha, unless every
// one of them is zero (reserved, as most writers leave it): then the picture is opaque (and a
// 32-bit one reports 3 channels).
KUtils::ErrorChain LoadBMPFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
// Fills pixels (capacity values, top row first) from a plain (not bit-field) 8-, 24- or 32-bit
// file; a picture larger than capacity is code 4 before any row is read.
KUtils::ErrorChain LoadBMPFile(const char *fileName, uint32_t *pixels, int64_t capacity, IMGINFO *info);
KUtils::ErrorChain LoadBMPArray(const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info);

// alphaChannel is not used (BMP keeps no alpha); of flags only 0x200.
KUtils::ErrorChain SaveBMPFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
// pixels: width x height ARGB values, top row first.
KUtils::ErrorChain SaveBMPFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
