// Sphere trees against Embree on the same disks and rays: the finest point-cloud level of
// a wavy grid of two million triangles in 64 pieces (about a million disks), a tree built on one
// thread and on the thread manager's threads, and a million random rays shot in packets
// of 64 on one thread and on as many threads as the default count. Embree builds its
// oriented-disc scene with one thread and with its own thread pool, and shoots the same
// rays one by one (rtcIntersect1) on the same threads. Prints times, rays per second and
// the ratios (ours / Embree's time); the goal is within 5x for the build and the rays.
// Worker count: KELO_NUM_THREADS.

#include <embree3/rtcore.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "meshfile/point_cloud_levels.h"
#include "meshfile/sphere_tree.h"
#include "utils/thread_manager.h"

using namespace KUtils;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Disk {
  Vector normal, position;
  float radius;
  int32_t face;
};

// Tile (tx, ty) of an 8 x 8 split of [0, 100]^2: n x n quads, two triangles each, a
// gentle wave in z. The converter cuts a large mesh into such pieces before it builds
// their point-cloud levels.
void wavyTile(MeshVoxel &v, int tx, int ty, int n) {
  MeshChannel *c = v.addChannel();
  c->init(12, uint32_t((n + 1) * (n + 1)), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, true);
  float *p = static_cast<float *>(c->data);
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      const float fx = 12.5f * (float(tx) + float(x) / float(n)), fy = 12.5f * (float(ty) + float(y) / float(n));
      *p++ = fx;
      *p++ = fy;
      *p++ = 3.0f * std::sin(fx * 0.2f) * std::cos(fy * 0.15f);
    }
  c = v.addChannel();
  c->init(12, uint32_t(2 * n * n), CH_FACES, 0, CHANNEL_INDEX, true);
  int32_t *f = static_cast<int32_t *>(c->data);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x;
      *f++ = a, *f++ = a + 1, *f++ = a + n + 2;
      *f++ = a, *f++ = a + n + 2, *f++ = a + n + 1;
    }
}

std::vector<SphereTreeRay> randomRays(int n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 100.0f), h(10.0f, 60.0f);
  std::vector<SphereTreeRay> rays(static_cast<size_t>(n));
  for (SphereTreeRay &r : rays) {
    r = SphereTreeRay{};
    const float ox = u(rng), oy = u(rng), tx = u(rng), ty = u(rng);
    r.origin[0] = ox, r.origin[1] = oy, r.origin[2] = h(rng);
    float d[3] = {tx - ox, ty - oy, -float(r.origin[2])};
    const float l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int a = 0; a < 3; ++a) r.direction[a] = d[a] / l;
    r.tmax = 1e30f;
    r.index = -1;
  }
  return rays;
}

template <typename F> void onThreads(int threads, size_t count, F work) {
  std::vector<std::thread> pool;
  const size_t step = (count + size_t(threads) - 1) / size_t(threads);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] { work(std::min(count, size_t(t) * step), std::min(count, size_t(t + 1) * step)); });
  for (std::thread &th : pool) th.join();
}

void shootOurs(const SDSphereTree &tree, std::vector<SphereTreeRay> &rays, size_t from, size_t to) {
  int active[SDSphereTree::kMaxPacket];
  for (int i = 0; i < SDSphereTree::kMaxPacket; ++i) active[i] = i;
  for (size_t first = from; first < to; first += SDSphereTree::kMaxPacket)
    tree.intersectPacket(&rays[first], active, int(std::min<size_t>(SDSphereTree::kMaxPacket, to - first)), 0);
}

size_t shootEmbree(RTCScene scene, const std::vector<SphereTreeRay> &rays, size_t from, size_t to) {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  size_t hits = 0;
  for (size_t i = from; i < to; ++i) {
    const SphereTreeRay &r = rays[i];
    RTCRayHit rh{};
    rh.ray.org_x = float(r.origin[0]), rh.ray.org_y = float(r.origin[1]), rh.ray.org_z = float(r.origin[2]);
    rh.ray.dir_x = r.direction[0], rh.ray.dir_y = r.direction[1], rh.ray.dir_z = r.direction[2];
    rh.ray.tnear = 0.0f;
    rh.ray.tfar = r.tmax;
    rh.ray.mask = ~0u;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &context, &rh);
    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
  }
  return hits;
}

RTCScene embreeScene(RTCDevice device, const std::vector<Disk> &disks) {
  RTCScene scene = rtcNewScene(device);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_ORIENTED_DISC_POINT);
  float *v =
      static_cast<float *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT4, 16, disks.size()));
  float *n =
      static_cast<float *>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_NORMAL, 0, RTC_FORMAT_FLOAT3, 12, disks.size()));
  for (size_t i = 0; i < disks.size(); ++i) {
    v[4 * i] = disks[i].position.x, v[4 * i + 1] = disks[i].position.y, v[4 * i + 2] = disks[i].position.z;
    v[4 * i + 3] = disks[i].radius;
    n[3 * i] = disks[i].normal.x, n[3 * i + 1] = disks[i].normal.y, n[3 * i + 2] = disks[i].normal.z;
  }
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  rtcReleaseGeometry(g);
  rtcCommitScene(scene);
  return scene;
}

} // namespace

int main() {
  const int workers = getDefaultNumThreads();
  printf("workers: %d (KELO_NUM_THREADS)\n", workers);

  // The finest level of every tile's point cloud, together one level of the whole mesh.
  std::vector<Disk> disks;
  int triangles = 0;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < 64; ++t) {
    MeshVoxel tile;
    wavyTile(tile, t % 8, t / 8, 125);
    triangles += tile.getNumFaces();
    tile.buildPointCloud(0.05f);
    const MeshChannel *c = tile.getChannel(CH_POINT_CLOUD_DISKS);
    disks.insert(disks.end(), static_cast<const Disk *>(c->data), static_cast<const Disk *>(c->data) + c->numElements);
  }
  const double levelsTime = seconds(start);
  printf("point-cloud levels of %d triangles in 64 pieces: %.2f s; level 0: %zu disks of radius %g\n", triangles,
         levelsTime, disks.size(), double(disks[0].radius));

  ParticleSample system;
  system.primitiveKind = SPHERE_KIND_DISK;
  const int n = int(disks.size());
  system.centres.allocate(n);
  system.radii.allocate(n);
  system.normals.allocate(n);
  for (int i = 0; i < n; ++i) {
    system.centres.data[i] = disks[size_t(i)].position;
    system.radii.data[i] = disks[size_t(i)].radius;
    system.normals.data[i] = disks[size_t(i)].normal;
  }
  std::vector<SphereTreeRay> rays = randomRays(1000000);

  SDSphereTree single, threaded;
  single.addSystem(0, -1, &system);
  threaded.addSystem(0, -1, &system);
  start = std::chrono::steady_clock::now();
  single.buildTree(nullptr, nullptr);
  const double oursBuild1 = seconds(start);
  ThreadManager *manager = newThreadManager();
  start = std::chrono::steady_clock::now();
  threaded.buildTree(nullptr, manager);
  const double oursBuildN = seconds(start);

  std::vector<SphereTreeRay> ours1 = rays, oursN = rays;
  start = std::chrono::steady_clock::now();
  shootOurs(single, ours1, 0, ours1.size());
  const double oursRays1 = seconds(start);
  start = std::chrono::steady_clock::now();
  onThreads(workers, oursN.size(), [&](size_t a, size_t b) { shootOurs(threaded, oursN, a, b); });
  const double oursRaysN = seconds(start);
  size_t oursHits = 0;
  for (const SphereTreeRay &r : ours1) oursHits += r.hit != 0;

  RTCDevice device1 = rtcNewDevice("threads=1");
  start = std::chrono::steady_clock::now();
  RTCScene scene1 = embreeScene(device1, disks);
  const double embreeBuild1 = seconds(start);
  char config[64];
  snprintf(config, sizeof(config), "threads=%d", workers);
  RTCDevice deviceN = rtcNewDevice(config);
  start = std::chrono::steady_clock::now();
  RTCScene sceneN = embreeScene(deviceN, disks);
  const double embreeBuildN = seconds(start);
  start = std::chrono::steady_clock::now();
  const size_t embreeHits = shootEmbree(scene1, rays, 0, rays.size());
  const double embreeRays1 = seconds(start);
  start = std::chrono::steady_clock::now();
  onThreads(workers, rays.size(), [&](size_t a, size_t b) { shootEmbree(sceneN, rays, a, b); });
  const double embreeRaysN = seconds(start);

  printf("memory: sphere tree %.1f MB\n", double(single.getMemUsage()) / 1048576.0);
  printf("hits: ours %zu, Embree %zu of %zu rays\n", oursHits, embreeHits, rays.size());
  printf("%-22s %10s %10s %8s\n", "", "ours", "Embree", "ratio");
  printf("%-22s %9.3fs %9.3fs %8.2f\n", "build, 1 thread", oursBuild1, embreeBuild1, oursBuild1 / embreeBuild1);
  printf("%-22s %9.3fs %9.3fs %8.2f\n", "build, threads", oursBuildN, embreeBuildN, oursBuildN / embreeBuildN);
  printf("%-22s %8.2fM/s %8.2fM/s %8.2f\n", "rays, 1 thread", 1e-6 * double(rays.size()) / oursRays1,
         1e-6 * double(rays.size()) / embreeRays1, oursRays1 / embreeRays1);
  printf("%-22s %8.2fM/s %8.2fM/s %8.2f\n", "rays, threads", 1e-6 * double(rays.size()) / oursRaysN,
         1e-6 * double(rays.size()) / embreeRaysN, oursRaysN / embreeRaysN);

  rtcReleaseScene(scene1);
  rtcReleaseScene(sceneN);
  rtcReleaseDevice(device1);
  rtcReleaseDevice(deviceN);
  deleteThreadManager(manager);
  return 0;
}
