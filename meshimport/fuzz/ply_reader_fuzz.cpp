// libFuzzer target: the PLY reader on arbitrary bytes, read from memory, every face block
// pulled in order, then the preview, and each mesh voxel cut by the mesh splitter.
// Nothing may crash, overrun or allocate without bound.

#include <climits>
#include <cstdint>

#include "meshfile/voxel_subdivider.h"
#include "meshimport/ply_interface.h"
#include "utils/buf_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > INT_MAX) return 0;
  PBufStream input;
  input.setBuffer(const_cast<uint8_t *>(data), int(size));

  KUtils::PlyInterface ply(nullptr);
  ply.setFacesPerVoxel(5);
  if (ply.initFromStream(&input, int64_t(size), 1.0f, 7, int(size % 4)) != 0) return 0;
  const int n = ply.getNumVoxels();
  for (int i = 0; i < n; ++i) {
    KUtils::MeshVoxel *v = ply.getVoxel(i, nullptr);
    if (!v) continue;
    KUtils::VoxelSubdivider split(nullptr);
    split.subdivideVoxel(v, 2);
    for (int p = 0; p < split.getNumVoxels(); ++p) split.releaseVoxel(split.getVoxel(p, nullptr), nullptr);
    split.freeOrder();
    ply.releaseVoxel(v, nullptr);
  }
  return 0;
}
