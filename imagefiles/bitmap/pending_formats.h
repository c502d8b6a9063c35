#pragma once

// Entry points of the formats whose codecs this build does not have yet
// (SGI, Softimage PIC, Radiance HDR, TIFF images, Photoshop, DDS).
// Each answers code 5, "format is not supported", and touches nothing, so
// the format tables can name every format already. A format that gets its
// codec moves its entries into its own folder and out of this file.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"



KUtils::ErrorChain LoadHDRFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadHDRHeader(const char *fileName, IMGINFO *info);
// pixels: three floats per pixel.
KUtils::ErrorChain SaveHDRFile(const char *fileName, const IMGINFO *info, const float *pixels);

KUtils::ErrorChain LoadSGIFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadSGIHeader(const char *fileName, IMGINFO *info);
KUtils::ErrorChain SaveSGIFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);

KUtils::ErrorChain LoadPICFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadPICHeader(const char *fileName, IMGINFO *info);
KUtils::ErrorChain SavePICFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);

KUtils::ErrorChain LoadTIFFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadTIFHeader(const char *fileName, IMGINFO *info);
KUtils::ErrorChain SaveTIFFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);

KUtils::ErrorChain LoadPSDFile(const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
                               IMGINFO *info);
KUtils::ErrorChain LoadPSDHeader(const char *fileName, IMGINFO *info);

KUtils::ErrorChain LoadDDSFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadDDSHeader(const char *fileName, IMGINFO *info);
