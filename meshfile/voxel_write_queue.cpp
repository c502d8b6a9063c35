#include "meshfile/voxel_write_queue.h"

#include <new>

#include "utils/mem_stream.h"
#include "utils/thread_failure.h"

namespace KUtils {

namespace {

// Payloads of split pieces are a few hundred kilobytes; whole source voxels can be
// far larger, so the buffer grows in blocks instead of one block that is copied.
constexpr int kPayloadBlockBytes = 256 * 1024;

} // namespace

class VoxelWriteQueue::PayloadJob : public OrderedJob {
public:
  PayloadJob(MeshVoxel *v, const Box &b, uint32_t f, float size, std::shared_ptr<void> keep)
      : voxel(v), box(b), flags(f), pointSize(size), owner(std::move(keep)), payload(kPayloadBlockBytes) {}

  void work() override {
    try {
      payload.open();
      if (pointSize > 0.0f) voxel->buildPointCloud(pointSize);
      encoded = voxel->writeToStream(&payload) == 1;
      if (!encoded && payload.outOfMemory()) throw std::bad_alloc();
    } catch (...) {
      // Thrown again where the piece is written: out of memory is the run's failure with
      // its reason, not a write that failed for no reason.
      failure.capture();
    }
    voxel->freeMem();
  }

  MeshVoxel *voxel;
  Box box;
  uint32_t flags;
  float pointSize;
  std::shared_ptr<void> owner;
  PMemStream payload;
  bool encoded = false;
  ThreadFailure failure;
};

VoxelWriteQueue::VoxelWriteQueue(IncrementalSave *s, ThreadManager *threads, int numWorkers, int maxInFlight)
    : save(s), jobs(threads, numWorkers, maxInFlight) {}

VoxelWriteQueue::~VoxelWriteQueue() { jobs.cancel(); }

bool VoxelWriteQueue::writeOldest() {
  std::unique_ptr<OrderedJob> taken = jobs.takeOldest();
  auto *job = static_cast<PayloadJob *>(taken.get());
  if (!job) return save->failed == 0;
  job->failure.rethrow();
  if (!job->encoded || job->threw) save->failed = 1;
  return save->addPayload(job->payload, job->box, job->flags) == 1;
}

int VoxelWriteQueue::add(MeshVoxel *voxel, const Box &box, uint32_t flags, float pointSize,
                         std::shared_ptr<void> owner) {
  if (!voxel || save->failed) return 0;
  while (jobs.full()) {
    if (!writeOldest()) {
      jobs.cancel();
      return 0;
    }
  }
  jobs.push(std::make_unique<PayloadJob>(voxel, box, flags, pointSize, std::move(owner)));
  return 1;
}

int VoxelWriteQueue::finish() {
  while (jobs.inFlight() > 0) {
    if (!writeOldest()) jobs.cancel();
  }
  return save->failed ? 0 : 1;
}

} // namespace KUtils
