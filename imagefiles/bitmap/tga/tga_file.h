#pragma once

// Truevision TGA files: colour-mapped, true-colour and grey images, plain or
// run-length, read; 24- and 32-bit true colour written.

#include <cstdint>
#include <cstdio>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

// Reports the pixel depth (for colour-mapped files the index depth).
KUtils::ErrorChain LoadTGAHeader(const char *fileName, IMGINFO *info);
// info may be null; for colour-mapped files it reports the map entry size.
// 16-bit pixels load as transparent black.
KUtils::ErrorChain LoadTGAFile(const char *fileName, ImgBuffer *image, IMGINFO *info);

// A negative alphaChannel writes 24 bits, otherwise 32; of flags only 0x200.
// The image writer's TGA image type chooses plain (2) or run-length (10) rows.
KUtils::ErrorChain SaveTGAFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
// Always 32-bit rows from the ARGB values (top row first), whatever info says
// of its bits.
KUtils::ErrorChain SaveTGAFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);

// One row of width pixels of bytesPerPixel bytes as run-length packets.
KUtils::ErrorChain WriteTGARLERow(FILE *file, const uint8_t *row, int bytesPerPixel, int width);
