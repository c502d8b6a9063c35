#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "imagefiles/ri_file_base.h"
#include "imagefiles/ri_file_callback.h"
#include "utils/mem_stream.h"
#include "utils/plist.h"

class PFileStream;

namespace KUtils {
class PagedBuffer;
class ThreadManager;
class OrderedJobQueue;
class FileReplacement;
} // namespace KUtils

// The render image (.klimg) as a RIFileBase: writing (create or append, the
// tag writers, the info-tag table written on Close) and reading (a walk over
// the tags that feeds a RIFileCallback, and random access through the
// info-tag table).
//
// Writing: the tag writers may be called from several threads at once (a renderer
// writes one bucket per thread). Region data is compressed outside the writer's lock,
// on the calling thread, and only the append of the finished tag is locked; a region
// of several channels written by a lone caller is compressed on the thread pool, its
// tags still written in the order of its channels. With one compression thread (the
// thread setting) every region is compressed under the lock, one at a time, and the
// file is the same byte for byte. Reading is for one thread at a time.
//
// Reader results are 0 or a negative code:
//   -1 no open stream; camera, render-region, scene-info or info-pair data
//      short or failed; sceneInfo answered false; a replaced note could not
//      be written
//   -2 the header could not be read whole      -3 not a render image
//   -4 a tag header read failed before the end -5 the seek to the next tag failed
//   -6 a tag size below its 40-byte header
//   -7 a region outside the image
//   -8 a count or size that the tag cannot hold
//   -9 filterTag answered 0
//   -10/-11/-12 channelCount/channelInfo/resolution answered false
//   -13 compressed region data short          -14 zlib failed on a region
//   -15 a region inflated to the wrong length -16 uncompressed region data short
//   -17 region answered false                 -18/-19 cameraInfo/renderRegion false
//   -20 preview data short                    -21 preview answered false
//   -22 stamp, overlay or settings data short -23 their callback answered false
//   -24 colour-correction data short          -25 colorCorrections false
//   -26 keloInfo answered false
//   -27 the file ends inside a tag header, or inside a tag that was passed over
//   -28 the header names an info-tag table that does not end the file
//   -29 a region of a channel that the channel list does not hold
//   -30 a second resolution that differs from the first  -31 a second channel list
//   -32 a frame whose channels need more bytes than the file's data can inflate to
class RIFile : public RIFileBase {
public:
  RIFile();
  ~RIFile() override;
  RIFile(const RIFile &) = delete;
  RIFile &operator=(const RIFile &) = delete;

  // Writing.
  // Threads that compress region data: numThreads workers (0: the thread manager's
  // default count, KELO_NUM_THREADS) of the manager (null: one of the file's own,
  // made when first needed). Set it while no region is being written.
  void setCompressionThreads(KUtils::ThreadManager *manager, int numThreads);
  KUtils::ErrorChain Create(const char *fileName, PStream *stream) override;
  // Opens an existing file for appending; call readInfoTags next, which loads
  // the old index and leaves the stream behind the last tag.
  KUtils::ErrorChain Append(const char *fileName, PStream *stream);
  KUtils::ErrorChain Close() override;
  KUtils::ErrorChain WriteHeader(int bitsPerChannel) override;
  // The indexed tag-header path: the tag is listed in the info-tag table.
  KUtils::ErrorChain WriteTagHeader(int type, int64_t dataSize, int p0 = 0, int p1 = 0, int p2 = 0, int p3 = 0,
                                    int p4 = 0, int p5 = 0, int p6 = 0, int p7 = 0);
  KUtils::ErrorChain WTResolution(int width, int height, float pixelAspect) override;
  KUtils::ErrorChain WTTileInfo(int bucketWidth, int bucketHeight, int variableBuckets) override;
  KUtils::ErrorChain WTRegion(const KUtils::KLRegionData *region, int unused, int p5, int p6) override;
  KUtils::ErrorChain WTChan(const KUtils::PagedBuffer *store, int channelIndex, int typeId, int x, int y, int width,
                            int height, int p5, int p6);
  // Region tags of one fixed type from a store (or a plain float array); the
  // parameters are those of the region tag, p3 the width and p4 the height.
  KUtils::ErrorChain WTInt(const KUtils::PagedBuffer *store, int p0, int p1, int p2, int p3, int p4, int p5, int p6,
                           int p7);
  KUtils::ErrorChain WTFloat(const KUtils::PagedBuffer *store, int p0, int p1, int p2, int p3, int p4, int p5, int p6,
                             int p7);
  KUtils::ErrorChain WT2Float(const KUtils::PagedBuffer *store, int p0, int p1, int p2, int p3, int p4, int p5, int p6,
                              int p7);
  KUtils::ErrorChain WT3Float(const KUtils::PagedBuffer *store, int p0, int p1, int p2, int p3, int p4, int p5, int p6,
                              int p7);
  KUtils::ErrorChain _WT3Float(const float *data, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7);
  KUtils::ErrorChain WTChannelInfo(const RIChannelTable *channels) override;
  KUtils::ErrorChain WTChannelInfo(const KUtils::KLRegionData *region) override;
  KUtils::ErrorChain WTCameraInfo(const RICameraInfo *camera) override;
  KUtils::ErrorChain WTKeloInfo(RIInfoMap *pairs) override;
  KUtils::ErrorChain WTRenderRegion(const RIRenderRegion *region) override;
  KUtils::ErrorChain WTExtraAttributes(const char *text) override;
  KUtils::ErrorChain WTSceneInfo(const RISceneInfo *info) override;
  KUtils::ErrorChain WTStampText(const char *text) override;
  KUtils::ErrorChain WTStamp(const void *data, int size);
  KUtils::ErrorChain WTOverlayTexts(const void *data, int size);
  KUtils::ErrorChain WTKeloSettings(const void *data, int size);
  KUtils::ErrorChain WTColorCorrections(const void *data, int size);
  // width x height pixels of 3 bytes.
  KUtils::ErrorChain WTPreview(const void *pixels, int width, int height);
  KUtils::ErrorChain WTNote(const char *text);

  // Reading.
  KUtils::ErrorChain Open(const char *fileName, PStream *stream) override;
  int readTags(RIFileCallback *callback) override;
  // One tag whose header was just read; the stream stands at its data.
  int readTag(const TAGHEADER *tag, RIFileCallback *callback);
  // Loads the info-tag table (or, for a file that was never closed, rebuilds
  // it by walking the tags). After Append it cuts the file at the old table.
  int readInfoTags();
  int getNumInfoTags() { return infoTags.count(); }
  const INFOTAG *getInfoTag(int i);
  // Data bytes of tag i; -1 when i is out of range or the tag cannot be in the file.
  int getInfoTagDataSize(int i);
  // 0; -1 index out of range; -2 the seek failed; -3 the read failed or came short.
  int readInfoTagData(int i, void *buffer);

  const RIFileHeader &getHeader() const { return header; }
  // The frame of the last walk: its resolution and channel count (-1 where none came).
  int64_t walkedWidth() const { return walkWidth; }
  int64_t walkedHeight() const { return walkHeight; }
  int64_t walkedChannels() const { return walkChannels; }

protected:
  // Bytes left in the file behind the stream's position (for bounding what a
  // tag may claim before anything is allocated for it); -1 when unknown.
  int64_t bytesLeft();
  // Where the walk goes on after a tag: its end, or the end of the stream.
  int64_t nextTagOffset(int64_t next);
  // Reads the next tag header of a walk: 1 when it came whole, 0 at the end of the file,
  // RIFormat::kCodeFileCut when the file ends inside it, -4 when the read failed.
  int readTagHeader(TAGHEADER *tag);
  // Checks a region tag's header against the file and what was read before
  // it: 0 or the code that refuses it.
  int checkRegionTag(const TAGHEADER *tag, bool compressed, int64_t dataLeft);
  // A region tag against the frame met so far (its place, its channel and that channel's
  // type): 0, -7, RIFormat::kCodeRegionChannel or RIFormat::kCodeRegionType; 0 for any other tag.
  int checkRegionFrame(const TAGHEADER *tag);
  // The error of a region write that failed, put in front of its cause.
  KUtils::ErrorChain regionWriteFailure(KUtils::ErrorChain &cause);
  // Grows a scratch buffer to at least size bytes.
  static void growBuffer(char *&buffer, int64_t &capacity, int64_t size);
  // The resolution and channel count met so far in the current walk
  // (-1: none), against which region tags are checked.
  void resetWalkState();
  // Notes a resolution or channel list of the walk: 0, or the code of a part that
  // disagrees with what came before (RIFormat::kCodeSecondResolution, ...).
  int noteWalkHeader(const TAGHEADER *tag, int64_t fileSize);
  // Reads the types of a channel list's entries that follow at the stream's position.
  void noteWalkChannelTypes(uint32_t count, int64_t fileSize);
  // Reads the render region that follows at the stream's position (walkRegion).
  void noteWalkRenderRegion(const TAGHEADER *tag);

  PStream *stream = nullptr;
  PFileStream *ownedStream = nullptr;
  // A file created by name is written beside its target and takes its place at a
  // Close that succeeds; one never closed, or closed after a failure, is dropped.
  std::unique_ptr<KUtils::FileReplacement> replacement;
  int status = 0;
  bool appending = false;
  PList<INFOTAG> infoTags;
  RIFileHeader header;
  PMemStream staging;
  char *packedBuffer = nullptr;
  int64_t packedCapacity = 0;
  char *rawBuffer = nullptr;
  int64_t rawCapacity = 0;

  int64_t walkWidth = -1, walkHeight = -1, walkChannels = -1;
  // The type of each channel of the walk's channel list, by its index (-1: not listed).
  std::vector<int> walkChannelTypes;
  // The walk's render region (kind -1: none met): only its pixels are stored, the frame
  // around them is made of zeros.
  RIRenderRegion walkRegion = {-1, 0, 0, 0, 0};
  // The frame does not fit the data that holds it: refused at its first pixels or at the end
  // of the walk, unless a render region met before then says that fewer are stored.
  bool walkFrameTooLarge = false;
  // The refusal above, due at this tag (a region's pixels) or at the end (tag null).
  int walkFrameRefusal(const TAGHEADER *tag) const;

private:
  struct PackedTag;
  class ChannelPackJob;
  int compressionWorkers() const;
  // With more than one worker, regions are compressed outside the lock.
  bool compressesOutsideLock() const;
  // The tag's size checks: data bytes and pixels, or the failure.
  KUtils::ErrorChain sizeRegionTag(const PackedTag &tag, int64_t *size, int *count);
  // WTChan's checks of the store and the type; false with tag.error set.
  bool checkChannel(PackedTag &tag, int typeId);
  KUtils::ErrorChain writeRegionTag(PackedTag &tag);
  // The checks and the compression of one region tag, outside the lock.
  void packRegionTag(PackedTag &tag);
  // Writes a packed tag; under the lock.
  KUtils::ErrorChain appendPackedTag(PackedTag &tag);
  // WTRegion of a lone caller: the channels compressed on the pool, written in order.
  KUtils::ErrorChain writeRegionOnPool(const KUtils::KLRegionData *region, int p5, int p6);
  void endCompressionQueue();
  KUtils::ErrorChain writeRegionTag(const char *context, const KUtils::PagedBuffer *store, const float *array,
                                    uint32_t tagType, int bytesPerPixel, int p0, int x, int y, int width, int height,
                                    int p5, int p6, int p7, const char *dataMessage);
  KUtils::ErrorChain writeBlobTag(const char *context, int type, const void *data, int size, const char *missing,
                                  const char *failure);
  bool writeAll(const void *data, int64_t length, int *code);
  void deleteOwnedStream();

  // Held by every writer while it writes to the stream or the index.
  std::recursive_mutex writeLock;
  // Region writers at work now: a lone one may use the pool.
  std::atomic<int> regionWriters{0};
  KUtils::ThreadManager *compressionManager = nullptr;
  int compressionThreads = 0;
  std::unique_ptr<KUtils::OrderedJobQueue> compressionQueue;
};
