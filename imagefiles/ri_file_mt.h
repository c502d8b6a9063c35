#pragma once

#include <atomic>

#include "imagefiles/job_queue.h"
#include "imagefiles/ri_file.h"

// A RIFile whose readTags inflates and delivers the region tags on worker
// threads while the calling thread goes on reading the file. Every other tag
// is delivered on the calling thread, and only after every region before it
// was delivered; at most numThreads + 1 regions are held in memory at once.
//
// The callback's filterTag (for region tags) and region run on the workers,
// several at once, and must be safe to run concurrently; regions of one channel
// that overlap (a bucket stored again) are never in flight together and reach
// the callback in the file's order, so the later copy wins. With ordered delivery
// the workers only inflate: every callback runs on the calling thread, regions
// in the order of the file (a region stored twice ends with its later copy), as
// RIFile delivers them, with RIFile's codes.
//
// Codes beyond RIFile's: -101 filterTag answered 0 for a region, -102 zlib
// failed on a region, -103 a region inflated to the wrong length, -105 region
// answered false, -106 no open stream, -107 the header could not be read,
// -108 not a render image.
class RIFileMT : public RIFile {
public:
  // threadManager may be null (the reader then makes its own); a thread count
  // below 1 means the default count.
  RIFileMT(KUtils::ThreadManager *threadManager, int numThreads);
  ~RIFileMT() override;

  int readTags(RIFileCallback *callback) override;
  void setOrderedDelivery(bool ordered) { orderedDelivery = ordered; }
  // Decodes the region job in a slot; runs on a worker.
  int readRegionJob(int workerIndex, int slot);

  class RIFileJobManager : public JobQueue {
  public:
    void process(int workerIndex, int slot, void *data) override;
  };

private:
  struct Scratch {
    char *data = nullptr;
    int64_t capacity = 0;
  };
  struct Slot {
    TAGHEADER header;
    char *data = nullptr;
    int64_t capacity = 0;
    // The slot's region may still be in flight (cleared once it is known done).
    bool live = false;
  };

  void resizeScratch(int count);
  void resizeSlots(int count);
  int readTagsInOrder(RIFileCallback *callback);
  // Waits for every submitted region; the slots are then known free.
  void waitForRegions();
  // True when a region that may still be in flight has tag's channel and
  // shares a pixel with it.
  bool overlapsRegionInFlight(const TAGHEADER &tag) const;
  // The walk's start: the header read and checked, the first tag next; its code.
  int beginWalk(int64_t &fileSize);
  // The next tag of the walk, its offset into start and the next tag's into next;
  // have is false at the file's end. The walk's code.
  int nextWalkTag(TAGHEADER &tag, int64_t &start, int64_t &next, int64_t fileSize, bool &have);

  RIFileJobManager *jobManager = nullptr;
  Scratch *workerScratch = nullptr;
  int workerScratchCount = 0;
  std::atomic<int> error{0};
  Slot *jobSlots = nullptr;
  int jobSlotCount = 0;
  int numThreads;
  RIFileCallback *callback = nullptr;
  bool compressed = false;
  bool orderedDelivery = false;
  KUtils::ThreadManager *manager = nullptr;
};
