#pragma once

// DirectDraw Surface textures: the first surface of DXT1 to DXT5 block
// compressed files, of uncompressed files described by bit masks, and of the
// 16-bit integer, half and float RGBA formats, as float pixels.

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

// info gets the size, the bit count and the channels from the pixel format.
KUtils::ErrorChain LoadDDSHeader(const char *fileName, IMGINFO *info);
// info may be null; it is filled before any pixel is read.
KUtils::ErrorChain LoadDDSFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
