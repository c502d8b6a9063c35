#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "imagefiles/ri_file_callback.h"
#include "utils/buf_stream.h"

namespace KUtils {
class KLRegionData;
}

// Reads a render image (or an EXR file through the same callback shape) into
// a region: the resolution sets its rectangle, the channel list its channels,
// and every region block goes in under its channel's lock, so the
// multi-threaded reader fills different channels in parallel. Camera, render
// region and scene information go to the destinations given; the stamp and
// overlay-text blobs are read whole and kept only while the callback lives.
class ReadRegionDataCb : public RIFileCallback {
public:
  // Pixel storage the read may make at most, whatever the file claims.
  static constexpr int64_t kMinStorageBudget = int64_t(1) << 28;
  // A render image compresses its pixels at most about this much.
  static constexpr int64_t kMaxCompressionRatio = 1040;

  ReadRegionDataCb(KUtils::KLRegionData *region, RICameraInfo *camera, RIRenderRegion *renderRegion,
                   RISceneInfo *sceneInfo);
  ~ReadRegionDataCb();
  ReadRegionDataCb(const ReadRegionDataCb &) = delete;
  ReadRegionDataCb &operator=(const ReadRegionDataCb &) = delete;

  // Bounds the pixel storage by the size of the file being read.
  void setFileBytes(int64_t bytes);
  // Which channels get pixel storage, by alias id and name (all without one): the
  // pixels of the others are passed over and the channel stays listed without any.
  using ChannelWanted = bool (*)(int aliasId, const char *name);
  void setChannelWanted(ChannelWanted wanted) { channelWanted = wanted; }

  // The file's layout only: every region tag is passed over undecoded, and the channels
  // that some tag gives pixels are marked in `marked` (by the tag's channel index).
  void setLayoutOnly(std::vector<char> *marked) { layoutMarks = marked; }
  // Only rows top .. bottom-1 of the columns left .. right-1 (the file's coordinates), which
  // become the region's rectangle: region tags of other rows are passed over undecoded,
  // except with takeOutside those lying wholly outside rows frameTop .. frameBottom-1, so
  // that a read of every band decodes every tag once at least.
  struct RowWindow {
    int left = 0, top = 0, right = 0, bottom = 0;
    int frameTop = 0, frameBottom = 0;
    bool takeOutside = false;
  };
  void setRowWindow(const RowWindow &window) {
    rowWindow = window;
    windowed = true;
  }

  int filterTag(const TAGHEADER *tag) override;
  bool resolution(int width, int height, float aspect) override;
  bool channelCount(int count) override;
  bool channelInfo(int index, int type, int aliasId, const char *name) override;
  bool region(KUtils::PagedBuffer &data, int numPixels, int channelIndex, int x, int y, int width, int height, int p5,
              int p6) override;
  bool cameraInfo(const RICameraInfo *camera) override;
  bool renderRegion(const RIRenderRegion *region) override;
  bool sceneInfo(RISceneInfo info) override;
  bool stamp(PBufStream *data) override;
  bool overlayTexts(PBufStream *data) override;

  int getLockCount() const { return lockCount; }
  const std::mutex *getLock(int i) const { return i >= 0 && i < lockCount ? &locks[i] : nullptr; }
  PBufStream &getStamp() { return stampData; }
  // Why the callback stopped the read, where it did (else null).
  const char *getFailure() const { return failure.load(); }
  PBufStream &getOverlayTexts() { return overlayData; }
  // The rectangle the file's pixels cover, of every channel (left, top, right, bottom; right
  // and bottom exclusive): false when it holds none. A read of the layout alone gives it too.
  bool heldBounds(int bounds[4]) const;

private:
  static bool readBlob(PBufStream *from, PBufStream &to);
  void noteHeld(int x, int y, int width, int height);

  KUtils::KLRegionData *target;
  ChannelWanted channelWanted = nullptr;
  std::vector<char> *layoutMarks = nullptr;
  RowWindow rowWindow;
  bool windowed = false;
  float pixelAspect = 1.0f;
  bool resolutionSeen = false;
  std::atomic<const char *> failure{nullptr};
  PBufStream stampData;
  PBufStream overlayData;
  RICameraInfo *cameraDest;
  RIRenderRegion *renderRegionDest;
  RISceneInfo *sceneInfoDest;
  std::mutex sharedLock;
  std::unique_ptr<std::mutex[]> locks;
  int lockCount = 0;
  // Storage made so far against what the file can fill.
  std::mutex budgetLock;
  int64_t storageBytes = 0;
  int64_t storageBudget = kMinStorageBudget;
  bool storageSettled = false;
  // Where the pixels read lie, and the first render region seen (a second that differs fails
  // the read: which of the two the pixels belong to cannot be told).
  mutable std::mutex boundsLock;
  int64_t held[4] = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  // The pixels the file stores: its render region's, the frame's without one.
  int64_t storedPixels() const;
  bool renderRegionSeen = false;
  RIRenderRegion firstRenderRegion = {-1, 0, 0, 0, 0};
};
