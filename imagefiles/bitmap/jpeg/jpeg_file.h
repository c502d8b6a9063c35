#pragma once

// Baseline JPEG files through libjpeg: headers and images from files or
// memory, raw ARGB buffers and one channel of a pixel buffer written out.
// Every libjpeg error, reading or writing, ends in a result code. Data that
// ends before the picture does is a damaged file (code 3, with libjpeg's
// reason), and a header over a scan far too short for it is refused before
// the picture is allocated.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

// The header readers report 4 channels of 32-bit floats whatever the file
// holds; the loaders report the channels loaded (1 grey, 3 colour; CMYK and YCCK arrive as RGB).
KUtils::ErrorChain LoadJPGHeader(const char *fileName, IMGINFO *info);
KUtils::ErrorChain LoadJPGFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadJPGArrayHeader(const uint8_t *data, int size, IMGINFO *info);
KUtils::ErrorChain LoadJPGArray(const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info);

// Three components from the channel; alphaChannel is not used. Of flags only
// 0x200 (colour corrections) is read; the quality is the image writer's.
KUtils::ErrorChain SaveJPGFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags);
// Quality 85; alpha is not written.
KUtils::ErrorChain SaveJPGFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
