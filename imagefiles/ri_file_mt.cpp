#include "imagefiles/ri_file_mt.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_compression.h"
#include "utils/ordered_jobs.h"

using namespace RIFormat;

RIFileMT::RIFileMT(KUtils::ThreadManager *threadManager, int threads)
    : numThreads(threads < 1 ? KUtils::getDefaultNumThreads() : threads), manager(threadManager) {
  if (numThreads != 1) {
    jobManager = new RIFileJobManager;
    jobManager->setThreadManager(threadManager);
  }
}

RIFileMT::~RIFileMT() {
  delete jobManager;
  resizeScratch(0);
  resizeSlots(0);
}

void RIFileMT::resizeScratch(int count) {
  for (int i = 0; i < workerScratchCount; ++i) delete[] workerScratch[i].data;
  delete[] workerScratch;
  workerScratch = count > 0 ? new Scratch[count] : nullptr;
  workerScratchCount = count;
}

void RIFileMT::resizeSlots(int count) {
  for (int i = 0; i < jobSlotCount; ++i) delete[] jobSlots[i].data;
  delete[] jobSlots;
  jobSlots = count > 0 ? new Slot[count] : nullptr;
  jobSlotCount = count;
}

void RIFileMT::RIFileJobManager::process(int workerIndex, int slot, void *data) {
  RIFileMT *file = static_cast<RIFileMT *>(data);
  // After the first failure the jobs still queued are only given back.
  if (file->error.load() != 0) return;
  // A worker must not end the program: what a region throws fails the read.
  int rc;
  try {
    rc = file->readRegionJob(workerIndex, slot);
  } catch (const std::bad_alloc &) {
    rc = kCodeOutOfMemory;
  } catch (...) {
    rc = -105;
  }
  if (rc != 0) {
    int none = 0;
    file->error.compare_exchange_strong(none, rc);
  }
}

int RIFileMT::readRegionJob(int workerIndex, int slotIndex) {
  Slot &slot = jobSlots[slotIndex];
  const TAGHEADER &tag = slot.header;
  int filter = callback->filterTag(&tag);
  if (filter == 0) return -101;
  if (filter == 2) return 0;

  // The calling thread checked the sizes against the file before it read the
  // data into the slot (RIFile::checkRegionTag).
  const int e = regionElementSize(static_cast<int>(tag.type));
  const int n = static_cast<int>(static_cast<int64_t>(tag.p3) * tag.p4);
  const int64_t bytes = static_cast<int64_t>(n) * e;
  const int64_t dataSize = static_cast<int64_t>(tag.size) - kTagHeaderSize;
  KUtils::PagedBuffer pixels(1, kPageBytes);
  pixels.resize(n, e, kPageBytes, static_cast<int>(tag.p3));
  if (compressed) {
    // A region of one page is inflated straight into it.
    const bool onePage = pixels.getNumPages() == 1;
    Scratch &scratch = workerScratch[workerIndex];
    if (!onePage) growBuffer(scratch.data, scratch.capacity, bytes);
    const RegionUnpackResult unpacked =
        unpackRegion(slot.data, dataSize, onePage ? pixels.getPage(0) : scratch.data, bytes);
    if (unpacked == REGION_STREAM_BAD) return -102;
    if (unpacked == REGION_STREAM_SHORT) return -103;
    if (!onePage) pixels.copyFrom(scratch.data, n);
  } else {
    pixels.copyFrom(slot.data, n);
  }
  return callback->region(pixels, n, static_cast<int>(tag.p7), static_cast<int>(tag.p1), static_cast<int>(tag.p2),
                          static_cast<int>(tag.p3), static_cast<int>(tag.p4), static_cast<int>(tag.p5),
                          static_cast<int>(tag.p6))
             ? 0
             : -105;
}

int RIFileMT::beginWalk(int64_t &fileSize) {
  int result = 0;
  std::memset(&header, 0, sizeof header);
  int got = 0;
  if (stream->seek(0) != 0 || stream->read(&header, sizeof header, &got) != 0 || got != static_cast<int>(sizeof header))
    result = -107;
  else if (header.magic != kMagic)
    result = -108;
  else if ((result = checkInfoTable(stream, header)) == 0 && stream->seek(kHeaderSize) != 0)
    result = -107;
  fileSize = stream->size();
  resetWalkState();
  return result;
}

int RIFileMT::nextWalkTag(TAGHEADER &tag, int64_t &start, int64_t &next, int64_t fileSize, bool &have) {
  have = false;
  std::memset(&tag, 0, sizeof tag);
  int got = 0;
  const int rc = stream->read(&tag, sizeof tag, &got);
  if (rc != 0 || got < static_cast<int>(sizeof tag))
    return got > 0 ? kCodeFileCut : stream->eof() ? walkFrameRefusal(nullptr) : (rc != 0 ? rc : -4);
  if (tag.size < static_cast<uint32_t>(kTagHeaderSize)) return -6;
  start = next;
  next += tag.size;
  have = true;
  return noteWalkHeader(&tag, fileSize);
}

namespace {

// One region's pixels made from its data on a worker, for delivery in order.
class InflateJob : public KUtils::OrderedJob {
public:
  TAGHEADER tag;
  bool compressed = false;
  std::unique_ptr<char[]> data;
  int64_t dataSize = 0;
  KUtils::PagedBuffer pixels{1, kPageBytes};
  int n = 0;
  int result = 0; // RIFile's codes: -14 zlib failed, -15 inflated to the wrong length

  void work() override {
    const int e = regionElementSize(static_cast<int>(tag.type));
    n = static_cast<int>(static_cast<int64_t>(tag.p3) * tag.p4);
    pixels.resize(n, e, kPageBytes, static_cast<int>(tag.p3));
    if (!compressed) {
      pixels.copyFrom(data.get(), n);
      return;
    }
    const int64_t bytes = static_cast<int64_t>(n) * e;
    // A region of one page is inflated straight into it.
    const bool onePage = pixels.getNumPages() == 1;
    std::unique_ptr<char[]> raw;
    if (!onePage) raw.reset(new char[static_cast<size_t>(std::max<int64_t>(bytes, 1))]);
    const RegionUnpackResult unpacked =
        unpackRegion(data.get(), dataSize, onePage ? pixels.getPage(0) : raw.get(), bytes);
    if (unpacked == REGION_STREAM_BAD)
      result = -14;
    else if (unpacked == REGION_STREAM_SHORT)
      result = -15;
    else if (!onePage)
      pixels.copyFrom(raw.get(), n);
    data.reset(); // the packed bytes are not needed any more
  }
};

} // namespace

void RIFileMT::waitForRegions() {
  jobManager->waitFor(nullptr);
  for (int i = 0; i < jobSlotCount; ++i) jobSlots[i].live = false;
}

bool RIFileMT::overlapsRegionInFlight(const TAGHEADER &tag) const {
  const int64_t x0 = tag.p1, y0 = tag.p2, x1 = x0 + tag.p3, y1 = y0 + tag.p4;
  for (int i = 0; i < jobSlotCount; ++i) {
    const Slot &slot = jobSlots[i];
    if (!slot.live) continue;
    const TAGHEADER &t = slot.header;
    if (t.p7 != tag.p7) continue;
    const int64_t tx0 = t.p1, ty0 = t.p2, tx1 = tx0 + t.p3, ty1 = ty0 + t.p4;
    if (x0 < tx1 && tx0 < x1 && y0 < ty1 && ty0 < y1) return true;
  }
  return false;
}

int RIFileMT::readTagsInOrder(RIFileCallback *cb) {
  if (!stream || !stream->isOpen()) return -106;
  int64_t fileSize = 0;
  int result = beginWalk(fileSize);
  const bool packed = header.flags & kFlagCompressed;
  // Two regions a worker at most are out: the file is read ahead of the deliveries.
  KUtils::OrderedJobQueue queue(manager, numThreads, 2 * numThreads);
  // Hands the oldest region out to the callback; its code.
  const auto deliverOldest = [&]() {
    std::unique_ptr<KUtils::OrderedJob> done = queue.takeOldest();
    auto *job = static_cast<InflateJob *>(done.get());
    if (job->threw) return kCodeOutOfMemory;
    if (job->result != 0) return job->result;
    const TAGHEADER &t = job->tag;
    return cb->region(job->pixels, job->n, static_cast<int>(t.p7), static_cast<int>(t.p1), static_cast<int>(t.p2),
                      static_cast<int>(t.p3), static_cast<int>(t.p4), static_cast<int>(t.p5), static_cast<int>(t.p6))
               ? 0
               : -17;
  };
  const auto deliverAll = [&]() {
    int rc = 0;
    while (rc == 0 && queue.inFlight() > 0) rc = deliverOldest();
    return rc;
  };
  int64_t next = kHeaderSize;
  while (result == 0) {
    TAGHEADER tag;
    int64_t start = 0;
    bool have = false;
    result = nextWalkTag(tag, start, next, fileSize, have);
    if (result != 0 || !have) break;
    int rc;
    if (regionElementSize(static_cast<int>(tag.type)) > 0) {
      // A region that contradicts the frame is damage also where the callback passes it over.
      result = checkRegionFrame(&tag);
      if (result != 0) break;
      const int filter = cb->filterTag(&tag);
      if (filter == 0) {
        result = -9;
        break;
      }
      if (filter != 2) {
        result = checkRegionTag(&tag, packed, bytesLeft());
        if (result != 0) break;
        // Raw pixels beyond width x height x element size are passed over, never held.
        auto job = std::make_unique<InflateJob>();
        job->tag = tag;
        job->compressed = packed;
        job->dataSize = packed ? static_cast<int64_t>(tag.size) - kTagHeaderSize
                               : static_cast<int64_t>(tag.p3) * tag.p4 * regionElementSize(static_cast<int>(tag.type));
        job->data.reset(new char[static_cast<size_t>(std::max<int64_t>(job->dataSize, 1))]);
        int readCount = 0;
        rc = job->dataSize > 0 ? stream->read(job->data.get(), static_cast<int>(job->dataSize), &readCount) : 0;
        if (rc != 0 || readCount < job->dataSize) {
          result = rc != 0 ? rc : (packed ? -13 : -16);
          break;
        }
        while (result == 0 && queue.full()) result = deliverOldest();
        if (result != 0) break;
        queue.push(std::move(job));
      }
      result = checkTagPlace(start, tag, fileSize, header.infoTagsOffset);
      if (result == 0 && stream->tell() != next) {
        rc = stream->seek(nextTagOffset(next));
        if (rc != 0) result = rc;
      }
    } else {
      // Every region before a tag reaches the callback before it.
      result = deliverAll();
      if (result == 0) result = readTag(&tag, cb);
      if (result == 0) result = checkTagPlace(start, tag, fileSize, header.infoTagsOffset);
      if (result == 0) result = stream->seek(nextTagOffset(next));
    }
  }
  if (result == 0) {
    result = deliverAll();
  } else {
    // After a failure nothing more reaches the callback; work under way ends first.
    queue.cancel();
    while (queue.inFlight() > 0) queue.takeOldest();
  }
  return result;
}

int RIFileMT::readTags(RIFileCallback *cb) {
  if (numThreads == 1 || !jobManager) return RIFile::readTags(cb);
  if (orderedDelivery) return readTagsInOrder(cb);
  if (!stream || !stream->isOpen()) return -106;

  jobManager->begin(numThreads, numThreads + 1);
  if (jobManager->getNumWorkers() != workerScratchCount) resizeScratch(jobManager->getNumWorkers());
  if (jobManager->getNumSlots() != jobSlotCount) resizeSlots(jobManager->getNumSlots());
  for (int i = 0; i < jobSlotCount; ++i) jobSlots[i].live = false;

  int64_t fileSize = 0;
  int result = beginWalk(fileSize);

  callback = cb;
  compressed = header.flags & kFlagCompressed;
  error.store(0);
  bool pending = false;
  int64_t next = kHeaderSize;
  while (result == 0) {
    TAGHEADER tag;
    int64_t start = 0;
    bool have = false;
    result = nextWalkTag(tag, start, next, fileSize, have);
    if (result != 0 || !have) break;
    int rc;
    if (regionElementSize(static_cast<int>(tag.type)) > 0) {
      pending = true;
      // Sizes are checked before anything is allocated for the slot; data cut
      // short at the end of the file is an error, as in the plain reader.
      result = checkRegionTag(&tag, compressed, bytesLeft());
      if (result != 0) break;
      // Raw pixels beyond width x height x element size are passed over, never
      // held in memory; compressed data was checked against the file.
      const int64_t dataSize =
          compressed ? static_cast<int64_t>(tag.size) - kTagHeaderSize
                     : static_cast<int64_t>(tag.p3) * tag.p4 * regionElementSize(static_cast<int>(tag.type));
      int slotIndex = jobManager->acquireSlot();
      Slot &slot = jobSlots[slotIndex];
      // A free slot's last region is done. A region that overlaps one of its
      // channel still in flight waits for it: the file's later copy must land last.
      slot.live = false;
      if (overlapsRegionInFlight(tag)) waitForRegions();
      growBuffer(slot.data, slot.capacity, dataSize);
      int readCount = 0;
      rc = dataSize > 0 ? stream->read(slot.data, static_cast<int>(dataSize), &readCount) : 0;
      if (rc != 0 || readCount < dataSize) {
        jobManager->releaseSlot(slotIndex);
        result = rc != 0 ? rc : (compressed ? -13 : -16);
        break;
      }
      slot.header = tag;
      slot.live = true;
      jobManager->submit(nullptr, slotIndex, this);
      // Raw pixels were read; what the tag holds beyond them must still be in the file.
      result = checkTagPlace(start, tag, fileSize, header.infoTagsOffset);
      if (result == 0 && !compressed && stream->tell() != next) {
        rc = stream->seek(nextTagOffset(next));
        if (rc != 0) result = rc;
      }
      if (error.load() != 0) result = error.load();
    } else {
      if (pending) {
        pending = false;
        waitForRegions();
      }
      result = error.load();
      if (result == 0) result = readTag(&tag, cb);
      if (result == 0) result = checkTagPlace(start, tag, fileSize, header.infoTagsOffset);
      if (result == 0) result = stream->seek(nextTagOffset(next));
    }
  }
  if (pending) waitForRegions();
  jobManager->end();
  if (error.load() != 0 && result == 0) result = error.load();
  return result;
}
