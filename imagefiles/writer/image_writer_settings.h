#pragma once

// The image writer's process-wide settings: one value per process, shared by
// every writer object and read by the format writers when they write. A
// caller sets them on the thread that writes, before it writes; nothing here
// locks.

#include <cstdint>

#include "imagefiles/region_data.h"
#include "imagefiles/ri_format.h"
#include "imagefiles/ri_info_map.h"
#include "imagefiles/ri_scene_info.h"
#include "utils/char_string.h"
#include "utils/table.h"

namespace KUtils {

class RegionChannelCallback;

// Camera attributes for EXR output; nothing is written while valid is false.
struct ExrCameraInfo {
  bool valid = false;
  float transform[16] = {};
  int32_t projection = 0;
  float aperture = 0; // film gate
  float fov = 0;
  float targetDistance = 0;
  float nearRange = 0;
  float farRange = 0;
  float nearClip = 0;
  float farClip = 0;
  float focalLength = 0;
  float fNumber = 0;
};

// The render image that the raw savers write without a pixel buffer.
struct RawImageSettings {
  RawImageSettings() : channels(100) {}
  int32_t bitsPerChannel = 0;
  int32_t width = 0;
  int32_t height = 0;
  float pixelAspect = 0;
  RIRenderRegion renderRegion{0, 0, 0, 0, 0};
  int32_t bucketWidth = 0;
  int32_t bucketHeight = 0;
  int32_t variableBuckets = 0;
  Table<RegionChannelCallback *> channels; // the descriptions stay the caller's
  RICameraInfo cameraInfo{};
  KLRegionData *regionData = nullptr; // the caller's
  RISceneInfo sceneInfo;
};

struct ImageWriterSettings {
  ImageWriterSettings();

  int32_t exrCompression = 0;
  int32_t exrBitsPerChannel = 32;
  CharString exrExtraAttributes;
  ExrCameraInfo exrCameraInfo;
  int32_t pngCompressionLevel = 5;
  int32_t pngBitsPerChannel = 8;
  int32_t jpegQuality = 85;
  int32_t tiffBitsPerChannel = 8;
  int32_t tiffInterleaved = 0;
  int32_t sgiBitsPerChannel = 8;
  int32_t tgaImageType = 2;
  RIInfoMap infoPairs;
  RawImageSettings raw;
};

// The one instance of the process.
ImageWriterSettings &imageWriterSettings();

} // namespace KUtils
