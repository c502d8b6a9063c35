// A voxel with point-cloud levels, written and read back far away: the level chosen by
// the detail value, the sphere tree over its disks held while its geometry is acquired,
// and the rays it answers (nearest disk, polar coordinates on it, primitive identifier).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "meshfile/point_cloud_levels.h"
#include "meshfile/point_cloud_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"
#include "utils/mem_stream.h"

using namespace KUtils;
using namespace spheretest;

namespace {

// A unit sphere of 32 x 16 quads, as triangles.
void unitSphere(MeshVoxel &v) {
  const int nu = 32, nv = 16;
  std::vector<float> p;
  for (int j = 0; j <= nv; ++j)
    for (int i = 0; i < nu; ++i) {
      const double th = M_PI * j / nv, ph = 2.0 * M_PI * i / nu;
      p.insert(p.end(), {float(std::sin(th) * std::cos(ph)), float(std::cos(th)), float(std::sin(th) * std::sin(ph))});
    }
  std::vector<int32_t> t;
  for (int j = 0; j < nv; ++j)
    for (int i = 0; i < nu; ++i) {
      const int a = j * nu + i, b = j * nu + (i + 1) % nu, c = a + nu, d = b + nu;
      t.insert(t.end(), {a, c, b, b, c, d});
    }
  MeshChannel *c = v.addChannel();
  c->init(12, uint32_t(p.size() / 3), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, true);
  memcpy(c->data, p.data(), p.size() * 4);
  c = v.addChannel();
  c->init(12, uint32_t(t.size() / 3), CH_FACES, 0, CHANNEL_INDEX, true);
  memcpy(c->data, t.data(), t.size() * 4);
}

void reload(MeshVoxel &written, MeshVoxel &read, float detail) {
  PMemStream stream(1 << 22);
  ASSERT_EQ(written.writeToStream(&stream), 1);
  stream.seek(0);
  read.detailValue = detail;
  ASSERT_EQ(read.readFromStream(&stream, 0.0f), 1);
}

struct Disk {
  Vector normal, position;
  float radius;
  int32_t face;
};

// The angle of d around n from the reference direction a, as a signed angle in the
// disk's plane (written apart from the voxel's own formula).
double referenceAngle(const Vector &n, const double d[3], double &side) {
  double a[3] = {-n.z, 0.0, n.x};
  side = 1.0;
  if (std::hypot(n.x, n.z) < 1e-10) {
    a[0] = 1.0, a[2] = 0.0;
    side = -1.0;
  }
  const double cross[3] = {a[1] * d[2] - a[2] * d[1], a[2] * d[0] - a[0] * d[2], a[0] * d[1] - a[1] * d[0]};
  return std::atan2(cross[0] * n.x + cross[1] * n.y + cross[2] * n.z, a[0] * d[0] + a[1] * d[1] + a[2] * d[2]);
}

} // namespace

TEST(PointCloudQueries, LevelChosenByDetailAnswersRaysWithPolarCoordinates) {
  MeshVoxel source;
  unitSphere(source);
  source.buildPointCloud(0.05f);
  const int levels = source.getPointCloudLevelCount();
  ASSERT_GE(levels, 4);
  const PointCloudLevel *table = static_cast<const PointCloudLevel *>(source.getChannel(CH_POINT_CLOUD_LEVELS)->data);

  // The detail value picks the first level whose smallest disk area exceeds it; below a
  // quarter of level 0's the mesh itself is loaded.
  {
    MeshVoxel near;
    reload(source, near, 0.2f * table[0].smallestArea);
    EXPECT_FALSE(near.pointCloudMode);
    EXPECT_EQ(near.acquireGeometry(nullptr, 0, 0.0f, 0.0f), 0) << "no voxel context";
    EXPECT_EQ(near.intersectRay(nullptr), 0);
  }
  for (int want = 0; want < levels; ++want) {
    MeshVoxel far;
    const float detail =
        want == 0 ? 0.5f * table[0].smallestArea : 0.5f * (table[want - 1].smallestArea + table[want].smallestArea);
    reload(source, far, detail);
    ASSERT_TRUE(far.pointCloudMode);
    EXPECT_EQ(far.chosenLevel, want);
    EXPECT_EQ(far.getNumPointCloudDisks(), source.getPointCloudLevelSize(want));
    EXPECT_EQ(far.getVertices(), nullptr);
  }

  MeshVoxel far;
  reload(source, far, 0.5f * (table[1].smallestArea + table[2].smallestArea));
  ASSERT_EQ(far.chosenLevel, 2);
  far.userValue = 77;
  const int n = far.getNumPointCloudDisks();
  const Disk *disks = static_cast<const Disk *>(far.getPointCloudDisks());
  ASSERT_GT(n, 50);

  // The same disks as a scene for the brute force.
  Scene scene;
  auto sys = std::make_unique<ParticleSample>();
  sys->primitiveKind = SPHERE_KIND_DISK;
  sys->centres.allocate(n);
  sys->radii.allocate(n);
  sys->normals.allocate(n);
  for (int i = 0; i < n; ++i) {
    sys->centres.data[i] = disks[i].position;
    sys->radii.data[i] = disks[i].radius;
    sys->normals.data[i] = disks[i].normal;
  }
  scene.systems.push_back(std::move(sys));
  scene.baseIndices = {-1};

  EXPECT_EQ(far.intersectRay(nullptr), 0);
  const int64_t before = far.getMemUsage();
  const int64_t bytes = far.acquireGeometry(nullptr, 0, 0.0f, 0.0f);
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(far.getMemUsage(), before + bytes);
  EXPECT_EQ(far.acquireGeometry(nullptr, 0, 0.0f, 0.0f), 0) << "the second user shares the tree";

  std::mt19937 rng(17);
  std::vector<SphereTreeRay> rays = randomRays(256, rng, 1.0f);
  int hits = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    PointCloudRay r{};
    r.ray = rays[i];
    const int answered = far.intersectRay(&r, 5);
    ASSERT_EQ(answered != 0, r.ray.hit != 0);
    SphereTreeRay probe = rays[i];
    const double length =
        std::sqrt(double(probe.direction[0]) * probe.direction[0] + double(probe.direction[1]) * probe.direction[1] +
                  double(probe.direction[2]) * probe.direction[2]);
    probe.tmin = float(disks[0].radius / length);
    const Hit expected = bruteForce(scene, probe, true);
    if (expected.element < 0) {
      EXPECT_EQ(r.ray.hit, 0) << i;
      continue;
    }
    ++hits;
    ASSERT_NE(r.ray.hit, 0) << i;
    EXPECT_NEAR(r.ray.t, expected.t, 1e-4) << i;
    if (r.disk != expected.element) continue; // a tie between overlapping disks
    EXPECT_EQ(r.ray.userValue, 77);
    const Disk &d = disks[r.disk];
    double p[3];
    for (int a = 0; a < 3; ++a) p[a] = rays[i].origin[a] + expected.t * rays[i].direction[a] - d.position[a];
    double side = 0.0;
    const double angle = referenceAngle(d.normal, p, side);
    EXPECT_NEAR(r.distance, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1e-4) << i;
    EXPECT_LE(r.distance, d.radius * 1.0001f);
    EXPECT_NEAR(r.angle, angle, 1e-3) << i;
    EXPECT_EQ(r.side, side);
    EXPECT_EQ(r.primitiveId, reinterpret_cast<uint64_t>(&disks[r.disk]) ^ (uint64_t(5) << 16));
  }
  EXPECT_GT(hits, 60);

  // The packet form: every other ray active; the hit record gets the same answers.
  PointCloudRayPacket packet{};
  packet.count = 64;
  for (int i = 0; i < 64; ++i) packet.rays[i] = rays[size_t(i)];
  PointCloudHits details{};
  for (int i = 0; i < 64; ++i) details.disk[i] = -1;
  const uint64_t mask = 0x5555555555555555ull;
  far.intersectRays(&packet, &details, &mask);
  for (int i = 0; i < 64; ++i) {
    PointCloudRay single{};
    single.ray = rays[size_t(i)];
    far.intersectRay(&single, 0);
    if (i % 2) {
      EXPECT_EQ(packet.rays[i].hit, 0) << "inactive ray " << i;
      EXPECT_EQ(details.disk[i], -1);
      continue;
    }
    ASSERT_EQ(packet.rays[i].hit, single.ray.hit) << i;
    if (!single.ray.hit) continue;
    EXPECT_EQ(packet.rays[i].t, single.ray.t);
    EXPECT_EQ(details.disk[i], single.disk);
    EXPECT_EQ(details.angle[i], single.angle);
    EXPECT_EQ(details.distance[i], single.distance);
    EXPECT_EQ(details.side[i], single.side);
  }
  PointCloudHits none{};
  none.noDetails = 1;
  none.disk[0] = -5;
  for (int i = 0; i < 64; ++i) packet.rays[i] = rays[size_t(i)];
  far.intersectRays(&packet, &none, &mask);
  EXPECT_EQ(none.disk[0], -5) << "no details asked";

  // The last release frees the tree and reports its bytes.
  EXPECT_EQ(far.releaseGeometry(), 0);
  EXPECT_EQ(far.releaseGeometry(), bytes);
  EXPECT_EQ(far.getMemUsage(), before);
  PointCloudRay after{};
  after.ray = rays[0];
  EXPECT_EQ(far.intersectRay(&after, 0), 0);
}

// A ray leaving a disk does not hit the disks around its origin: the search starts one
// disk radius away. The centre of a disk has distance 0 and angle 0; a normal along y
// uses the x axis as the reference direction with side -1.
TEST(PointCloudQueries, RaysLeavingADiskAndPolarSpecialCases) {
  float angle = 1.0f, distance = 1.0f, side = 0.0f;
  const double centre[3] = {1.0, 2.0, 3.0};
  diskPolarCoordinates(Vector(1, 2, 3), Vector(0, 0, 1), centre, angle, distance, side);
  EXPECT_EQ(angle, 0.0f);
  EXPECT_EQ(distance, 0.0f);
  EXPECT_EQ(side, 1.0f);
  const double onZ[3] = {1.0, 2.0, 5.0};
  diskPolarCoordinates(Vector(1, 2, 3), Vector(0, 1, 0), onZ, angle, distance, side);
  EXPECT_EQ(side, -1.0f);
  EXPECT_NEAR(distance, 2.0f, 1e-6f);
  EXPECT_NEAR(angle, -M_PI / 2, 1e-6) << "x towards z turns negatively around +y";
  // For a normal along +z the reference direction is -x: -x lies at angle 0, +x at pi.
  const double minusX[3] = {0.0, 2.0, 3.0}, plusX[3] = {2.0, 2.0, 3.0};
  diskPolarCoordinates(Vector(1, 2, 3), Vector(0, 0, 1), minusX, angle, distance, side);
  EXPECT_EQ(side, 1.0f);
  EXPECT_NEAR(angle, 0.0, 1e-6);
  diskPolarCoordinates(Vector(1, 2, 3), Vector(0, 0, 1), plusX, angle, distance, side);
  EXPECT_NEAR(std::fabs(angle), M_PI, 1e-6);

  // A flat row of overlapping disks (radius 1, spacing 0.5) facing +z and one far disk.
  MeshVoxel v;
  std::vector<Disk> disks;
  for (int i = 0; i < 8; ++i) disks.push_back(Disk{Vector(0, 0, 1), Vector(0.5f * float(i), 0, 0), 1.0f, i});
  disks.push_back(Disk{Vector(0, 0, -1), Vector(0, 0, 10), 1.0f, 8});
  MeshChannel *c = v.addChannel();
  c->init(32, uint32_t(disks.size()), CH_POINT_CLOUD_DISKS, 0, CHANNEL_POINT_CLOUD, true);
  memcpy(c->data, disks.data(), disks.size() * 32);
  const float levels[7] = {1.0f, 0, 0, 0, 1, 1, 1};
  c = v.addChannel();
  c->init(28, 1, CH_POINT_CLOUD_LEVELS, 0, CHANNEL_LEVEL_TABLE, true);
  memcpy(c->data, levels, 28);
  MeshVoxel far;
  reload(v, far, 0.0f);
  ASSERT_TRUE(far.pointCloudMode);
  ASSERT_GT(far.acquireGeometry(nullptr, 0, 0, 0), 0);
  // From a point on the row, upwards and slanted: the near limit (radius / |d|) skips
  // the neighbours, the far disk is hit.
  PointCloudRay r{};
  const double o[3] = {1.0, 0.0, 0.0};
  const float d[3] = {0.0f, 0.0f, 2.0f};
  r.ray = makeRay(o, d, 2);
  ASSERT_EQ(far.intersectRay(&r, 0), 1);
  EXPECT_EQ(r.disk, 8);
  EXPECT_NEAR(r.ray.t, 5.0f, 1e-6f);
  EXPECT_NEAR(r.distance, 1.0f, 1e-6f);
  const float slanted[3] = {1.0f, 0.0f, -0.01f};
  r = PointCloudRay{};
  r.ray = makeRay(o, slanted, 2);
  EXPECT_EQ(far.intersectRay(&r, 0), 0) << "the row's disks lie within one radius of the origin";
  far.releaseGeometry();
}
