#pragma once

// TIFF pictures for the bitmap library: grey, palette, RGB and RGBA samples
// of any integer depth, signed or float, contiguous or planar, strips or
// tiles, and SGI LogL/LogLuv decoded here; every other layout through
// libtiff's RGBA reader. Written as 8-bit RGBA from raw buffers, or 8/16-bit
// or float RGB(A) from one channel of a pixel buffer.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

KUtils::ErrorChain LoadTIFHeader(const char *fileName, IMGINFO *info);
// info may be null; it gets the header before any pixel is decoded and
// keeps it when decoding fails.
KUtils::ErrorChain LoadTIFFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
// 8-bit RGBA, 8 rows per strip, uncompressed; pixels as SaveImageFile gives
// them (ARGB, top row first).
KUtils::ErrorChain SaveTIFFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
// One channel (with alphaChannel when >= 0) in the image writer's TIFF
// settings: 8, 16 or 32 (float) bits, planar unless interleaved. Of flags
// only 0x200 (colour corrections).
KUtils::ErrorChain SaveTIFFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);

// The colour-correction mode the pixel-buffer writers pass: apply (0) with
// flags bit 0x200, else none (3).
int correctionModeForFlags(int flags);
