#include "tools/kdenoise/read_region_data_cb.h"

#include <algorithm>
#include <new>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

ReadRegionDataCb::ReadRegionDataCb(KUtils::KLRegionData *region, RICameraInfo *camera, RIRenderRegion *renderRegion,
                                   RISceneInfo *sceneInfo)
    : target(region), cameraDest(camera), renderRegionDest(renderRegion), sceneInfoDest(sceneInfo) {}

ReadRegionDataCb::~ReadRegionDataCb() = default;

void ReadRegionDataCb::setFileBytes(int64_t bytes) {
  storageBudget =
      std::max(kMinStorageBudget, bytes > INT64_MAX / kMaxCompressionRatio ? INT64_MAX : bytes * kMaxCompressionRatio);
}

int ReadRegionDataCb::filterTag(const TAGHEADER *tag) {
  if (regionElementSize(static_cast<int>(tag->type)) <= 0) return 1;
  if (layoutMarks) {
    // Tags come after the channel list they fill; one of another channel is the rows'
    // read's to refuse.
    const int count = target->getNumChannels();
    // A tag that nothing before it places (no resolution, no channel of its number) is read,
    // so that the read refuses it with its reason as a read of the pixels would.
    if (!resolutionSeen || tag->p7 >= static_cast<uint32_t>(count)) return 1;
    if (layoutMarks->size() < static_cast<size_t>(count)) layoutMarks->resize(static_cast<size_t>(count), 0);
    (*layoutMarks)[tag->p7] = 1;
    noteHeld(static_cast<int32_t>(tag->p1), static_cast<int32_t>(tag->p2), static_cast<int32_t>(tag->p3),
             static_cast<int32_t>(tag->p4));
    return 2;
  }
  if (!windowed) return 1;
  const int64_t top = static_cast<int32_t>(tag->p2), bottom = top + static_cast<int64_t>(tag->p4);
  const auto overlaps = [&](int64_t from, int64_t to) { return top < to && bottom > from; };
  if (overlaps(rowWindow.top, rowWindow.bottom)) return 1;
  return rowWindow.takeOutside && !overlaps(rowWindow.frameTop, rowWindow.frameBottom) ? 1 : 2;
}

bool ReadRegionDataCb::resolution(int width, int height, float aspect) {
  if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > 0x7FFFFFFF) return false;
  if (windowed)
    target->setRect(rowWindow.left, rowWindow.top, rowWindow.right, rowWindow.bottom);
  else
    target->setRect(0, 0, width, height);
  pixelAspect = aspect;
  resolutionSeen = true;
  return true;
}

bool ReadRegionDataCb::channelCount(int count) {
  if (count < 0) return false;
  target->setChannelCount(count);
  if (count != lockCount) {
    locks.reset(count > 0 ? new std::mutex[count] : nullptr);
    lockCount = count;
  }
  return true;
}

bool ReadRegionDataCb::channelInfo(int index, int type, int aliasId, const char *name) {
  target->setChannel(index, type, aliasId, name);
  return true;
}

bool ReadRegionDataCb::region(KUtils::PagedBuffer &data, int numPixels, int channelIndex, int x, int y, int width,
                              int height, int p5, int p6) {
  (void)p5, (void)p6;
  KUtils::KLRegionChannel *c = target->channel(channelIndex);
  // Pixels that no resolution or channel list places are refused, as every reader of
  // render images refuses them.
  if (!resolutionSeen || !c) {
    failure.store(renderImageReadError(resolutionSeen && lockCount > 0 ? RIFormat::kCodeRegionChannel
                                                                       : RIFormat::kCodeRegionFirst));
    return false;
  }
  // The pixels the file holds are those of every channel, read or not, so that a read of a
  // few channels and a read of its layout alone judge its render region alike.
  noteHeld(x, y, width, height);
  if (channelWanted && !channelWanted(c->aliasId, c->name)) return true;
  std::mutex &lock = channelIndex >= 0 && channelIndex < lockCount ? locks[channelIndex] : sharedLock;
  std::lock_guard<std::mutex> hold(lock);
  try {
    if (c && !c->data) {
      // A new channel storage counts against what the file can fill. The
      // first storage is made under the budget lock, as making it settles the
      // region's allocated pixel count, which all channels share; later ones
      // only read that count and are made in parallel. The reader fills each
      // storage as soon as it is made, so it is taken in small pages: the
      // kernel finds a 2 MiB page and zeroes it whole in the fault that first
      // touches it, and on a machine whose free memory has been handed back
      // to the host (a virtual machine) those faults cost several times what
      // the same bytes in 4 KiB pages do.
      const int64_t bytes = storedPixels() * KUtils::KLRegionData::bytesPerChannelType(c->type);
      bool made = false;
      {
        std::lock_guard<std::mutex> budget(budgetLock);
        if (bytes > storageBudget - storageBytes) {
          failure.store("the file is damaged: its frame needs more bytes than its data can hold");
          return false;
        }
        storageBytes += bytes;
        if (!storageSettled) {
          target->ensureChannelBuffer(channelIndex, KUtils::PageSize::kSmall);
          storageSettled = made = true;
        }
      }
      if (!made) target->ensureChannelBuffer(channelIndex, KUtils::PageSize::kSmall);
    }
    target->putRegion(&data, numPixels, channelIndex, x, y, width, height);
  } catch (const std::bad_alloc &) {
    failure.store("out of memory");
    return false;
  }
  return true;
}

bool ReadRegionDataCb::cameraInfo(const RICameraInfo *camera) {
  if (cameraDest && camera) *cameraDest = *camera;
  return true;
}

bool ReadRegionDataCb::renderRegion(const RIRenderRegion *region) {
  if (!region) return true;
  {
    std::lock_guard<std::mutex> bounds(boundsLock);
    const RIRenderRegion &f = firstRenderRegion;
    if (renderRegionSeen && (f.kind != region->kind || f.left != region->left || f.top != region->top ||
                             f.width != region->width || f.height != region->height)) {
      failure.store("the file is damaged: it holds two render regions that disagree");
      return false;
    }
    renderRegionSeen = true;
    firstRenderRegion = *region;
  }
  if (renderRegionDest) *renderRegionDest = *region;
  return true;
}

int64_t ReadRegionDataCb::storedPixels() const {
  // A render region's file holds the region's pixels only: a few pixels rendered again in a
  // large frame fill a small file, although their storage is the frame's.
  const int64_t frame = static_cast<int64_t>(target->width) * target->height;
  std::lock_guard<std::mutex> bounds(boundsLock);
  const int64_t region =
      renderRegionSeen ? RIFormat::renderRegionPixels(firstRenderRegion, target->width, target->height) : -1;
  return region >= 0 ? std::min(frame, region) : frame;
}

void ReadRegionDataCb::noteHeld(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> bounds(boundsLock);
  held[0] = std::min<int64_t>(held[0], x);
  held[1] = std::min<int64_t>(held[1], y);
  held[2] = std::max<int64_t>(held[2], static_cast<int64_t>(x) + width);
  held[3] = std::max<int64_t>(held[3], static_cast<int64_t>(y) + height);
}

bool ReadRegionDataCb::heldBounds(int bounds[4]) const {
  std::lock_guard<std::mutex> hold(boundsLock);
  if (held[0] >= held[2] || held[1] >= held[3]) return false;
  for (int k = 0; k < 4; ++k) bounds[k] = static_cast<int>(std::clamp<int64_t>(held[k], INT32_MIN, INT32_MAX));
  return true;
}

bool ReadRegionDataCb::sceneInfo(RISceneInfo info) {
  if (sceneInfoDest) *sceneInfoDest = info;
  return true; // the reader's copy of the name goes with `info`
}

bool ReadRegionDataCb::readBlob(PBufStream *from, PBufStream &to) {
  if (!from) return true;
  const int64_t size = from->size();
  if (size < 0 || size > 0x7FFFFFFF) return false;
  to.close();
  if (to.allocBuffer(static_cast<int>(size)) != 0 && size > 0) return false;
  to.open();
  from->seek(0);
  char *dst = static_cast<char *>(to.getBuffer());
  for (int64_t done = 0; done < size;) {
    const int chunk = static_cast<int>(std::min<int64_t>(32768, size - done));
    int got = 0;
    if (from->read(dst + done, chunk, &got) != 0 || got != chunk) return false;
    done += got;
  }
  return true;
}

bool ReadRegionDataCb::stamp(PBufStream *data) { return readBlob(data, stampData); }

bool ReadRegionDataCb::overlayTexts(PBufStream *data) { return readBlob(data, overlayData); }
