#pragma once

// Photoshop files in the bitmap library: the merged image, or one top-level
// layer group composited on a transparent canvas, with transparency from
// the layers, from a named alpha channel, or none.

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

// layerName and alphaName (UTF-8, may be null) select what is loaded: both
// empty gives the merged image, opaque; "Composite" and an alpha-channel
// name the merged image with that channel as alpha ("Default": opaque); a
// top-level group's name and an alpha name the group ("Default": with the
// group's own transparency). Nothing is written to image or info unless the
// whole load succeeds.
KUtils::ErrorChain LoadPSDFile(const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
                               IMGINFO *info);
// The header alone: width, height and a 32-bit RGBA description.
KUtils::ErrorChain LoadPSDHeader(const char *fileName, IMGINFO *info);
