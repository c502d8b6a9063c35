#pragma once

// Photos and images to correct are read only from regular files: a pipe would
// hold the reader (and a batch, or the analysis) until a writer came, and a
// device such as /dev/zero would be read without end. A name that leads
// nowhere is left to the picture's reader, which says what is missing.

#include "imagefiles/bitmap/image_formats.h"
#include "utils/error_chain.h"

// An empty chain for a regular file (or a name the reader itself will report);
// else kLensCannotLoad naming the photo and why ("...: not a regular file").
KUtils::ErrorChain checkPhotoInput(const char *context, const char *path);
// The same as a yes or no, for the EXIF lookups (which read nothing otherwise).
bool photoInputReadable(const char *path);
// LoadImageFileSimple of a photo that checkPhotoInput lets through.
KUtils::ErrorChain loadPhotoFile(const char *path, ImgBuffer *image, IMGINFO *info);
