#pragma once

// Saving the image writer's raw-image settings (resolution, region, tiles,
// channel table, camera, scene, region data and information pairs) as one
// render image, without a pixel buffer: a .klimg render image or its EXR
// twin.

#include "imagefiles/writer/image_writer_interfaces.h"
#include "utils/error_chain.h"

namespace KUtils {

// info may be null (no information pairs are written then).
ErrorChain SaveKLIMGFile(const char *fileName, RawImageSettingsInterface *raw, KeloInfoInterface *info);
ErrorChain SaveEXRFile(const char *fileName, RawImageSettingsInterface *raw, KeloInfoInterface *info);
// By the name's extension: klimg or exr, else code 5. With insertFrame the
// frame number goes into the name (frameDigits digits).
ErrorChain SaveRawImageFile(const char *fileName, RawImageSettingsInterface *raw, bool insertFrame, int frame,
                            int frameDigits, KeloInfoInterface *info);

} // namespace KUtils
