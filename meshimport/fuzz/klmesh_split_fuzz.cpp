// libFuzzer target: damaged .klmesh files as the source of a conversion. Every voxel
// that the reader hands out goes through the splitter of its kind and every piece is
// built, so that voxels with inconsistent channels reach the splitters; inputs of odd
// length are merged per kind first (-mergeVoxels), so that they reach the merge too.

#include <cstdint>

#include "meshfile/def_mesh_file.h"
#include "meshfile/hair_voxel_subdivider.h"
#include "meshfile/particle_voxel_subdivider.h"
#include "meshfile/voxel_merge.h"
#include "meshfile/voxel_subdivider.h"
#include "meshimport/fuzz/fuzz_input_file.h"

namespace {

template <typename Splitter> void splitAll(KUtils::MeshVoxel *voxel, int limit) {
  Splitter split(nullptr);
  split.subdivideVoxel(voxel, limit);
  for (int p = 0; p < split.getNumVoxels(); ++p)
    split.releaseVoxel(split.getVoxel(p, nullptr), nullptr);
  split.freeOrder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *name = fuzzinput::writeInput("/tmp/kelo-klmesh-split-fuzz-XXXXXX", data, size);
  if (!name)
    return 0;

  KUtils::DefMeshFile file;
  if (!file.init(name, nullptr))
    return 0;
  for (int frame = 0; frame < file.getNumFrames() && frame < 4; ++frame) {
    file.setCurrentFrame(float(frame));
    KUtils::VoxelMerge merge(&file, nullptr);
    KUtils::MeshInterface *source = &file;
    if (size % 2) {
      merge.mergeAll(nullptr, nullptr, nullptr);
      source = &merge;
    }
    for (int i = 0; i < source->getNumVoxels() && i < 64; ++i) {
      const uint32_t flags = source->getVoxelFlags(i);
      KUtils::MeshVoxel *v = source->getVoxel(i, nullptr);
      if (!v)
        continue;
      if (flags & KUtils::VOXEL_MESH)
        splitAll<KUtils::VoxelSubdivider>(v, 3);
      else if (flags & KUtils::VOXEL_HAIR)
        splitAll<KUtils::HairVoxelSubdivider>(v, 3);
      else if (flags & KUtils::VOXEL_PARTICLES)
        splitAll<KUtils::ParticleVoxelSubdivider>(v, 3);
      source->releaseVoxel(v, nullptr);
    }
  }
  return 0;
}
