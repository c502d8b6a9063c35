// The helper through which the Python tests shoot rays at sphere trees and at voxels
// loaded as point-cloud levels, so that numpy can check the answers.
//
//   meshfile_sphere_probe tree IN OUT [threads]
//     IN: int32 system count; per system int32 kind, int32 base index, int32 count and
//     count x 7 float32 (centre, radius, normal); int32 ray count; per ray 3 float64
//     origin, 3 float32 direction, float32 tmin, float32 tmax, int32 own index.
//     OUT per ray: int32 hit, float32 t, int32 primitive, int32 element, int64 user value
//     (the system's index), 3 float32 normal.
//   meshfile_sphere_probe voxel FILE.klmesh INDEX DETAIL RAYS OUT
//     Loads voxel INDEX of the first frame with that detail value. RAYS as the ray part of
//     IN above. OUT: int32 point-cloud mode, int32 chosen level, int32 disk count, then
//     per ray int32 hit, float32 t, int32 disk, float32 angle, distance, side, once from
//     intersectRay and once from intersectRays (packets of 64, every ray active).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/point_cloud_tree.h"
#include "meshfile/sphere_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"
#include "utils/thread_manager.h"
#include "utils/process_start.h"

using namespace KUtils;

namespace {

struct Input {
  FILE *f;
  template <typename T> T get() {
    T v{};
    if (fread(&v, sizeof(T), 1, f) != 1) {
      fprintf(stderr, "short input\n");
      exit(2);
    }
    return v;
  }
};

std::vector<SphereTreeRay> readRays(Input &in) {
  const int n = in.get<int32_t>();
  std::vector<SphereTreeRay> rays(size_t(n > 0 ? n : 0));
  for (SphereTreeRay &r : rays) {
    r = SphereTreeRay{};
    for (double &o : r.origin) o = in.get<double>();
    for (float &d : r.direction) d = in.get<float>();
    r.tmin = in.get<float>();
    r.tmax = in.get<float>();
    r.index = in.get<int32_t>();
  }
  return rays;
}

template <typename T> void put(FILE *f, T v) { fwrite(&v, sizeof(T), 1, f); }

int runTree(const char *inName, const char *outName, bool threaded) {
  FILE *f = fopen(inName, "rb");
  if (!f) return 2;
  Input in{f};
  const int systems = in.get<int32_t>();
  std::vector<std::unique_ptr<ParticleSample>> samples;
  SDSphereTree tree;
  for (int s = 0; s < systems; ++s) {
    auto sample = std::make_unique<ParticleSample>();
    sample->primitiveKind = in.get<int32_t>();
    const int base = in.get<int32_t>();
    const int n = in.get<int32_t>();
    sample->centres.allocate(n);
    sample->radii.allocate(n);
    sample->normals.allocate(n);
    for (int i = 0; i < n; ++i) {
      Vector c, nv;
      c.x = in.get<float>(), c.y = in.get<float>(), c.z = in.get<float>();
      const float r = in.get<float>();
      nv.x = in.get<float>(), nv.y = in.get<float>(), nv.z = in.get<float>();
      sample->centres.data[i] = c;
      sample->radii.data[i] = r;
      sample->normals.data[i] = nv;
    }
    tree.addSystem(s, base, sample.get());
    samples.push_back(std::move(sample));
  }
  std::vector<SphereTreeRay> rays = readRays(in);
  fclose(f);
  ThreadManager *manager = threaded ? newThreadManager() : nullptr;
  tree.buildTree(nullptr, manager);
  spheretest::shoot(tree, rays);
  FILE *out = fopen(outName, "wb");
  if (!out) return 2;
  for (const SphereTreeRay &r : rays) {
    put<int32_t>(out, r.hit);
    put<float>(out, r.hit ? r.t : 0.0f);
    put<int32_t>(out, r.hit ? r.primitive : -1);
    put<int32_t>(out, r.hit ? r.element : -1);
    put<int64_t>(out, r.hit ? r.userValue : -1);
    for (float n : r.normal) put<float>(out, r.hit ? n : 0.0f);
  }
  fclose(out);
  if (manager) deleteThreadManager(manager);
  return 0;
}

class FixedDetail : public DetailEstimator {
public:
  explicit FixedDetail(float v) : value(v) {}
  float getDetail(const Vector &) override { return value; }
  float value;
};

int runVoxel(const char *fileName, int index, float detail, const char *raysName, const char *outName) {
  DefMeshFile file;
  if (!file.init(fileName, nullptr)) {
    fprintf(stderr, "cannot open %s\n", fileName);
    return 2;
  }
  FixedDetail estimator(detail);
  file.setCurrentFrame(0.0f);
  file.setDetailEstimator(&estimator);
  MeshVoxel *voxel = file.getVoxel(index, nullptr);
  if (!voxel) {
    fprintf(stderr, "cannot load voxel %d\n", index);
    return 2;
  }
  FILE *f = fopen(raysName, "rb");
  if (!f) return 2;
  Input in{f};
  std::vector<SphereTreeRay> rays = readRays(in);
  fclose(f);
  FILE *out = fopen(outName, "wb");
  if (!out) return 2;
  put<int32_t>(out, voxel->pointCloudMode);
  put<int32_t>(out, voxel->chosenLevel);
  put<int32_t>(out, voxel->getNumPointCloudDisks());
  voxel->acquireGeometry(nullptr, 0, 0.0f, 0.0f);
  for (const SphereTreeRay &r : rays) {
    PointCloudRay single{};
    single.ray = r;
    const int hit = voxel->intersectRay(&single, 0);
    put<int32_t>(out, hit);
    put<float>(out, hit ? single.ray.t : 0.0f);
    put<int32_t>(out, hit ? single.disk : -1);
    put<float>(out, hit ? single.angle : 0.0f);
    put<float>(out, hit ? single.distance : 0.0f);
    put<float>(out, hit ? single.side : 0.0f);
  }
  for (size_t first = 0; first < rays.size(); first += SDSphereTree::kMaxPacket) {
    PointCloudRayPacket packet{};
    packet.count = int(std::min<size_t>(SDSphereTree::kMaxPacket, rays.size() - first));
    for (int i = 0; i < packet.count; ++i) packet.rays[i] = rays[first + size_t(i)];
    PointCloudHits hits{};
    const uint64_t all = ~uint64_t(0);
    voxel->intersectRays(&packet, &hits, &all);
    for (int i = 0; i < packet.count; ++i) {
      const bool hit = packet.rays[i].hit != 0;
      put<int32_t>(out, hit);
      put<float>(out, hit ? packet.rays[i].t : 0.0f);
      put<int32_t>(out, hit ? hits.disk[i] : -1);
      put<float>(out, hit ? hits.angle[i] : 0.0f);
      put<float>(out, hit ? hits.distance[i] : 0.0f);
      put<float>(out, hit ? hits.side[i] : 0.0f);
    }
  }
  fclose(out);
  voxel->releaseGeometry();
  file.releaseVoxel(voxel, nullptr);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  if (argc >= 4 && !strcmp(argv[1], "tree")) return runTree(argv[2], argv[3], argc > 4 && !strcmp(argv[4], "threads"));
  if (argc == 7 && !strcmp(argv[1], "voxel"))
    return runVoxel(argv[2], atoi(argv[3]), float(atof(argv[4])), argv[5], argv[6]);
  fprintf(stderr, "usage: meshfile_sphere_probe tree IN OUT [threads] | voxel FILE INDEX DETAIL RAYS OUT\n");
  return 2;
}
