// The writing side of RIFile: creating or appending, the tag writers, region
// compression and Close, which appends the info-tag table.

#include "imagefiles/ri_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_channel_callback.h"
#include "imagefiles/region_compression.h"
#include "imagefiles/region_data.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/ordered_jobs.h"
#include "utils/thread_manager.h"

using KUtils::ErrorChain;
using namespace RIFormat;

using WriteGuard = std::lock_guard<std::recursive_mutex>;

namespace {

// The largest data block that one tag can describe (its u32 size holds the
// 40 header bytes too) and that one stream transfer can move.
constexpr int64_t kMaxTagData = 0x7FFFFFFF - kTagHeaderSize;

// Copies the bit pattern through memcpy, so a float can travel in an integer tag parameter without
// being rounded: 1.0f becomes 0x3F800000.
uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

} // namespace

// The zeroed header means that kFlagCompressed is off until WriteHeader sets it; regions written
// before that are stored raw. The staging stream stays open for the life of the object and is
// rewound for each use.
RIFile::RIFile() : infoTags(0, 100), staging(1000) {
  std::memset(&header, 0, sizeof header);
  staging.open();
}

// Does not call Close, so a file that is still open here gets no info-tag table and its
// replacement is not committed. Callers that want a complete file must call Close first.
RIFile::~RIFile() {
  deleteOwnedStream();
  stream = nullptr;
  staging.close();
  delete[] packedBuffer;
  delete[] rawBuffer;
}

// Touches only the stream made by Create or Append, never a caller's. The replacement is dropped
// without commit(). The member stream may still point at the deleted object afterwards, so whoever
// calls this has to set it again.
void RIFile::deleteOwnedStream() {
  delete ownedStream;
  ownedStream = nullptr;
  replacement.reset();
}

// The old contents are lost, not copied: callers fill the buffer after growing it. Pointer and
// capacity are cleared before the new allocation, so if that throws, the pair still agrees and the
// destructor deletes a null pointer.
void RIFile::growBuffer(char *&buffer, int64_t &capacity, int64_t size) {
  if (size <= capacity) return;
  delete[] buffer;
  buffer = nullptr;
  capacity = 0;
  buffer = new char[static_cast<size_t>(size)];
  capacity = size;
}

// A file written by name says which file and why, with the system's reason of the
// write that failed (a full disk, a size limit) as the code.
ErrorChain RIFile::regionWriteFailure(ErrorChain &cause) {
  // Only the owned stream can be asked for a system reason. An appended file has no replacement to
  // name the target, and a caller's stream has no reason to ask for; both get the general message
  // below.
  const int reason = ownedStream ? ownedStream->writeError() : 0;
  if (reason && replacement)
    return ErrorChain(cause, "RIFile::WTRegion", reason, "Cannot write \"%s\": %s", replacement->target().c_str(),
                      KUtils::fileWriteErrorText(reason).c_str());
  return ErrorChain(cause, "RIFile::WTRegion", -1, "Error writing channel buffer.");
}

// Succeeds only when the stream reports no error and took the full length. After a short write the
// result is false while code can still be 0, so callers must test the return value and use the
// code just for the message.
bool RIFile::writeAll(const void *data, int64_t length, int *code) {
  *code = 0;
  // The stream takes its length as an int, so anything above 2147483647 is refused before the cast
  // below could change it.
  if (length > 0x7FFFFFFF) {
    *code = -1;
    return false;
  }
  int done = 0;
  int rc = stream->write(data, static_cast<int>(length), &done);
  *code = rc;
  return rc == 0 && done == length;
}

// Starts a new file, either through the caller's stream or by name through a FileReplacement,
// whose result takes effect when Close commits it. A caller's stream is used as it is: it is not
// opened here, and fileName is then ignored.
ErrorChain RIFile::Create(const char *fileName, PStream *callerStream) {
  deleteOwnedStream();
  if (callerStream) {
    stream = callerStream;
    status = 0;
  } else {
    ownedStream = new PFileStream();
    replacement.reset(new KUtils::FileReplacement());
    status = replacement->open(fileName, *ownedStream);
    // A null stream is the sign of no file that the tag writers test, so after a failed open they
    // return an error instead of writing.
    stream = status == 0 ? ownedStream : nullptr;
  }
  // Makes Close write the info-tag table and its offset.
  appending = true;
  // The table may list only tags of the new file; offsets recorded for an earlier one would point
  // to the wrong places.
  infoTags.setCapacity(0);
  if (status == KUtils::kNotRegularFile)
    return ErrorChain("RIFile::Create", status, "Error creating file \"%s\": %s", fileName ? fileName : "",
                      KUtils::fileWriteErrorText(status).c_str());
  if (status != 0)
    return ErrorChain("RIFile::Create", status, "Error creating file \"%s\" (%i)", fileName ? fileName : "", status);
  return ErrorChain();
}

// Opens an existing file in place, with no FileReplacement, so what is written goes straight into
// that file and Close has nothing to commit.
ErrorChain RIFile::Append(const char *fileName, PStream *callerStream) {
  deleteOwnedStream();
  if (callerStream) {
    stream = callerStream;
  } else {
    // What is appended to stays in place, but only a regular file takes it: a device
    // would be written to, and a pipe read from for ever.
    const int kind = KUtils::checkOutputFile(fileName);
    if (kind != 0) {
      status = kind;
      stream = nullptr;
      return ErrorChain("RIFile::Append", kind, "Error appending to file \"%s\": %s", fileName ? fileName : "",
                        KUtils::fileWriteErrorText(kind).c_str());
    }
    ownedStream = new PFileStream();
    // Opens for reading and writing, and only if the file exists: a missing file is an error here,
    // not a new file.
    ownedStream->setFile(fileName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         KFILE_OPEN_EXISTING | KFILE_SEQUENTIAL_SCAN);
    stream = ownedStream;
  }
  // Unlike Create, this opens a caller's stream as well.
  status = stream->open();
  if (status != 0) stream = nullptr;
  appending = true;
  if (status != 0)
    return ErrorChain("RIFile::Append", status, "Error creating file \"%s\" (%i)", fileName ? fileName : "", status);
  return ErrorChain();
}

// Has to be the first thing written to a new file, because Close later patches the table offset at
// a fixed position near the start.
ErrorChain RIFile::WriteHeader(int bitsPerChannel) {
  WriteGuard guard(writeLock);
  (void)bitsPerChannel; // the format always stores 32-bit values
  if (!stream) return ErrorChain("RIFile::WriteHeader", -1, "No file stream");
  std::memset(&header, 0, sizeof header);
  header.magic = kMagic;
  header.version1 = kVersion1;
  header.version2 = kVersion2;
  // A placeholder: the position of the table is known only when Close has written all the tags
  // before it.
  header.infoTagsOffset = 0;
  // This flag describes the file to readers and also steers this object: writeRegionTag and
  // compressesOutsideLock read it to choose between packed and raw data.
  header.flags = kFlagCompressed;
  int code;
  if (!writeAll(&header, sizeof header, &code))
    return ErrorChain("RIFile::WriteHeader", -1, "Error writing to stream.");
  return ErrorChain();
}

// Writes the tag header at the current position and remembers it for the table that Close writes.
// The caller must follow it with exactly dataSize bytes. The lock is recursive, so a caller can
// hold it over both header and data, which keeps tags of other threads from landing between them.
ErrorChain RIFile::WriteTagHeader(int type, int64_t dataSize, int p0, int p1, int p2, int p3, int p4, int p5, int p6,
                                  int p7) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WriteTagHeader", -1, "No file stream");
  // The stored size counts the 40 header bytes too: 100 bytes of data give a tag size of 140, and
  // the largest data block is 2147483607 bytes.
  if (dataSize < 0 || dataSize > kMaxTagData)
    return ErrorChain("RIFile::WriteTagHeader", -1, "Tag data of %lld bytes does not fit in a tag.",
                      static_cast<long long>(dataSize));
  INFOTAG entry;
  // Taken before the write, so the offset points at the tag header and not at the data behind it.
  entry.offset = static_cast<uint64_t>(stream->tell());
  entry.tag = TAGHEADER{static_cast<uint32_t>(type), static_cast<uint32_t>(dataSize + kTagHeaderSize),
                        static_cast<uint32_t>(p0),   static_cast<uint32_t>(p1),
                        static_cast<uint32_t>(p2),   static_cast<uint32_t>(p3),
                        static_cast<uint32_t>(p4),   static_cast<uint32_t>(p5),
                        static_cast<uint32_t>(p6),   static_cast<uint32_t>(p7)};
  int code;
  if (!writeAll(&entry.tag, sizeof entry.tag, &code))
    return ErrorChain("RIFile::WriteTagHeader", -1, "Error writing to stream (%i).", code);
  // Added after the write has succeeded, so a header that failed to reach the stream is not
  // listed.
  infoTags.add(entry);
  return ErrorChain();
}

// A tag without data: all three values sit in the header parameters, the aspect as its float bits.
ErrorChain RIFile::WTResolution(int width, int height, float pixelAspect) {
  return WriteTagHeader(TAG_RESOLUTION, 0, width, height, static_cast<int>(floatBits(pixelAspect)));
}

ErrorChain RIFile::WTTileInfo(int bucketWidth, int bucketHeight, int variableBuckets) {
  return WriteTagHeader(TAG_TILE_INFO, 0, bucketWidth, bucketHeight, variableBuckets);
}

// One region tag: what to write, and what packing it outside the lock made.
struct RIFile::PackedTag {
  PackedTag(const char *context, const KUtils::PagedBuffer *store, const float *array, uint32_t tagType, int bpp,
            int p0, int x, int y, int width, int height, int p5, int p6, int p7, const char *dataMessage)
      : context(context), store(store), array(array), tagType(tagType), bpp(bpp), p0(p0), x(x), y(y), width(width),
        height(height), p5(p5), p6(p6), p7(p7), dataMessage(dataMessage) {}
  // A region tag of WTChan: channel index as p7, the type id as p0.
  static PackedTag channel(const KUtils::PagedBuffer *store, int channelIndex, int typeId, int x, int y, int width,
                           int height, int p5, int p6) {
    // Tag type and bytes per pixel stay 0 until checkChannel derives them from the type id, so a
    // tag made here must pass through it before it is sized or packed.
    return PackedTag("RIFile::WTChan", store, nullptr, 0, 0, typeId, x, y, width, height, p5, p6, channelIndex,
                     "Error writing data buffer.");
  }

  const char *context;
  // The pixels come from store when it is set, otherwise from array. Neither is owned, so both
  // must stay valid until the tag has been packed or written.
  const KUtils::PagedBuffer *store;
  const float *array;
  uint32_t tagType;
  int bpp;
  // The eight header parameters in the order they are written; x, y, width and height take the
  // places of p1 to p4.
  int p0, x, y, width, height, p5, p6, p7;
  // A format string, not plain text: it is passed on together with the write code, so it may hold
  // one %i.
  const char *dataMessage;
  int first = 0; // the store's element at the region's corner

  KUtils::ErrorChain error; // a check or the compression failed: nothing to write
  PackedRegionData packed;
};

// One channel of a region, checked and compressed on a pool thread.
class RIFile::ChannelPackJob : public KUtils::OrderedJob {
public:
  ChannelPackJob(RIFile *f, int type, PackedTag t) : file(f), typeId(type), tag(std::move(t)) {}
  void work() override {
    // The check comes first because it fills in the bytes per pixel that sizing depends on. A
    // failure stays in tag.error, and the thread that appends the tags reports it when this job's
    // turn comes.
    if (file->checkChannel(tag, typeId)) file->packRegionTag(tag);
  }
  RIFile *file;
  int typeId;
  PackedTag tag;
};

// The existing queue was built with the old manager and worker count, so it is ended first; the
// next region that goes to the pool builds a new one. A count of 0 or less selects the default
// number of threads.
void RIFile::setCompressionThreads(KUtils::ThreadManager *manager, int numThreads) {
  endCompressionQueue();
  compressionManager = manager;
  compressionThreads = numThreads;
}

int RIFile::compressionWorkers() const {
  return compressionThreads > 0 ? compressionThreads : KUtils::getDefaultNumThreads();
}

// With a single worker, or in an uncompressed file, writeRegionTag does its work under the lock
// with the shared member buffers instead.
bool RIFile::compressesOutsideLock() const { return (header.flags & kFlagCompressed) && compressionWorkers() > 1; }

namespace {

// A channel's region goes into the file in bands of rows of about this many
// bytes, each a tag of its own: large regions are compressed on several
// threads (and read back on several), and the file is the same whatever the
// number of threads.
constexpr int64_t kBandBytes = 1 << 20;

// At 1920 pixels of 12 bytes a row takes 23040 bytes, and 1048576 / 23040 gives bands of 45 rows.
// A row larger than the band size still gets a band of one row, and the lower limits of 1 keep an
// empty width from causing a division by zero.
int bandRows(int width, int bpp) {
  const int64_t row = static_cast<int64_t>(std::max(1, width)) * std::max(1, bpp);
  return static_cast<int>(std::max<int64_t>(1, kBandBytes / row));
}

// Calls band(firstRow, rows) for each band of a region of `height` rows (one, empty,
// for an empty region); stops at the first false.
template <class Band> bool forEachBand(int height, int rows, Band band) {
  // The height is handed on unchanged, so an empty region still produces a tag, and a negative
  // height reaches sizeRegionTag, which rejects it. Otherwise 100 rows in bands of 45 give (0,
  // 45), (45, 45) and (90, 10).
  if (height <= 0) return band(0, height);
  for (int r0 = 0; r0 < height; r0 += rows)
    if (!band(r0, std::min(rows, height - r0))) return false;
  return true;
}

} // namespace

void RIFile::endCompressionQueue() { compressionQueue.reset(); }

namespace {

// Counts a region writer in for the length of its call; alone when none was at work.
class RegionWriterCount {
public:
  // fetch_add returns the count before this writer, so 0 means that no other was inside. The
  // answer is fixed on entry: writers that arrive later see a higher count and do not change it.
  explicit RegionWriterCount(std::atomic<int> &n) : count(n), alone(n.fetch_add(1) == 0) {}
  ~RegionWriterCount() { count.fetch_sub(1); }
  // A copy would lower the count a second time when destroyed.
  RegionWriterCount(const RegionWriterCount &) = delete;
  RegionWriterCount &operator=(const RegionWriterCount &) = delete;
  std::atomic<int> &count;
  const bool alone;
};

} // namespace

// Writes each channel that has data, on the pool or on this thread. Any failure closes the file,
// so later writes, and a later Close by the caller, return an error for the missing stream.
ErrorChain RIFile::WTRegion(const KUtils::KLRegionData *region, int unused, int p5, int p6) {
  (void)unused;
  if (!region) return ErrorChain("RIFile::WTRegion", -1, "No region data.");
  RegionWriterCount writers(regionWriters);
  // Several threads writing regions at once keep every core busy already; a lone
  // writer hands its channels to the pool.
  if (writers.alone && compressesOutsideLock()) {
    // Counts the tags this region will produce, rounding up the bands of each channel: 100 rows in
    // bands of 45 give (100 + 44) / 45 = 3. A single tag gains nothing from the pool, so that case
    // falls through to the loop below.
    int tags = 0;
    for (int i = region->getNumChannels() - 1; i >= 0; --i) {
      const KUtils::KLRegionChannel *channel = region->channel(i);
      uint32_t type;
      int bpp;
      if (channel && channel->data)
        tags += channelTypeLayout(channel->type, &type, &bpp)
                    ? (region->height + bandRows(region->width, bpp) - 1) / bandRows(region->width, bpp)
                    : 1;
    }
    if (tags > 1) return writeRegionOnPool(region, p5, p6);
  }
  // Runs from the last channel to the first, as writeRegionOnPool does, so the order of tags in
  // the file does not depend on which path was taken.
  for (int i = region->getNumChannels() - 1; i >= 0; --i) {
    const KUtils::KLRegionChannel *channel = region->channel(i);
    if (!channel || !channel->data) continue;
    ErrorChain err =
        WTChan(channel->data, i, channel->type, region->x0, region->y0, region->width, region->height, p5, p6);
    if (err.isError()) {
      // The message is built before Close, which resets the replacement that holds the target's
      // name.
      ErrorChain failure = regionWriteFailure(err);
      Close();
      return failure;
    }
  }
  return ErrorChain();
}

// The calling thread cuts the channels into bands, pushes them as jobs, and is also the one that
// appends the results. Bands may finish compressing in any order, but they are taken oldest first,
// so they reach the file in the order in which they were pushed.
ErrorChain RIFile::writeRegionOnPool(const KUtils::KLRegionData *region, int p5, int p6) {
  if (!compressionQueue) {
    // Each job out holds one compressed channel: as many as there are workers.
    const int workers = compressionWorkers();
    // The queue is kept for later regions. WTRegion sends only a writer that found no other at
    // work, and later arrivals do not count as alone while it is inside, so two writers never
    // share the queue.
    compressionQueue = std::make_unique<KUtils::OrderedJobQueue>(compressionManager, workers, workers);
  }
  KUtils::OrderedJobQueue &queue = *compressionQueue;
  ErrorChain failure;
  // Writes the oldest channel; false once one failed.
  auto writeOldest = [&]() {
    // The job is taken out of the queue before the failure is tested, so the draining loop also
    // removes jobs whose results are no longer wanted.
    std::unique_ptr<KUtils::OrderedJob> done = queue.takeOldest();
    auto *job = static_cast<ChannelPackJob *>(done.get());
    if (failure.isError()) return false;
    if (job->threw)
      failure = ErrorChain("RIFile::WTChan", -1, "Error compressing data buffer.");
    else if (job->tag.error.isError())
      failure = job->tag.error;
    else
      failure = appendPackedTag(job->tag);
    return !failure.isError();
  };
  for (int i = region->getNumChannels() - 1; i >= 0 && !failure.isError(); --i) {
    const KUtils::KLRegionChannel *channel = region->channel(i);
    if (!channel || !channel->data) continue;
    uint32_t type;
    int bpp = 1;
    channelTypeLayout(channel->type, &type, &bpp); // an unknown type fails in the job
    forEachBand(region->height, bandRows(region->width, bpp), [&](int r0, int rows) {
      // Makes room by writing finished bands, which bounds the compressed data held in memory. The
      // loop ends when there is a free place or when a write has failed.
      while (queue.full() && writeOldest()) {
      }
      if (failure.isError()) return false;
      PackedTag band =
          PackedTag::channel(channel->data, i, channel->type, region->x0, region->y0 + r0, region->width, rows, p5, p6);
      // The store holds the whole region, so the band has to say where its pixels start: row 90 of
      // a region 1920 wide begins at element 172800.
      band.first = r0 * region->width;
      queue.push(std::make_unique<ChannelPackJob>(this, channel->type, std::move(band)));
      return true;
    });
  }
  // Runs after a failure as well. The jobs read the region's buffers through plain pointers, so
  // none may be left in flight when this returns and the caller is free to release them.
  while (queue.inFlight() > 0) {
    if (!writeOldest()) queue.cancel();
  }
  if (failure.isError()) {
    ErrorChain reported = regionWriteFailure(failure);
    Close();
    return reported;
  }
  return ErrorChain();
}

// Fills in the tag type and bytes per pixel from the type id, or leaves the reason in tag.error.
// Pool jobs and WTChan share it, so both paths report the same errors.
bool RIFile::checkChannel(PackedTag &tag, int typeId) {
  if (!tag.store || tag.store->isEmpty()) {
    tag.error = ErrorChain("RIFile::WTChan", -1, "No buffer channel.");
  } else if (!channelTypeLayout(typeId, &tag.tagType, &tag.bpp)) {
    tag.error = ErrorChain("RIFile::WTChan", -1, "Unknown channel type %i.", typeId);
  }
  return !tag.error.isError();
}

// Writes one channel as a series of band tags, each with its own y and height. The whole channel
// is checked first because the band height depends on its bytes per pixel. It stops at the first
// band that fails; bands already written stay in the file.
ErrorChain RIFile::WTChan(const KUtils::PagedBuffer *store, int channelIndex, int typeId, int x, int y, int width,
                          int height, int p5, int p6) {
  PackedTag whole = PackedTag::channel(store, channelIndex, typeId, x, y, width, height, p5, p6);
  if (!checkChannel(whole, typeId)) return whole.error;
  ErrorChain result;
  forEachBand(height, bandRows(width, whole.bpp), [&](int r0, int rows) {
    PackedTag band = PackedTag::channel(store, channelIndex, typeId, x, y + r0, width, rows, p5, p6);
    band.first = r0 * width;
    // The band is a new tag whose type and bytes per pixel are still 0, and this call fills them.
    // Its result needs no test, since the same store and type id have just passed.
    checkChannel(band, typeId);
    result = writeRegionTag(band);
    return !result.isError();
  });
  return result;
}

// Works out the uncompressed byte size and the pixel count and refuses what a tag cannot hold. The
// limit applies to the raw size even if the packed data would be smaller.
ErrorChain RIFile::sizeRegionTag(const PackedTag &tag, int64_t *size, int *count) {
  const char *context = tag.context;
  if (!stream) return ErrorChain(context, -1, "No file stream");
  if (tag.width < 0 || tag.height < 0)
    return ErrorChain(context, -1, "Bad region size %i x %i.", tag.width, tag.height);
  int64_t n64 = static_cast<int64_t>(tag.width) * tag.height;
  *size = n64 * tag.bpp;
  if (*size > kMaxTagData)
    return ErrorChain(context, -1, "Region of %i x %i pixels is too large.", tag.width, tag.height);
  *count = static_cast<int>(n64);
  // Counts from the band's first element. A store of 192000 elements has 19200 left after element
  // 172800, just enough for 10 rows of 1920. A plain array carries no length, so nothing is
  // checked for it.
  if (tag.store && tag.store->getCapacity() - tag.first < *count)
    return ErrorChain(context, -1, "The data buffer holds fewer than %i pixels.", *count);
  return ErrorChain();
}

// Packs into the tag's own buffer and leaves staging, rawBuffer and packedBuffer alone, which is
// why several threads can run it at once without the write lock.
void RIFile::packRegionTag(PackedTag &tag) {
  int64_t size = 0;
  int n = 0;
  tag.error = sizeRegionTag(tag, &size, &n);
  if (tag.error.isError()) return;
  switch (packRegion(tag.store, tag.array, n, size, tag.packed, tag.first)) {
  case REGION_PACKED: break;
  case REGION_PIXELS_SHORT:
    tag.error = ErrorChain(tag.context, -1, "Error reading data buffer for compression.");
    break;
  case REGION_ZLIB_FAILED: tag.error = ErrorChain(tag.context, -1, "Error compressing data buffer."); break;
  }
}

ErrorChain RIFile::appendPackedTag(PackedTag &tag) {
  // Held over header and data together, so the tag is contiguous in the file even while other
  // threads append theirs.
  WriteGuard guard(writeLock);
  const char *context = tag.context;
  // The file may have been closed while the tag was compressed.
  if (!stream) return ErrorChain(context, -1, "No file stream");
  ErrorChain result;
  // The data length is the packed one, while width and height still give the size in pixels.
  ErrorChain err = WriteTagHeader(tag.tagType, tag.packed.length, tag.p0, tag.x, tag.y, tag.width, tag.height, tag.p5,
                                  tag.p6, tag.p7);
  if (err.isError()) {
    result = ErrorChain(err, context, -1, "Error writing tag header.");
  } else {
    int code;
    if (!writeAll(tag.packed.bytes.get(), tag.packed.length, &code)) result.add(context, -1, tag.dataMessage, code);
  }
  status = result.getCode(0);
  return result;
}

ErrorChain RIFile::writeRegionTag(const char *context, const KUtils::PagedBuffer *store, const float *array,
                                  uint32_t tagType, int bpp, int p0, int x, int y, int width, int height, int p5,
                                  int p6, int p7, const char *dataMessage) {
  PackedTag tag(context, store, array, tagType, bpp, p0, x, y, width, height, p5, p6, p7, dataMessage);
  return writeRegionTag(tag);
}

ErrorChain RIFile::writeRegionTag(PackedTag &tag) {
  // Compressed on this thread, outside the lock; only the append waits for it.
  if (compressesOutsideLock()) {
    packRegionTag(tag);
    if (tag.error.isError()) return tag.error;
    return appendPackedTag(tag);
  }
  // This path uses the member buffers and the staging stream, which all writers share, so the lock
  // covers the compression as well as the append.
  WriteGuard guard(writeLock);
  const char *context = tag.context;
  const KUtils::PagedBuffer *store = tag.store;
  const float *array = tag.array;
  const int width = tag.width, height = tag.height;
  int64_t size = 0;
  int n = 0;
  ErrorChain sizeError = sizeRegionTag(tag, &size, &n);
  if (sizeError.isError()) return sizeError;

  ErrorChain result;
  if (header.flags & kFlagCompressed) {
    // One zlib call over one contiguous block: gather the pages first.
    if (store) {
      // The stream is reused and may still hold bytes of a larger earlier region behind the new
      // ones, so exactly size bytes are read back below.
      staging.seek(0);
      int done = 0;
      // The store counts in elements, so done is compared with n, whereas the read further down
      // counts in bytes and is compared with size.
      int rc = store->writeToStream(&staging, tag.first, n, &done);
      if (rc != 0 || done < n) return ErrorChain(context, -1, "Error writing data into memory stream");
      growBuffer(rawBuffer, rawCapacity, size);
      staging.seek(0);
      int got = 0;
      rc = staging.read(rawBuffer, static_cast<int>(size), &got);
      if (rc != 0 || got < size) return ErrorChain(context, -1, "Error reading data buffer for compression.");
    } else {
      growBuffer(rawBuffer, rawCapacity, size);
      // For an empty region rawBuffer can still be null, and memcpy must not be given a null
      // pointer even for zero bytes.
      if (size) std::memcpy(rawBuffer, array, static_cast<size_t>(size));
    }
    // Room for the worst case, since data that does not compress grows a little. For 1000 bytes
    // the first term gives 1022; the larger of it and zlib's own bound is used.
    int64_t bound = std::max<int64_t>(static_cast<int64_t>(size * 1.01 + 12),
                                      static_cast<int64_t>(compressBound(static_cast<uLong>(size))));
    growBuffer(packedBuffer, packedCapacity, bound);
    int64_t length = 0;
    if (!packRegionBlock(rawBuffer, size, reinterpret_cast<unsigned char *>(packedBuffer), packedCapacity, &length))
      return ErrorChain(context, -1, "Error compressing data buffer.");
    // The header goes out after compression because it must hold the packed length; this way
    // nothing has to be patched later.
    ErrorChain err = WriteTagHeader(tag.tagType, static_cast<int64_t>(length), tag.p0, tag.x, tag.y, width, height,
                                    tag.p5, tag.p6, tag.p7);
    if (err.isError()) {
      result = ErrorChain(err, context, -1, "Error writing tag header.");
    } else {
      int code;
      if (!writeAll(packedBuffer, static_cast<int64_t>(length), &code)) result.add(context, -1, tag.dataMessage, code);
    }
  } else {
    ErrorChain err = WriteTagHeader(tag.tagType, size, tag.p0, tag.x, tag.y, width, height, tag.p5, tag.p6, tag.p7);
    if (err.isError()) {
      result = ErrorChain(err, context, -1, "Error writing tag header.");
    } else if (store) {
      int done = 0;
      // Raw pages go straight from the store to the file without being gathered first; done again
      // counts elements.
      int rc = store->writeToStream(stream, tag.first, n, &done);
      if (rc != 0 || done < n) result.add(context, -1, tag.dataMessage, rc);
    } else {
      int code;
      if (!writeAll(array, size, &code)) result.add(context, -1, tag.dataMessage, code);
    }
  }
  status = result.getCode(0);
  return result;
}

// The per-type writers follow the file's compression flag like every other
// region writer: data stored raw under a header that says compressed could
// not be read back.
#define RI_TYPED_WRITER(NAME, TAG, BPP)                                                                                \
  ErrorChain RIFile::NAME(const KUtils::PagedBuffer *store, int p0, int p1, int p2, int p3, int p4, int p5, int p6,    \
                          int p7) {                                                                                    \
    if (!stream) return ErrorChain("RIFile::" #NAME, -1, "No file stream");                                            \
    if (!store || store->isEmpty()) return ErrorChain("RIFile::" #NAME, -1, "No data buffer.");                        \
    return writeRegionTag("RIFile::" #NAME, store, nullptr, TAG, BPP, p0, p1, p2, p3, p4, p5, p6, p7,                  \
                          "Error writing data buffer.");                                                               \
  }

// For these writers p1 and p2 are the corner, and p3 and p4 the width and height. The region
// becomes one tag and is not cut into bands, so the tag limit applies to all of it: at 12 bytes
// per pixel that is 178956967 pixels.
RI_TYPED_WRITER(WTInt, TAG_REGION_INT, 4)
RI_TYPED_WRITER(WTFloat, TAG_REGION_1F, 4)
RI_TYPED_WRITER(WT2Float, TAG_REGION_2F, 8)
RI_TYPED_WRITER(WT3Float, TAG_REGION_3F, 12)

#undef RI_TYPED_WRITER

ErrorChain RIFile::_WT3Float(const float *data, int p0, int p1, int p2, int p3, int p4, int p5, int p6, int p7) {
  if (!stream) return ErrorChain("RIFile::_WT3Float", -1, "No file stream");
  // The array must hold p3 x p4 x 3 floats; without a store there is no capacity to test this
  // against.
  if (!data) return ErrorChain("RIFile::_WT3Float", -1, "No data buffer.");
  return writeRegionTag("RIFile::_WT3Float", nullptr, data, TAG_REGION_3F, 12, p0, p1, p2, p3, p4, p5, p6, p7,
                        "Error writing data buffer (%i).");
}

static void fillEntry(RIChannelEntry &entry, int index, int type, int aliasId, int flags, const char *name) {
  // Clears the whole entry first, so the unused part of the name is written as zeros and not as
  // leftover stack contents.
  std::memset(&entry, 0, sizeof entry);
  entry.index = static_cast<uint32_t>(index);
  entry.type = static_cast<uint32_t>(type);
  entry.aliasId = static_cast<uint32_t>(aliasId);
  entry.flags = static_cast<uint32_t>(flags);
  if (name) std::memcpy(entry.name, name, strnlen(name, kChannelNameMax));
}

// Writes its tag header directly and not through WriteTagHeader, so the tag is not recorded in
// infoTags and the table from Close does not list it. The camera, render region, scene and
// information pair writers do the same; the overload for a region records its tag.
ErrorChain RIFile::WTChannelInfo(const RIChannelTable *channels) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTChannelInfo", -1, "No file stream");
  if (!channels) return ErrorChain("RIFile::WTChannelInfo", -1, "No channel list.");
  int count = channels->count();
  TAGHEADER tag{TAG_CHANNEL_LIST,
                static_cast<uint32_t>(count * kChannelEntrySize + kTagHeaderSize),
                static_cast<uint32_t>(count),
                kChannelEntrySize,
                0,
                0,
                0,
                0,
                0,
                0};
  int code;
  if (!writeAll(&tag, sizeof tag, &code)) return ErrorChain("RIFile::WTChannelInfo", -1, "Error writing tag header.");
  for (int i = 0; i < count; ++i) {
    KUtils::RegionChannelCallback *c = (*channels)[i];
    RIChannelEntry entry;
    // An empty slot is still written, as an entry with just its index, because the header has
    // already promised count entries.
    if (c)
      fillEntry(entry, i, c->getType(), c->getAliasId(), c->getFlags(), c->getName());
    else
      fillEntry(entry, i, 0, 0, 0, nullptr);
    if (!writeAll(&entry, sizeof entry, &code))
      return ErrorChain("RIFile::WTChannelInfo", -1, "Error writing channel %i", i);
  }
  return ErrorChain();
}

ErrorChain RIFile::WTChannelInfo(const KUtils::KLRegionData *region) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTChannelInfo", -1, "No file stream");
  if (!region) return ErrorChain("RIFile::WTChannelInfo", -1, "No region data.");
  int count = region->getNumChannels();
  ErrorChain result;
  // The parameters give the number of entries and the size of each.
  ErrorChain err =
      WriteTagHeader(TAG_CHANNEL_LIST, static_cast<int64_t>(count) * kChannelEntrySize, count, kChannelEntrySize);
  if (err.isError()) {
    result = ErrorChain(err, "RIFile::WTChannelInfo", -1, "Error writing tag header.");
  } else {
    for (int i = 0; i < count; ++i) {
      const KUtils::KLRegionChannel *c = region->channel(i);
      RIChannelEntry entry;
      // The index stored here is the same number that WTChan puts in the last parameter of the
      // channel's region tags, which ties the pixels to this entry.
      fillEntry(entry, i, c->type, c->aliasId, c->flags, c->name);
      int code;
      if (!writeAll(&entry, sizeof entry, &code)) {
        result = ErrorChain("RIFile::WTChannelInfo", -1, "Error writing info for channel %i.", i);
        break;
      }
    }
  }
  status = result.getCode(0);
  return result;
}

// The structure is written exactly as it lies in memory, while the header announces
// kCameraInfoSize. The two sizes must stay equal, or the next tag would not begin where this one
// says it ends.
ErrorChain RIFile::WTCameraInfo(const RICameraInfo *camera) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTCameraInfo", -1, "No file stream");
  if (!camera) return ErrorChain("RIFile::WTCameraInfo", -1, "No camera information");
  TAGHEADER tag{TAG_CAMERA, kTagHeaderSize + kCameraInfoSize, 0, 0, 0, 0, 0, 0, 0, 0};
  int code;
  if (!writeAll(&tag, sizeof tag, &code)) return ErrorChain("RIFile::WTCameraInfo", -1, "Error writing tag header.");
  if (!writeAll(camera, sizeof *camera, &code))
    return ErrorChain("RIFile::WTCameraInfo", -1, "Error writing camera information");
  return ErrorChain();
}

ErrorChain RIFile::WTRenderRegion(const RIRenderRegion *region) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTRenderRegion", -1, "No file stream");
  if (!region) return ErrorChain("RIFile::WTRenderRegion", -1, "No render region");
  // As with the camera, kRenderRegionSize has to match the size of the structure written below.
  TAGHEADER tag{TAG_RENDER_REGION, kTagHeaderSize + kRenderRegionSize, 0, 0, 0, 0, 0, 0, 0, 0};
  int code;
  if (!writeAll(&tag, sizeof tag, &code)) return ErrorChain("RIFile::WTRenderRegion", -1, "Error writing tag header.");
  if (!writeAll(region, sizeof *region, &code))
    return ErrorChain("RIFile::WTRenderRegion", -1, "Error writing render region");
  return ErrorChain();
}

ErrorChain RIFile::WTSceneInfo(const RISceneInfo *info) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTSceneInfo", -1, "No file stream");
  if (!info) return ErrorChain("RIFile::WTSceneInfo", -1, "No scene info");
  int64_t nameLength = info->sceneName ? static_cast<int64_t>(std::strlen(info->sceneName)) : 0;
  // The 5 bytes besides the name are the 4 of the render time and the terminator.
  if (nameLength > kMaxTagData - 5) return ErrorChain("RIFile::WTSceneInfo", -1, "Scene name too long");
  // 45 is the 40-byte header, 4 bytes of render time and 1 terminator, so a scene named "abc"
  // gives a tag of 48 bytes. A missing name is stored as an empty one, a lone zero byte.
  TAGHEADER tag{TAG_SCENE_INFO, static_cast<uint32_t>(45 + nameLength), 0, 0, 0, 0, 0, 0, 0, 0};
  int code;
  if (!writeAll(&tag, sizeof tag, &code)) return ErrorChain("RIFile::WTSceneInfo", -1, "Error writing tag header.");
  static const char zero = 0;
  if (!writeAll(&info->renderTime, 4, &code) ||
      !writeAll(info->sceneName ? info->sceneName : &zero, nameLength + 1, &code))
    return ErrorChain("RIFile::WTSceneInfo", -1, "Error writing scene info");
  return ErrorChain();
}

// Goes through the pairs twice, since the header needs the total size before any data is written.
// The map must not change between the passes, or the announced size would not match the bytes that
// follow.
ErrorChain RIFile::WTKeloInfo(RIInfoMap *pairs) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTKeloInfo", -1, "No file stream");
  int64_t total = 0;
  if (pairs) {
    for (auto it = pairs->begin(); it != pairs->end(); ++it) {
      const char *value = infoValueText(it);
      // The 2 covers the terminators of name and value: "ab" with "xyz" takes 2 + 3 + 2 = 7 bytes.
      total += static_cast<int64_t>(strnlen(infoKeyText(it), kInfoNameMax)) + std::strlen(value) + 2;
    }
  }
  if (total > kMaxTagData) return ErrorChain("RIFile::WTKeloInfo", -1, "Information pairs too large");
  TAGHEADER tag{TAG_INFO_PAIRS, static_cast<uint32_t>(kTagHeaderSize + total), 0, 0, 0, 0, 0, 0, 0, 0};
  int code;
  if (!writeAll(&tag, sizeof tag, &code)) return ErrorChain("RIFile::WTKeloInfo", -1, "Error writing tag header.");
  // A null map still leaves a valid tag of 40 bytes with no data.
  if (!pairs) return ErrorChain();
  static const char zero = 0;
  for (auto it = pairs->begin(); it != pairs->end(); ++it) {
    const char *name = infoKeyText(it);
    // Cut at the same limit as in the first pass, so that a long name takes as many bytes as were
    // counted for it.
    size_t nameLength = strnlen(name, kInfoNameMax);
    if (!writeAll(name, static_cast<int64_t>(nameLength), &code) || !writeAll(&zero, 1, &code))
      return ErrorChain("RIFile::WTKeloInfo", -1, "Error writing Kelo information name (%i).", code);
    const char *value = infoValueText(it);
    if (!writeAll(value, static_cast<int64_t>(std::strlen(value)) + 1, &code))
      return ErrorChain("RIFile::WTKeloInfo", -1, "Error writing Kelo information value (%i).", code);
  }
  return ErrorChain();
}

ErrorChain RIFile::WTExtraAttributes(const char *text) {
  (void)text; // the render image has no place for them
  return ErrorChain();
}

// Shared by the writers of opaque data blocks. missing is plain text, while failure is a format
// string that receives the write code. The data is stored uncompressed whatever the header flag
// says.
ErrorChain RIFile::writeBlobTag(const char *context, int type, const void *data, int size, const char *missing,
                                const char *failure) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain(context, -1, "No file stream");
  // A size of 0 with a valid pointer is accepted and gives a tag without data.
  if (!data || size < 0) return ErrorChain(context, -1, "%s", missing);
  ErrorChain result;
  // The first parameter repeats the data size, except for stamp text, which stores 0 there.
  ErrorChain err = WriteTagHeader(type, size, type == TAG_STAMP_TEXT ? 0 : size);
  if (err.isError()) {
    result = ErrorChain(err, context, -1, "Error writing tag header.");
  } else {
    int code;
    if (!writeAll(data, size, &code)) result.add(context, -1, failure, code);
  }
  status = result.getCode(0);
  return result;
}

ErrorChain RIFile::WTStamp(const void *data, int size) {
  return writeBlobTag("RIFile::WTStamp", TAG_STAMP, data, size, "No stamp", "Error writing stamp buffer (%i).");
}

ErrorChain RIFile::WTOverlayTexts(const void *data, int size) {
  return writeBlobTag("RIFile::WTOverlayTexts", TAG_OVERLAY_TEXTS, data, size, "No overlay texts",
                      "Error writing overlay texts buffer (%i).");
}

ErrorChain RIFile::WTKeloSettings(const void *data, int size) {
  return writeBlobTag("RIFile::WTKeloSettings", TAG_KELO_SETTINGS, data, size, "No Kelo Settings buffer",
                      "Error writing Kelo Settings buffer (%i).");
}

ErrorChain RIFile::WTColorCorrections(const void *data, int size) {
  return writeBlobTag("RIFile::WTColorCorrections", TAG_COLOR_CORRECTIONS, data, size, "No Color Corrections buffer",
                      "Error writing Color Corrections buffer (%i).");
}

ErrorChain RIFile::WTStampText(const char *text) {
  if (!stream) return ErrorChain("RIFile::WTStampText", -1, "No file stream");
  if (!text) return ErrorChain("RIFile::WTStampText", -1, "No stamp text");
  // Counts the terminator, so "abc" is stored as 4 bytes. The limit is tested while the length is
  // still a size_t, before it is narrowed to the int that writeBlobTag takes.
  size_t length = std::strlen(text) + 1;
  if (length > static_cast<size_t>(kMaxTagData)) return ErrorChain("RIFile::WTStampText", -1, "Stamp text too long");
  return writeBlobTag("RIFile::WTStampText", TAG_STAMP_TEXT, text, static_cast<int>(length), "No stamp text",
                      "Error writing stamp text (%i).");
}

ErrorChain RIFile::WTPreview(const void *pixels, int width, int height) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTPreview", -1, "No file stream");
  if (!pixels) return ErrorChain("RIFile::WTPreview", -1, "No data buffer.");
  if (width < 0 || height < 0) return ErrorChain("RIFile::WTPreview", -1, "Bad preview size %i x %i.", width, height);
  // Three bytes per pixel with no padding between rows: 160 x 90 takes 43200 bytes. The pixels are
  // stored raw even in a compressed file.
  int64_t size = static_cast<int64_t>(width) * height * 3;
  ErrorChain result;
  ErrorChain err = WriteTagHeader(TAG_PREVIEW, size, width, height);
  if (err.isError()) {
    result = ErrorChain(err, "RIFile::WTPreview", -1, "Error writing tag header.");
  } else {
    int code;
    if (!writeAll(pixels, size, &code)) result.add("RIFile::WTPreview", -1, "Error writing preview buffer (%i).", code);
  }
  status = result.getCode(0);
  return result;
}

ErrorChain RIFile::WTNote(const char *text) {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::WTNote", -1, "No file stream");
  if (!text) return ErrorChain("RIFile::WTNote", -1, "No note");
  // Always 1024 bytes, so a note can later be replaced in place; a text of
  // 1023 characters or more keeps its first 1023 and one terminator.
  char data[kNoteDataSize] = {};
  // A short text is copied with its terminator, 4 bytes for "abc", and the rest of the block stays
  // zero from the initialiser.
  size_t count = std::min<size_t>(std::strlen(text) + 1, kNoteMaxText);
  std::memcpy(data, text, count);
  data[kNoteMaxText] = 0;
  ErrorChain result;
  ErrorChain err = WriteTagHeader(TAG_NOTE, kNoteDataSize);
  if (err.isError()) {
    result = ErrorChain(err, "RIFile::WTNote", -1, "Error writing tag header.");
  } else {
    int code;
    if (!writeAll(data, kNoteDataSize, &code)) result.add("RIFile::WTNote", -1, "Error writing note (%i).", code);
  }
  status = result.getCode(0);
  return result;
}

// Completes the file in a fixed order: the table goes at the end, its offset into the header, then
// the stream is closed and the replacement committed. A caller's stream is closed too but not
// deleted. A second call finds no stream and returns an error.
ErrorChain RIFile::Close() {
  WriteGuard guard(writeLock);
  if (!stream) return ErrorChain("RIFile::Close", -1, "No file stream.\n");
  ErrorChain result;
  if (stream->isOpen()) {
    if (appending) {
      // Taken before the table's own tag is written, so the header will point at that tag and not
      // at the entries behind it.
      int64_t tableOffset = stream->tell();
      // WriteTagHeader adds the table's tag to infoTags as well, so the count must be taken first.
      // With 5 tags the list grows to 6, but 5 is stored as the count and 5 entries are written:
      // the table does not list itself.
      int n = infoTags.count();
      ErrorChain err = WriteTagHeader(TAG_INFO_TABLE, static_cast<int64_t>(n) * kInfoTagSize, n);
      if (err.isError()) {
        result = err;
      } else {
        int code;
        uint64_t offset = static_cast<uint64_t>(tableOffset);
        if (!writeAll(infoTags.data(), static_cast<int64_t>(n) * kInfoTagSize, &code))
          result.add("RIFile::Close", -1, "Error writing info tags buffer.");
        else if (stream->seek(12) != 0)
          result.add("RIFile::Close", -1, "Error seeking for info tags offset.");
        else if (!writeAll(&offset, 8, &code))
          result.add("RIFile::Close", -1, "Error writing info tags offset.");
        else
          header.infoTagsOffset = offset;
      }
    }
    // An error while closing counts as a failed write, so it is recorded before the decision to
    // commit.
    if (stream->close() != 0) result.add("RIFile::Close", -1, "Error closing stream.");
  }
  if (replacement) {
    // Commits only when everything before it went well, and only after the stream is closed. After
    // an error the replacement is dropped uncommitted.
    const int code = result.isError() ? 0 : replacement->commit();
    if (code != 0)
      result.add("RIFile::Close", code, "Error writing file: %s", KUtils::fileWriteErrorText(code).c_str());
    replacement.reset();
  }
  // From here on the tag writers refuse to work until the next Create or Append. An owned stream
  // object lives on until then, or until the destructor deletes it.
  stream = nullptr;
  infoTags.setCapacity(0);
  return result;
}
