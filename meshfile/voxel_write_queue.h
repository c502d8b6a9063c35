#pragma once

// Voxels of an incremental save compressed on pool threads: each voxel handed over is
// turned into its payload (point-cloud levels, zlib, checksums) by a worker, and the
// payloads go into the file in the order the voxels were handed over. The file is the
// same, byte for byte, as when every voxel is written with incrementalSave_addVoxel.

#include <cstdint>
#include <memory>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "utils/ordered_jobs.h"

namespace KUtils {

class VoxelWriteQueue {
public:
  // numWorkers compress at once (below 1: the default thread count); at most
  // maxInFlight voxels are handed over and not yet written.
  VoxelWriteQueue(IncrementalSave *save, ThreadManager *threads, int numWorkers, int maxInFlight);
  // Voxels not written yet are dropped (the save is then incomplete: call finish first
  // for a good file).
  ~VoxelWriteQueue();
  VoxelWriteQueue(const VoxelWriteQueue &) = delete;
  VoxelWriteQueue &operator=(const VoxelWriteQueue &) = delete;

  // Hands the voxel over. The worker builds point-cloud levels of pointSize when it is
  // above 0, writes the payload and frees the voxel's memory (freeMem); owner is kept
  // until then, for whatever owns the voxel. Earlier voxels are written while the queue
  // is full. 0 once the save failed, here or for an earlier voxel; the voxel is then
  // left to the caller untouched.
  int add(MeshVoxel *voxel, const Box &box, uint32_t flags, float pointSize, std::shared_ptr<void> owner);
  // Writes every voxel handed over; 0 when the save failed.
  int finish();

private:
  class PayloadJob;
  // Writes the oldest job's payload; false when it or the save failed.
  bool writeOldest();

  IncrementalSave *save;
  OrderedJobQueue jobs;
};

} // namespace KUtils
