// libFuzzer target: the PLY reader on arbitrary bytes, every face block pulled in order,
// then the preview, and each mesh voxel cut by the mesh splitter. Nothing may crash,
// overrun or allocate without bound.

#include <cstdint>

#include "meshfile/voxel_subdivider.h"
#include "meshimport/fuzz/fuzz_input_file.h"
#include "meshimport/ply_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *name = fuzzinput::writeInput("/tmp/kelo-ply-fuzz-XXXXXX", data, size);
  if (!name)
    return 0;

  KUtils::PlyInterface ply(nullptr);
  ply.setFacesPerVoxel(5);
  if (ply.init(name, 1.0f, 7, int(size % 4)) != 0)
    return 0;
  const int n = ply.getNumVoxels();
  for (int i = 0; i < n; ++i) {
    KUtils::MeshVoxel *v = ply.getVoxel(i, nullptr);
    if (!v)
      continue;
    KUtils::VoxelSubdivider split(nullptr);
    split.subdivideVoxel(v, 2);
    for (int p = 0; p < split.getNumVoxels(); ++p)
      split.releaseVoxel(split.getVoxel(p, nullptr), nullptr);
    split.freeOrder();
    ply.releaseVoxel(v, nullptr);
  }
  return 0;
}
