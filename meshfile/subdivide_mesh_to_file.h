#pragma once

// The one road from any mesh source to a .klmesh file: frame by frame, every voxel of
// the source is cut into pieces under the size limits of its kind and each piece is
// written as a voxel of its own; the source's preview voxel follows the pieces of its
// frame, with its object lists rewritten to name the written voxels.

#include <cstdint>

#include "meshfile/mesh_interface.h"
#include "utils/error_chain.h"
#include "utils/progress_callback.h"
#include "utils/thread_manager.h"

namespace KUtils {

struct SubdivideParams {
  int32_t splitVoxels = 1; // always 1: the pieces are always cut
  int32_t facesPerVoxel = 10000;
  int32_t segmentsPerVoxel = 64000;
  int32_t particlesPerVoxel = 64000;
  int32_t mergeVoxels = 0;
  // The caller has chosen the one frame to write: the driver writes one frame and
  // leaves the source's current frame alone.
  int32_t currentFrameOnly = 0;
  // Pieces are compressed by this many workers (0: the thread manager's default count,
  // KELO_NUM_THREADS) while the file is written in piece order; with 1 every piece is
  // compressed and written in turn. The manager is the caller's, or made for the run.
  int32_t numThreads = 0;
  ThreadManager *threads = nullptr;
  // A source that gives no triangle, strand or particle in any frame writes nothing and
  // fails (the converter's rule; a caller that saves what it was given leaves it off).
  int32_t refuseEmpty = 0;

  SubdivideParams(int faces, int segments, int particles)
      : facesPerVoxel(faces), segmentsPerVoxel(segments), particlesPerVoxel(particles) {}
};

// The code of the failure refuseEmpty gives (exit code 253).
inline constexpr int kNoElementsCode = -3;

// Writes the source to fileName. Without append a new file is written under a temporary
// name beside it and takes the name only when everything was written, so a failed run
// leaves an earlier file of that name as it was; with append the frames are added to
// an existing .klmesh file (created when absent). makePointCloud asks for point-cloud
// levels of pointSize on the mesh pieces. The result is empty on success; the abort
// code of the progress stops the run after the current piece, keeps what was written
// readable and is reported as an error.
//
// With writeTo the data go into that file instead, started afresh or appended to and
// never put in place: a caller that writes several parts of one output (the frames of
// several inputs) gathers them in a temporary file of its own and puts the whole in
// fileName's place once every part is written. Messages still name fileName.
ErrorChain subdivideMeshToFile(MeshInterface *mesh, const char *fileName, const SubdivideParams &params,
                               ProgressCallback *progress, int append, int makePointCloud, float pointSize,
                               const char *writeTo = nullptr);

} // namespace KUtils
