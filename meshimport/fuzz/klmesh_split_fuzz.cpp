// libFuzzer target: damaged .klmesh files as the source of a conversion. Every voxel
// that the reader hands out goes through the splitter of its kind and every piece is
// built, so that voxels with inconsistent channels reach the splitters; inputs of odd
// length are merged per kind first (-mergeVoxels), so that they reach the merge too.
// Mesh pieces get point-cloud levels (-pointSize), and the file is read once more far
// away, so that voxels with point-cloud channels load as one level, build the sphere tree
// over its disks and answer rays.

#include <cstdint>

#include "meshfile/def_mesh_file.h"
#include "meshfile/hair_voxel_subdivider.h"
#include "meshfile/particle_voxel_subdivider.h"
#include "meshfile/point_cloud_tree.h"
#include "meshfile/voxel_merge.h"
#include "meshfile/voxel_subdivider.h"
#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"

namespace {

template <typename Splitter> void splitAll(KUtils::MeshVoxel *voxel, int limit, float pointSize = 0.0f) {
  Splitter split(nullptr);
  split.subdivideVoxel(voxel, limit);
  for (int p = 0; p < split.getNumVoxels(); ++p) {
    KUtils::MeshVoxel *piece = split.getVoxel(p, nullptr);
    if (piece && pointSize > 0.0f) piece->buildPointCloud(pointSize);
    split.releaseVoxel(piece, nullptr);
  }
  split.freeOrder();
}

class FarAway : public KUtils::DetailEstimator {
public:
  explicit FarAway(float d) : detail(d) {}
  float getDetail(const KUtils::Vector &) override { return detail; }
  float detail;
};

// Loads every voxel of the first frame far away and shoots a fan of rays at the ones that
// come up as point-cloud levels.
void shootFarVoxels(const char *name, float detail) {
  KUtils::DefMeshFile file;
  if (!file.init(name, nullptr)) return;
  FarAway estimator(detail);
  file.setCurrentFrame(0.0f);
  file.setDetailEstimator(&estimator);
  for (int i = 0; i < file.getNumVoxels() && i < 64; ++i) {
    KUtils::MeshVoxel *v = file.getVoxel(i, nullptr);
    if (!v) continue;
    if (v->pointCloudMode) {
      v->acquireGeometry(nullptr, 0, 0.0f, 0.0f);
      const KUtils::Box box = file.getVoxelBBox(i);
      KUtils::PointCloudRayPacket packet{};
      packet.count = 16;
      for (int r = 0; r < 16; ++r) {
        KUtils::SphereTreeRay &ray = packet.rays[r];
        ray.origin[0] = box.pmin.x - 1.0, ray.origin[1] = box.pmin.y - 1.0, ray.origin[2] = box.pmin.z - 1.0;
        ray.direction[0] = 1.0f, ray.direction[1] = float(r) / 8.0f, ray.direction[2] = float(r % 5) / 4.0f;
        ray.tmax = 1e30f;
        ray.index = -1;
      }
      KUtils::PointCloudRay single{};
      single.ray = packet.rays[3];
      v->intersectRay(&single, i);
      KUtils::PointCloudHits hits{};
      const uint64_t all = ~uint64_t(0);
      v->intersectRays(&packet, &hits, &all);
      v->releaseGeometry();
    }
    file.releaseVoxel(v, nullptr);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();

  KUtils::DefMeshFile file;
  if (!file.init(name, nullptr)) return 0;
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
      if (!v) continue;
      if (flags & KUtils::VOXEL_MESH)
        splitAll<KUtils::VoxelSubdivider>(v, 3, size % 3 ? 0.25f : 0.0f);
      else if (flags & KUtils::VOXEL_HAIR)
        splitAll<KUtils::HairVoxelSubdivider>(v, 3);
      else if (flags & KUtils::VOXEL_PARTICLES)
        splitAll<KUtils::ParticleVoxelSubdivider>(v, 3);
      source->releaseVoxel(v, nullptr);
    }
  }
  shootFarVoxels(name, size % 5 ? 1e30f : 1e-3f);
  return 0;
}
