#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "meshfile/sphere_tree.h"
#include "meshfile/tests/sphere_tree_test_support.h"
#include "utils/tests/recording_progress.h"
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
  std::vector<SphereTreeRay> a = rays, b = rays;
  shoot(single, a);
  // Four query threads over the threaded tree.
  std::vector<std::thread> workers;
  const size_t quarter = b.size() / 4;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      std::vector<SphereTreeRay> part(b.begin() + long(w * quarter), b.begin() + long((w + 1) * quarter));
      shoot(threaded, part);
      std::copy(part.begin(), part.end(), b.begin() + long(w * quarter));
    });
  for (std::thread &t : workers)
    t.join();
  int hits = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    ASSERT_EQ(a[i].hit, b[i].hit) << i;
    if (!a[i].hit)
      continue;
    ++hits;
    EXPECT_EQ(a[i].t, b[i].t) << i;
    EXPECT_EQ(a[i].primitive, b[i].primitive) << i;
    const Hit brute = bruteForce(scene, rays[i], false);
    EXPECT_NEAR(b[i].t, brute.t, 1e-4 * std::max(1.0, brute.t)) << i;
  }
  EXPECT_GT(hits, 400);

  // A second build of the same tree reuses nothing stale.
  threaded.buildTree(nullptr, manager);
  std::vector<SphereTreeRay> c = rays;
  shoot(threaded, c);
  for (size_t i = 0; i < rays.size(); ++i)
    ASSERT_EQ(c[i].t, a[i].t) << i;
  deleteThreadManager(manager);
}
