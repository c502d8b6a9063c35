/*
 * Checks that the sphere tree gives the same answers when it is built through a thread manager and
 * when several threads query it at once. The first test puts the same two systems into two trees,
 * builds one on the calling thread and one with the manager, and compares their hits with each
 * other and with the brute-force result. The second sends a disk cloud through a memory stream
 * into a voxel that four workers acquire, query and release. In both, the workers are joined
 * before their results are read, and the manager outlives each build that uses it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "meshfile/mesh_voxel.h"
#include "meshfile/point_cloud_tree.h"
#include "meshfile/sphere_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"
#include "utils/tests/recording_progress.h"
#include "utils/mem_stream.h"
#include "utils/thread_manager.h"

using namespace KUtils;
using namespace spheretest;

// Subtrees of more than 1500 items go to idle build threads; the tree they build answers
// every ray exactly as the one built on the calling thread, and queries may run on many
// threads at once.
TEST(SphereTreeThreads, ThreadedBuildGivesTheSameHits) {
  std::mt19937 rng(21);
  Scene scene;
  scene.systems.push_back(makeSystem(SPHERE_KIND_DISK, 20000, rng, 20.0f, 0.05f, 0.3f));
  scene.systems.push_back(makeSystem(SPHERE_KIND_SPHERE, 10000, rng, 20.0f, 0.05f, 0.3f));
  // Element numbers run on across the systems: disks take 0 to 19999, spheres 20000 to 29999.
  // These are the bases passed to addSystem below.
  scene.baseIndices = {0, 20000};

  SDSphereTree single, threaded;
  for (SDSphereTree *t : {&single, &threaded}) {
    t->addSystem(100, 0, scene.systems[0].get());
    t->addSystem(101, 20000, scene.systems[1].get());
  }
  single.buildTree(nullptr, nullptr);
  ThreadManager *manager = newThreadManager();
  RecordingProgress progress;
  threaded.buildTree(&progress, manager);

  const std::string setup = progress.textsAt(30000);
  char expected[512];
  // The 960000 bytes are 32 for each of the 20000 + 10000 items, and 960000 / 1048576 = 0.92
  // prints as 0.9.
  std::snprintf(expected, sizeof(expected),
                "Creating and initializing %i thread(s).\n|Allocating memory for build data of 30000 spheres "
                "(960000 bytes, 0.9 MB).\n|Initializing sphere build data.\n|Creating 'done' event.\n|"
                "Starting first thread.\n|Waiting for thread completion.\n|Releasing thread resources.\n",
                getDefaultNumThreads());
  EXPECT_EQ(setup, expected);
  EXPECT_EQ(threaded.getNumReferences(), single.getNumReferences());
  EXPECT_EQ(threaded.getBounds(), single.getBounds());
  EXPECT_EQ(threaded.getNumLeafReferences(), single.getNumLeafReferences());

  std::vector<SphereTreeRay> rays = randomRays(4000, rng, 20.0f);
  // Shooting writes the hit into the ray, so each run gets its own copy and the originals stay
  // fresh for the brute force and the rebuilt tree.
  std::vector<SphereTreeRay> a = rays, b = rays;
  shoot(single, a);
  // Four query threads over the threaded tree.
  std::vector<std::thread> workers;
  const size_t quarter = b.size() / 4;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      // Each worker shoots a private copy and writes back only its own quarter (worker 1 has rays
      // 1000 to 1999), so the ranges never overlap and need no lock.
      std::vector<SphereTreeRay> part(b.begin() + long(w * quarter), b.begin() + long((w + 1) * quarter));
      shoot(threaded, part);
      std::copy(part.begin(), part.end(), b.begin() + long(w * quarter));
    });
  for (std::thread &t : workers) t.join();
  int hits = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    ASSERT_EQ(a[i].hit, b[i].hit) << i;
    if (!a[i].hit) continue;
    ++hits;
    EXPECT_EQ(a[i].t, b[i].t) << i;
    EXPECT_EQ(a[i].primitive, b[i].primitive) << i;
    const Hit brute = bruteForce(scene, rays[i], false);
    // The tolerance is absolute up to t = 1 and relative beyond: at t = 50 the gap may be 0.005.
    EXPECT_NEAR(b[i].t, brute.t, 1e-4 * std::max(1.0, brute.t)) << i;
  }
  // Misses skip the comparisons above, so this keeps the test from passing on rays that hardly hit
  // anything.
  EXPECT_GT(hits, 400);

  // A second build of the same tree reuses nothing stale.
  threaded.buildTree(nullptr, manager);
  std::vector<SphereTreeRay> c = rays;
  shoot(threaded, c);
  for (size_t i = 0; i < rays.size(); ++i) ASSERT_EQ(c[i].t, a[i].t) << i;
  deleteThreadManager(manager);
}

// Several renderer threads share one voxel loaded far away: the first acquire builds the
// sphere tree (on the thread manager), the others wait for it and shoot rays, the last
// release frees it.
TEST(SphereTreeThreads, PointCloudVoxelSharedByThreads) {
  std::mt19937 rng(23);
  // Equal radius limits give each disk the radius 0.2, which the records below repeat as a
  // constant.
  auto disks = makeSystem(SPHERE_KIND_DISK, 6000, rng, 5.0f, 0.2f, 0.2f);
  MeshVoxel source;
  MeshChannel *c = source.addChannel();
  c->init(32, 6000, CH_POINT_CLOUD_DISKS, 0, CHANNEL_POINT_CLOUD, true);
  float *rec = static_cast<float *>(c->data);
  for (int i = 0; i < 6000; ++i) {
    const Vector n = disks->normals.data[i], p = disks->centres.data[i];
    // Eight floats fill one 32-byte element: normal, centre, radius and a zero. Disk 2 therefore
    // starts at float 16.
    const float r[8] = {n.x, n.y, n.z, p.x, p.y, p.z, 0.2f, 0.0f};
    std::memcpy(rec + 8 * i, r, 32);
  }
  const float levels[7] = {0.1f, -5, -5, -5, 5, 5, 5};
  c = source.addChannel();
  c->init(28, 1, CH_POINT_CLOUD_LEVELS, 0, CHANNEL_LEVEL_TABLE, true);
  std::memcpy(c->data, levels, 28);
  PMemStream stream(1 << 20);
  ASSERT_EQ(source.writeToStream(&stream), 1);
  stream.seek(0);
  MeshVoxel far;
  far.detailValue = 1.0f;
  ASSERT_EQ(far.readFromStream(&stream, 0.0f), 1);
  ASSERT_TRUE(far.pointCloudMode);

  ThreadManager *manager = newThreadManager();
  std::vector<SphereTreeRay> rays = randomRays(512, rng, 5.0f);
  std::vector<std::vector<PointCloudRay>> answers(4);
  std::vector<int64_t> built(4);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      built[size_t(w)] = far.acquireGeometry(manager, 0, 0.0f, 0.0f);
      for (const SphereTreeRay &r : rays) {
        PointCloudRay q{};
        q.ray = r;
        far.intersectRay(&q, w);
        answers[size_t(w)].push_back(q);
      }
      far.releaseGeometry();
    });
  for (std::thread &t : workers) t.join();
  int builders = 0, hits = 0;
  for (int w = 0; w < 4; ++w) builders += built[size_t(w)] > 0;
  // More than one builder is allowed: if a worker releases before another has acquired, the tree
  // is freed and the later acquire builds it again.
  EXPECT_GE(builders, 1);
  for (size_t i = 0; i < rays.size(); ++i) {
    hits += answers[0][i].ray.hit != 0;
    for (int w = 1; w < 4; ++w) {
      ASSERT_EQ(answers[size_t(w)][i].ray.hit, answers[0][i].ray.hit);
      EXPECT_EQ(answers[size_t(w)][i].disk, answers[0][i].disk);
      EXPECT_EQ(answers[size_t(w)][i].angle, answers[0][i].angle);
    }
  }
  EXPECT_GT(hits, 50);
  EXPECT_EQ(far.pointCloudState->tree, nullptr) << "the last release frees the tree";
  deleteThreadManager(manager);
}
