#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "meshfile/sphere_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"
#include "utils/tests/recording_progress.h"

using namespace KUtils;
using namespace spheretest;

namespace {

// Every leaf's references, visited depth first.
void collectLeaves(const SDSphereTreeNode *node, std::vector<const SDSphereTreeNode *> &leaves) {
  if (node->isLeaf()) {
    leaves.push_back(node);
    return;
  }
  collectLeaves(&node->children()[0], leaves);
  collectLeaves(&node->children()[1], leaves);
}

void expectSameHits(const Scene &scene, const std::vector<SphereTreeRay> &rays, bool single, int indexBase) {
  int hits = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    SphereTreeRay probe = rays[i];
    probe.index = rays[i].index < 0 ? -1 : rays[i].index - indexBase;
    const Hit expected = bruteForce(scene, probe, single);
    const SphereTreeRay &got = rays[i];
    if (expected.element < 0) {
      EXPECT_EQ(got.hit, 0) << "ray " << i << " hit element " << got.element << " at " << got.t;
      continue;
    }
    ++hits;
    ASSERT_NE(got.hit, 0) << "ray " << i << " missed element " << expected.element << " at " << expected.t;
    EXPECT_NEAR(got.t, expected.t, 1e-4 * std::max(1.0, expected.t)) << "ray " << i;
    if (got.element != expected.element || got.userValue != 100 + expected.system) {
      // Only a tie may pick another primitive.
      EXPECT_NEAR(got.t, expected.t, 1e-5 * std::max(1.0, expected.t)) << "ray " << i;
    }
    const ParticleSample &sys = *scene.systems[size_t(expected.system)];
    if (got.element == expected.element && got.userValue == 100 + expected.system) {
      EXPECT_EQ(got.hit, sys.primitiveKind == SPHERE_KIND_POINT ? 2 : 1);
      EXPECT_EQ(got.primitive, expected.element + (single ? indexBase : scene.baseIndices[size_t(expected.system)]));
    }
  }
  EXPECT_GT(hits, int(rays.size()) / 10) << "the scene should be hit by many rays";
}

} // namespace

// Spheres, points facing the ray and disks, one system each and all three together:
// the nearest hit of every ray equals the brute-force one.
TEST(SphereTree, RandomRaysAgreeWithBruteForce) {
  for (const KindMix &c : kindMixes()) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    Scene scene;
    SDSphereTree tree;
    ASSERT_TRUE(addRandomSystems(scene, tree, c.kinds, 3000, rng, 10.0f, 0.02f, 0.4f, 100, true));
    tree.buildTree(nullptr, nullptr);
    EXPECT_EQ(tree.getNumReferences(), 3000 * int(c.kinds.size()));
    std::vector<SphereTreeRay> rays = randomRays(3000, rng, 10.0f);
    shoot(tree, rays);
    expectSameHits(scene, rays, c.kinds.size() == 1, 0);
  }
}

// Large disks that all overlap, among small ones: nearly every split cuts every large disk,
// so copies are bounded by the tree's budget rather than by the depth; the rays still
// find what brute force finds.
TEST(SphereTree, OverlappingLargeDisksAreCopiedABoundedNumberOfTimes) {
  std::mt19937 rng(11);
  Scene scene;
  SDSphereTree tree;
  scene.systems.push_back(makeSystem(SPHERE_KIND_DISK, 600, rng, 1.0f, 3.0f, 6.0f));
  scene.systems.push_back(makeSystem(SPHERE_KIND_DISK, 600, rng, 1.0f, 0.001f, 0.01f));
  scene.baseIndices = {0, 600};
  ASSERT_EQ(tree.addSystem(100, 0, scene.systems[0].get()), 1);
  ASSERT_EQ(tree.addSystem(101, 600, scene.systems[1].get()), 1);
  tree.buildTree(nullptr, nullptr);
  EXPECT_LE(tree.getNumLeafReferences(), (1 + SDSphereTree::kCopiesPerItem) * tree.getNumReferences());
  std::vector<SphereTreeRay> rays = randomRays(2000, rng, 2.0f);
  shoot(tree, rays);
  expectSameHits(scene, rays, false, 0);
}

// Rays that start on a primitive (own index, with a caller's index base) and rays
// limited by their interval or by an earlier hit.
TEST(SphereTree, OwnPrimitivesIntervalsAndEarlierHits) {
  std::mt19937 rng(11);
  Scene scene;
  scene.systems.push_back(makeSystem(SPHERE_KIND_SPHERE, 500, rng, 5.0f, 0.1f, 0.5f));
  scene.systems.push_back(makeSystem(SPHERE_KIND_DISK, 500, rng, 5.0f, 0.1f, 0.5f));
  scene.baseIndices = {0, 500};
  SDSphereTree tree;
  tree.addSystem(100, 0, scene.systems[0].get());
  tree.addSystem(101, 500, scene.systems[1].get());
  tree.buildTree(nullptr, nullptr);

  const int indexBase = 1000;
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<SphereTreeRay> rays;
  for (int i = 0; i < 1000; ++i) {
    const int system = i % 2;
    const int e = (i / 2) % 500;
    const ParticleSample &s = *scene.systems[size_t(system)];
    const Vector c = s.centres.data[e];
    const float r = s.radii.data[e];
    float d[3] = {unit(rng), unit(rng), unit(rng)};
    double o[3];
    if (system == 0) {
      // A point on the sphere's surface.
      float u[3] = {unit(rng), unit(rng), unit(rng)};
      const float l = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
      for (int a = 0; a < 3; ++a) o[a] = c[a] + r * u[a] / l;
    } else {
      for (int a = 0; a < 3; ++a) o[a] = c[a];
    }
    SphereTreeRay ray = makeRay(o, d, e + scene.baseIndices[size_t(system)] + indexBase);
    if (i % 5 == 0) ray.tmax = 2.0f;
    if (i % 7 == 0) {
      ray.hit = 1;
      ray.t = 1.5f;
      ray.element = -7;
    }
    rays.push_back(ray);
  }
  std::vector<SphereTreeRay> shot = rays;
  shoot(tree, shot, indexBase);
  for (size_t i = 0; i < rays.size(); ++i) {
    SphereTreeRay probe = rays[i];
    probe.index -= indexBase;
    if (probe.hit) probe.tmax = std::min(probe.tmax, probe.t);
    const Hit expected = bruteForce(scene, probe, false);
    if (expected.element < 0) {
      if (rays[i].hit)
        EXPECT_EQ(shot[i].element, -7) << "an earlier hit stays when nothing is nearer";
      else
        EXPECT_EQ(shot[i].hit, 0) << i;
      continue;
    }
    ASSERT_NE(shot[i].hit, 0) << i;
    EXPECT_NEAR(shot[i].t, expected.t, 1e-4 * std::max(1.0, expected.t)) << i;
  }
}

TEST(SphereTree, OwnSphereAndOwnDisk) {
  ParticleSample spheres;
  spheres.primitiveKind = SPHERE_KIND_SPHERE;
  spheres.centres.allocate(1);
  spheres.radii.allocate(1);
  spheres.centres.data[0] = Vector(0, 0, 0);
  spheres.radii.data[0] = 1.0f;
  SDSphereTree tree;
  tree.addSystem(5, -1, &spheres);
  tree.buildTree(nullptr, nullptr);

  const double onSurface[3] = {-1.0, 0.0, 0.0};
  const float inwards[3] = {1.0f, 0.0f, 0.0f}, outwards[3] = {-1.0f, 0.0f, 0.0f};
  SphereTreeRay in = makeRay(onSurface, inwards, 0), out = makeRay(onSurface, outwards, 0);
  SphereTreeRay stranger = makeRay(onSurface, inwards, 3);
  const int active[1] = {0};
  ASSERT_EQ(tree.intersectPacket(&in, active, 1, 0), 1);
  EXPECT_NEAR(in.t, 2.0f, 1e-5f) << "the far side of its own sphere";
  EXPECT_NEAR(in.normal[0], 1.0f, 1e-5f);
  EXPECT_EQ(in.userValue, 5);
  EXPECT_EQ(tree.intersectPacket(&out, active, 1, 0), 0);
  // Not its own sphere: the near root lies at the origin (not inside the open interval),
  // so the far side is hit as well.
  ASSERT_EQ(tree.intersectPacket(&stranger, active, 1, 0), 1);
  EXPECT_NEAR(stranger.t, 2.0f, 1e-5f);

  // Two disks facing each other; a ray leaving the first never hits it, and a ray in
  // the plane of the second misses it.
  ParticleSample disks;
  disks.primitiveKind = SPHERE_KIND_DISK;
  disks.centres.allocate(2);
  disks.radii.allocate(2);
  disks.normals.allocate(2);
  disks.centres.data[0] = Vector(0, 0, 0);
  disks.centres.data[1] = Vector(0, 0, 3);
  disks.radii.data[0] = disks.radii.data[1] = 1.0f;
  disks.normals.data[0] = Vector(0, 0, 1);
  disks.normals.data[1] = Vector(0, 0, -1);
  SDSphereTree diskTree;
  diskTree.addSystem(9, -1, &disks);
  diskTree.buildTree(nullptr, nullptr);
  const double centre[3] = {0.0, 0.0, 0.0};
  const float up[3] = {0.0f, 0.0f, 1.0f};
  SphereTreeRay leaving = makeRay(centre, up, 0);
  ASSERT_EQ(diskTree.intersectPacket(&leaving, active, 1, 0), 1);
  EXPECT_EQ(leaving.element, 1);
  EXPECT_NEAR(leaving.t, 3.0f, 1e-6f);
  EXPECT_EQ(leaving.normal[2], -1.0f);
  const float down[3] = {0.0f, 0.0f, -1.0f};
  SphereTreeRay back = makeRay(centre, down, 0);
  EXPECT_EQ(diskTree.intersectPacket(&back, active, 1, 0), 0);
  const double beside[3] = {-5.0, 0.0, 3.0};
  const float edgeOn[3] = {1.0f, 0.0f, 0.0f};
  SphereTreeRay edge = makeRay(beside, edgeOn);
  EXPECT_EQ(diskTree.intersectPacket(&edge, active, 1, 0), 0) << "a disk seen edge-on is missed";
  const float almostEdgeOn[3] = {1.0f, 0.0f, 1e-7f};
  SphereTreeRay grazing = makeRay(beside, almostEdgeOn);
  EXPECT_EQ(diskTree.intersectPacket(&grazing, active, 1, 0), 0);
}

// Radius 0, negative, not a number or infinite, and centres that are not finite: never
// referenced, never hit, and they do not spoil the bounds.
TEST(SphereTree, UnusablePrimitivesAreNeverReferenced) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Vector centres[] = {{0, 0, 0},   {2, 0, 0},    {4, 0, 0},     {6, 0, 0},  {8, 0, 0},
                            {nan, 0, 0}, {10, inf, 0}, {12, 0, -inf}, {14, 0, 0}, {16, 0, 0}};
  const float radii[] = {0.5f, 0.0f, -1.0f, nan, inf, 0.5f, 0.5f, 0.5f, 1e-16f, 0.5f};
  ParticleSample s;
  s.primitiveKind = SPHERE_KIND_SPHERE;
  s.centres.allocate(10);
  s.radii.allocate(10);
  for (int i = 0; i < 10; ++i) {
    s.centres.data[i] = centres[i];
    s.radii.data[i] = radii[i];
  }
  SDSphereTree tree;
  tree.addSystem(0, -1, &s);
  tree.buildTree(nullptr, nullptr);
  ASSERT_EQ(tree.getNumReferences(), 2);
  EXPECT_EQ(tree.getReference(0).element, 0);
  EXPECT_EQ(tree.getReference(1).element, 9);
  EXPECT_LT(tree.getBounds().pmax.x, 16.6f);
  EXPECT_GT(tree.getBounds().pmin.x, -0.6f);
  EXPECT_TRUE(std::isfinite(tree.getBounds().pmax.y));
  const int active[1] = {0};
  const double xs[] = {0, 2, 4, 6, 8, 10, 10, 12, 14, 16};
  for (int i = 0; i < 10; ++i) {
    const double o[3] = {xs[i], 0.0, 5.0};
    const float d[3] = {0.0f, 0.0f, -1.0f};
    SphereTreeRay ray = makeRay(o, d);
    EXPECT_EQ(tree.intersectPacket(&ray, active, 1, 0), i == 0 || i == 9 ? 1 : 0) << i;
  }

  // Systems without centres or radii are refused; an empty tree finds nothing.
  ParticleSample empty;
  SDSphereTree none;
  EXPECT_EQ(none.addSystem(0, -1, nullptr), 0);
  EXPECT_EQ(none.addSystem(0, -1, &empty), 0);
  none.buildTree(nullptr, nullptr);
  EXPECT_EQ(none.getNumReferences(), 0);
  const double o[3] = {0, 0, 5};
  const float d[3] = {0, 0, -1};
  SphereTreeRay ray = makeRay(o, d);
  EXPECT_EQ(none.intersectPacket(&ray, active, 1, 0), 0);
}

// 1000 spheres of radius 1 on a line: the root splits (1000 > 1 + 2 x 1), the leaves
// hold every sphere, and the statistics lines are written at their levels.
TEST(SphereTree, SpheresOnALineSplitAndReportStatistics) {
  ParticleSample s;
  s.primitiveKind = SPHERE_KIND_SPHERE;
  s.centres.allocate(1000);
  s.radii.allocate(1000);
  for (int i = 0; i < 1000; ++i) {
    s.centres.data[i] = Vector(float(i) * 3.0f, 0.0f, 0.0f);
    s.radii.data[i] = 1.0f;
  }
  SDSphereTree tree;
  tree.addSystem(0, -1, &s);
  RecordingProgress progress;
  tree.buildTree(&progress, nullptr);
  ASSERT_FALSE(tree.getRoot()->isLeaf());
  EXPECT_EQ(tree.getRoot()->axis(), 0);
  std::vector<const SDSphereTreeNode *> leaves;
  collectLeaves(tree.getRoot(), leaves);
  std::vector<int> seen(1000, 0);
  int maxCount = 0;
  for (const SDSphereTreeNode *leaf : leaves) {
    for (int i = 0; i < leaf->count; ++i) ++seen[size_t(leaf->refs()[i])];
    maxCount = std::max(maxCount, leaf->count);
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[size_t(i)], 1) << "sphere " << i << " (the spheres do not overlap)";
  EXPECT_LE(maxCount, 1 + 2 * tree.getMaxLeafLevel());
  EXPECT_EQ(tree.lowerTolerance, 1.0f - 1.0f / 4096.0f);
  EXPECT_EQ(tree.upperTolerance, 1.0f + 1.0f / 4096.0f);

  // The bounds are pushed out by 2^(e-13): 2997 + 1 = 2998 = 0.73 x 2^12, so by 0.5;
  // -1 = -0.5 x 2^1, so by 2^-12.
  EXPECT_EQ(tree.getBounds().pmax.x, 2998.0f + 0.5f);
  EXPECT_EQ(tree.getBounds().pmin.x, -1.0f - 1.0f / 4096.0f);
  EXPECT_EQ(tree.getBounds().pmax.y, 1.0f + 1.0f / 4096.0f);

  const std::string stats = progress.textsAt(20000);
  char expected[512];
  std::snprintf(expected, sizeof(expected),
                "SDSphereTree statistics:\n|  Bounding box: (%f, %f, %f)-(%f, %f, %f)|  Memory usage: 0 MB|"
                "  Number of particle systems : 1|  Total number of spheres stored: 1000 (0 MB)|"
                "  Max tree depth: %i|  Average tree depth: %g|  Number of tree nodes: %i (0 MB)|"
                "  Number of leaf spheres: 1000 (0 MB)|  Number of tree leafs: %i|  Average spheres/leaf: %g",
                double(tree.getBounds().pmin.x), double(tree.getBounds().pmin.y), double(tree.getBounds().pmin.z),
                double(tree.getBounds().pmax.x), double(tree.getBounds().pmax.y), double(tree.getBounds().pmax.z),
                tree.getMaxLeafLevel(), 0.0, tree.getNumNodes(), tree.getNumLeaves(), 1000.0 / tree.getNumLeaves());
  // The average depth is compared apart (it is a sum over leaves).
  const size_t at = stats.find("  Average tree depth: ");
  ASSERT_NE(at, std::string::npos);
  const size_t end = stats.find('|', at);
  EXPECT_EQ(stats.substr(0, at) + "  Average tree depth: 0" + stats.substr(end), std::string(expected));
  EXPECT_EQ(tree.getNumNodes() % 2, 1) << "the root and pairs of children";
  EXPECT_EQ(progress.textsAt(30000), "Initializing sphere build data.\n");
  EXPECT_EQ(tree.getMemUsage(), (20000 * 12 + 32) + 8 * 1000 + (20000 * 4 + 32));

  // clear empties it, systems included.
  tree.clear();
  EXPECT_EQ(tree.getNumSystems(), 0);
  EXPECT_EQ(tree.getMemUsage(), 0);
}

// Leaf rules: a node smaller than three times the smallest radius, and items without
// extent along every axis, end as one leaf whatever their count.
TEST(SphereTree, SmallNodesAndPointLikeItemsBecomeLeaves) {
  ParticleSample tiny;
  tiny.primitiveKind = SPHERE_KIND_POINT;
  tiny.centres.allocate(100);
  tiny.radii.allocate(100);
  for (int i = 0; i < 100; ++i) {
    tiny.centres.data[i] = Vector(1.0f, 2.0f, 3.0f);
    tiny.radii.data[i] = 1e-8f;
  }
  SDSphereTree a;
  a.addSystem(0, -1, &tiny);
  a.buildTree(nullptr, nullptr);
  ASSERT_TRUE(a.getRoot()->isLeaf());
  EXPECT_EQ(a.getRoot()->count, 100);

  // 1000 unit spheres around one point: every split cuts nearly all of them, so leaves
  // of nearly all of them can only come from the size rule (the diagonal of the node's
  // box below 3 x the radius) or, deep down, from the leaf size that grows with the level.
  ParticleSample heap;
  heap.primitiveKind = SPHERE_KIND_SPHERE;
  heap.centres.allocate(1000);
  heap.radii.allocate(1000);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> jitter(-0.01f, 0.01f);
  for (int i = 0; i < 1000; ++i) {
    heap.centres.data[i] = Vector(jitter(rng), jitter(rng), jitter(rng));
    heap.radii.data[i] = 1.0f;
  }
  SDSphereTree b;
  b.addSystem(0, -1, &heap);
  b.buildTree(nullptr, nullptr);
  ASSERT_FALSE(b.getRoot()->isLeaf());
  struct Walk {
    int bigLeaves = 0, bySize = 0;
    void visit(const SDSphereTreeNode *node, Box box, int depth) {
      if (node->isLeaf()) {
        if (node->count >= 900) {
          ++bigLeaves;
          const Vector d = box.pmax - box.pmin;
          if (std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) < 3.0f)
            ++bySize;
          else // a count rule leaf: 1 + 2a(a - 29) >= 900 needs level a >= 40
            EXPECT_GE(depth, 40);
        }
        return;
      }
      Box below = box, above = box;
      below.pmax[node->axis()] = node->split;
      above.pmin[node->axis()] = node->split;
      visit(&node->children()[0], below, depth + 1);
      visit(&node->children()[1], above, depth + 1);
    }
  } walk;
  walk.visit(b.getRoot(), b.getBounds(), 1);
  EXPECT_GT(walk.bySize, 0);
  EXPECT_GT(walk.bigLeaves, 0);
}

// A progress callback that reports an abort at once: the build stops, the statistics
// are still printed, and queries find nothing.
TEST(SphereTree, AbortAtOnceStillPrintsStatistics) {
  std::mt19937 rng(5);
  auto s = makeSystem(SPHERE_KIND_SPHERE, 2000, rng, 10.0f, 0.1f, 0.2f);
  SDSphereTree tree;
  tree.addSystem(0, -1, s.get());
  RecordingProgress progress;
  progress.abortCode = 1;
  tree.buildTree(&progress, nullptr);
  const std::string stats = progress.textsAt(20000);
  EXPECT_EQ(stats.rfind("SDSphereTree statistics:\n|  Bounding box: ", 0), 0u) << stats;
  EXPECT_NE(stats.find("|  Number of tree leafs: 0|  Average spheres/leaf: 0"), std::string::npos) << stats;
  EXPECT_TRUE(tree.getRoot()->isLeaf());
  std::vector<SphereTreeRay> rays = randomRays(200, rng, 10.0f);
  shoot(tree, rays);
  for (const SphereTreeRay &r : rays) EXPECT_EQ(r.hit, 0);
}

// Axis-parallel rays (zero direction components) and rays starting inside the bounds.
TEST(SphereTree, AxisParallelRaysAndOriginsInside) {
  std::mt19937 rng(13);
  Scene scene;
  scene.systems.push_back(makeSystem(SPHERE_KIND_SPHERE, 2000, rng, 5.0f, 0.05f, 0.3f));
  scene.baseIndices = {-1};
  SDSphereTree tree;
  tree.addSystem(100, -1, scene.systems[0].get());
  tree.buildTree(nullptr, nullptr);
  std::uniform_real_distribution<float> pos(-5.0f, 5.0f);
  std::vector<SphereTreeRay> rays;
  for (int i = 0; i < 1200; ++i) {
    const double o[3] = {pos(rng), pos(rng), pos(rng)};
    float d[3] = {0.0f, 0.0f, 0.0f};
    d[i % 3] = (i / 3) % 2 ? 1.0f : -0.0f - 1.0f;
    if (i % 6 == 5) d[(i + 1) % 3] = -0.0f;
    rays.push_back(makeRay(o, d));
  }
  shoot(tree, rays);
  expectSameHits(scene, rays, true, 0);
}
