#pragma once

#include "imagefiles/ri_format.h"
#include "imagefiles/ri_info_map.h"
#include "imagefiles/ri_scene_info.h"
#include "utils/error_chain.h"
#include "utils/table.h"

class PStream;
class RIFileCallback;

namespace KUtils {
class KLRegionData;
class RegionChannelCallback;
} // namespace KUtils

typedef KUtils::Table<KUtils::RegionChannelCallback *> RIChannelTable;

// A render-image file whatever the container: the system writes a renderer's
// output through it and reads it back through a RIFileCallback.
//
// Writing order: Create, WriteHeader, WTResolution, optionally WTRenderRegion
// and WTTileInfo, one WTChannelInfo before any WTRegion, the other
// information at any point, WTRegion per region, Close. Reading: Open,
// readTags once or more, Close.
class RIFileBase {
public:
  virtual ~RIFileBase() = default;

  // stream null: the implementation opens the named file itself.
  virtual KUtils::ErrorChain Create(const char *fileName, PStream *stream) = 0;
  virtual KUtils::ErrorChain Open(const char *fileName, PStream *stream) = 0;
  virtual KUtils::ErrorChain Close() = 0;
  // 0 on success, a negative code otherwise.
  virtual int readTags(RIFileCallback *callback) = 0;
  virtual KUtils::ErrorChain WriteHeader(int bitsPerChannel) = 0;
  virtual KUtils::ErrorChain WTResolution(int width, int height, float pixelAspect) = 0;
  virtual KUtils::ErrorChain WTTileInfo(int bucketWidth, int bucketHeight, int variableBuckets) = 0;
  // The int after the region is read by no implementation; callers pass -1.
  virtual KUtils::ErrorChain WTRegion(const KUtils::KLRegionData *region, int unused, int p5, int p6) = 0;
  virtual KUtils::ErrorChain WTChannelInfo(const RIChannelTable *channels) = 0;
  virtual KUtils::ErrorChain WTChannelInfo(const KUtils::KLRegionData *region) = 0;
  virtual KUtils::ErrorChain WTCameraInfo(const RICameraInfo *camera) = 0;
  virtual KUtils::ErrorChain WTKeloInfo(RIInfoMap *pairs) = 0;
  virtual KUtils::ErrorChain WTRenderRegion(const RIRenderRegion *region) = 0;
  virtual KUtils::ErrorChain WTExtraAttributes(const char *text) = 0;
  virtual KUtils::ErrorChain WTSceneInfo(const RISceneInfo *info) = 0;
  virtual KUtils::ErrorChain WTStampText(const char *text) = 0;
};
