#pragma once

// Entry points of the formats whose codecs this build does not have yet
// (Photoshop, DDS).
// Each answers code 5, "format is not supported", and touches nothing, so
// the format tables can name every format already. A format that gets its
// codec moves its entries into its own folder and out of this file.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"



KUtils::ErrorChain LoadPSDFile(const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
                               IMGINFO *info);
KUtils::ErrorChain LoadPSDHeader(const char *fileName, IMGINFO *info);

KUtils::ErrorChain LoadDDSFile(const char *fileName, ImgBuffer *image, IMGINFO *info);
KUtils::ErrorChain LoadDDSHeader(const char *fileName, IMGINFO *info);
