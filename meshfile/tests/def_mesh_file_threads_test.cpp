// Many threads loading and releasing the same voxels of one reader: a payload is read
// once per load and shared by everyone who asks while it is held, and freed exactly once
// by its last user.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <random>
#include <thread>
#include <vector>

#include "klmesh_test_support.h"
#include "meshfile/def_mesh_file.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

// Fewer voxels than threads, so in the free-running test several threads often want the same
// payload.
constexpr int kVoxels = 6;
constexpr int kThreads = 8;

// SetUp writes one file and opens it with a single reader, which the threads of a test then share.
class SharedLoads : public ::testing::Test {
protected:
  void SetUp() override {
    MemorySource source;
    // A grid of size 6 has 6 * 6 * 2 = 72 triangles, the count looksRight expects.
    for (int i = 0; i < kVoxels; ++i) fillGridMesh(source.add(0, VOXEL_MESH, boxOf(0, 1)), 6, float(i * 100));
    ASSERT_EQ(source.saveToFile(name.c_str()), 1);
    ASSERT_EQ(file.readFile(name.c_str()), 1);
  }

  // The first vertex of voxel i sits at x = 100 i: a voxel mixed up with another, or one
  // freed under its user, shows here (and to the sanitizers).
  static bool looksRight(MeshVoxel *v, int index) {
    // Index 3 * 71 + 2 is the last corner of the last triangle, so both ends of the payload are
    // touched.
    return v && v->getNumFaces() == 72 && v->getVertices()[0] == float(index * 100) && v->getFaces()[3 * 71 + 2] == 47;
  }

  // The order matters: name is built from dir, and since members are destroyed in reverse, the
  // reader goes before the directory object.
  ScratchDir dir;
  std::string name = dir.file("shared.klmesh");
  DefMeshFile file;
};

// Each round takes all threads through load, compare, release and tally in lockstep, with a
// barrier between the phases.
TEST_F(SharedLoads, EveryoneAtOnceGetsOneReadAndOneFree) {
  std::barrier sync(kThreads);
  std::atomic<int> reads{0}, frees{0}, wrong{0};
  std::vector<MeshVoxel *> seen(kThreads);
  constexpr int kRounds = 200;
  std::vector<int> readsPerRound(kRounds), freesPerRound(kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int index = round % kVoxels;
        sync.arrive_and_wait();
        uint64_t added = 0;
        MeshVoxel *v = file.getVoxel(index, &added);
        // The count relies on added staying 0 for callers that were handed a payload already
        // loaded.
        if (added) ++reads;
        if (!looksRight(v, index)) ++wrong;
        seen[size_t(t)] = v;
        // Every slot of seen must be written before a neighbour's slot is read.
        sync.arrive_and_wait();
        // Thread 7 compares with thread 0, so the ring of equal neighbours proves that all eight
        // pointers are the same.
        if (seen[size_t(t)] != seen[size_t((t + 1) % kThreads)]) ++wrong;
        // Nobody releases until all have compared, which keeps the payload held by everyone at
        // once.
        sync.arrive_and_wait();
        uint64_t freed = 0;
        file.releaseVoxel(v, &freed);
        if (freed) ++frees;
        // Thread 0 may take the totals only after every release is counted.
        sync.arrive_and_wait();
        if (t == 0) {
          readsPerRound[size_t(round)] = reads.exchange(0);
          freesPerRound[size_t(round)] = frees.exchange(0);
        }
        // Holds the next round back until the counters are reset; otherwise a new read could be
        // counted in the old round.
        sync.arrive_and_wait();
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(readsPerRound[size_t(round)], 1) << "round " << round;
    EXPECT_EQ(freesPerRound[size_t(round)], 1) << "round " << round;
  }
}

TEST_F(SharedLoads, FreeForAllBalancesLoadsAndFrees) {
  std::atomic<int64_t> bytesAdded{0}, bytesFreed{0};
  std::atomic<int> loads{0}, frees{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats each thread's choices; only the interleaving varies.
      std::mt19937 rng(uint32_t(t) * 7919u + 1);
      std::vector<MeshVoxel *> held;
      std::vector<int> heldIndex;
      for (int step = 0; step < 3000; ++step) {
        // With three voxels held a thread can only release. It may hold the same voxel more than
        // once, each load needing its own release.
        if (held.size() < 3 && (rng() & 1)) {
          const int index = int(rng() % kVoxels);
          uint64_t added = 0;
          MeshVoxel *v = file.getVoxel(index, &added);
          if (added) {
            ++loads;
            bytesAdded += int64_t(added);
          }
          if (!looksRight(v, index)) ++wrong;
          held.push_back(v);
          heldIndex.push_back(index);
        } else if (!held.empty()) {
          const size_t k = rng() % held.size();
          if (!looksRight(held[k], heldIndex[k])) ++wrong;
          uint64_t freed = 0;
          file.releaseVoxel(held[k], &freed);
          if (freed) {
            ++frees;
            bytesFreed += int64_t(freed);
          }
          held.erase(held.begin() + long(k));
          heldIndex.erase(heldIndex.begin() + long(k));
        }
      }
      for (MeshVoxel *v : held) {
        uint64_t freed = 0;
        file.releaseVoxel(v, &freed);
        if (freed) {
          ++frees;
          bytesFreed += int64_t(freed);
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // More loads than voxels means that some payload was freed and read again during the run.
  EXPECT_GT(loads.load(), kVoxels);
  EXPECT_EQ(loads.load(), frees.load());
  EXPECT_EQ(bytesAdded.load(), bytesFreed.load());
  // Nothing is left loaded: a new request reads again.
  uint64_t added = 0;
  MeshVoxel *v = file.getVoxel(0, &added);
  EXPECT_GT(added, 0u);
  file.releaseVoxel(v, nullptr);
}

} // namespace
