// Many threads getting and releasing the voxels of one Alembic mesh file at once, the
// preview among them (its build asks the same file for the other voxels).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alembic/alembic_mesh_file.h"

using namespace KAlembic;

TEST(AlembicMeshFileThreads, HoldersShareOneVoxelAndTheLastFreesIt) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(KELO_SOURCE_DIR "/alembic/tests/data/instances.abc"), 1);
  const int voxels = file.getNumVoxels();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const int index = (t + round) % voxels;
        KUtils::MeshVoxel *a = file.getVoxel(index, nullptr);
        KUtils::MeshVoxel *b = file.getVoxel(index, nullptr);
        if (!a || a != b || a->voxelIndex != index || !a->getChannel(KUtils::CH_VERTICES)) ++failures;
        file.releaseVoxel(b, nullptr);
        file.releaseVoxel(a, nullptr);
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(file.getReadError().isError());
}
