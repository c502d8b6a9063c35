#include "imagefiles/writer/raw_image_saving.h"

#include <cstring>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/exr_file.h"
#include "imagefiles/ri_file.h"
#include "utils/file_names.h"
#include "utils/img_error.h"

namespace KUtils {

namespace {

// The same sequence over either container. A render image keeps its
// information pairs after the region tags, as its layout has them; the
// scanline EXR takes them before the region, because it writes its whole file
// when the full-size region arrives and pairs handed over afterwards would
// never reach it. The final close is checked: for a render image it writes
// the tag table, without which the file cannot be read.
ErrorChain saveRawImage(RIFileBase &file, const char *context, const char *fileName, RawImageSettingsInterface *raw,
                        KeloInfoInterface *info, bool pairsAfterRegion) {
  ErrorChain result;
  if (file.Create(fileName, nullptr).isError()) {
    makeImgError(result, context, -3, "Error creating image file \"%s\".", fileName);
    return result;
  }
  if (file.WriteHeader(raw->getBitsPerChannel()).isError()) {
    makeImgError(result, context, -3, "Error writing header.");
    return result;
  }
  if (file.WTResolution(raw->getWidth(), raw->getHeight(), raw->getPixelAspect()).isError()) {
    makeImgError(result, context, -3, "Error writing resolution.");
    return result;
  }
  if (file.WTRenderRegion(raw->getRenderRegion()).isError()) {
    makeImgError(result, context, -3, "Error writing render region info.");
    return result;
  }
  if (file.WTTileInfo(raw->getBucketWidth(), raw->getBucketHeight(), raw->getVariableBuckets()).isError()) {
    makeImgError(result, context, -3, "Error writing tile info.");
    return result;
  }
  if (file.WTChannelInfo(raw->getChannels()).isError()) {
    makeImgError(result, context, -4, "Error writing channel list.");
    return result;
  }
  if (file.WTCameraInfo(raw->getCameraInfo()).isError()) {
    makeImgError(result, context, -5, "Error writing camera information.");
    return result;
  }
  if (file.WTSceneInfo(raw->getSceneInfo()).isError()) {
    makeImgError(result, context, -3, "Error writing scene info.");
    return result;
  }
  // The writer always hands its pair interface; a file gets a pair tag only
  // when there are pairs to keep.
  RIInfoMap pairs;
  if (info) pairs = info->getInfoPairs();
  auto writePairs = [&] {
    if (pairs.count() == 0 || !file.WTKeloInfo(&pairs).isError()) return true;
    makeImgError(result, context, -6, "Error writing Kelo information.");
    return false;
  };
  if (!pairsAfterRegion && !writePairs()) return result;
  if (KLRegionData *region = raw->getRegionData()) {
    if (file.WTRegion(region, -1, 0, 0).isError()) {
      makeImgError(result, context, -4, "Error writing render region to raw image file.");
      return result;
    }
  }
  if (pairsAfterRegion && !writePairs()) return result;
  if (file.Close().isError()) makeImgError(result, context, -3, "Error closing image file \"%s\".", fileName);
  return result;
}

} // namespace

ErrorChain SaveKLIMGFile(const char *fileName, RawImageSettingsInterface *raw, KeloInfoInterface *info) {
  RIFile file;
  return saveRawImage(file, "SaveKLIMGFile", fileName, raw, info, true);
}

ErrorChain SaveEXRFile(const char *fileName, RawImageSettingsInterface *raw, KeloInfoInterface *info) {
  ExrFile file(0);
  return saveRawImage(file, "SaveEXRFile", fileName, raw, info, false);
}

ErrorChain SaveRawImageFile(const char *fileName, RawImageSettingsInterface *raw, bool insertFrame, int frame,
                            int frameDigits, KeloInfoInterface *info) {
  ErrorChain result;
  char key[64];
  if (getImageFormatIndex(fileName, key) < 0) {
    makeImgErrorFromCode(result, ImgNotSupported);
    return result;
  }
  char name[kMaxPathBytes];
  makeImageFileName(fileName, insertFrame, frame, frameDigits, name, sizeof name);
  if (std::strcmp(key, "klimg") == 0) return SaveKLIMGFile(name, raw, info);
  if (std::strcmp(key, "exr") == 0) return SaveEXRFile(name, raw, info);
  makeImgErrorFromCode(result, ImgNotSupported);
  return result;
}

} // namespace KUtils
