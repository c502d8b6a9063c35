// Pieces compressed on the pool: the file is the same byte for byte whatever the number
// of workers, and a failure met by a worker or by a write ends the save as a failure
// that leaves no file behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "meshfile/subdivide_mesh_to_file.h"
#include "meshfile/voxel_write_queue.h"
#include "meshfile/tests/klmesh_test_support.h"

using namespace KUtils;
using klmeshtest::freeAll;
using klmeshtest::MemorySource;
using klmeshtest::ScratchDir;

namespace {

// Two frames of meshes, hair and particles, and a preview with an object list.
void fillMixedSource(MemorySource &source) {
  for (int f = 0; f < 2; ++f) {
    klmeshtest::fillGridMesh(source.add(f, VOXEL_MESH, klmeshtest::boxOf(0, 40)), 40 + f, float(f));
    klmeshtest::fillHair(source.add(f, VOXEL_HAIR, klmeshtest::boxOf(0, 30)), 30, 5);
    klmeshtest::fillGridMesh(source.add(f, VOXEL_MESH, klmeshtest::boxOf(0, 12)), 12, 2.0f);
    klmeshtest::fillParticles(source.add(f, VOXEL_PARTICLES, klmeshtest::boxOf(-200, 200)), 300);
    MeshVoxel &preview = source.add(f, VOXEL_PREVIEW, klmeshtest::boxOf(0, 40));
    klmeshtest::fillGridMesh(preview, 3, 0.0f);
    klmeshtest::addObjectList(preview, 2);
  }
}

std::vector<unsigned char> convert(const std::string &name, int workers, int append, float pointSize) {
  MemorySource source;
  fillMixedSource(source);
  SubdivideParams params(150, 20, 40);
  params.numThreads = workers;
  ErrorChain e = subdivideMeshToFile(&source, name.c_str(), params, nullptr, append, pointSize > 0.0f, pointSize);
  EXPECT_FALSE(e.isError()) << e.getText().ptr();
  freeAll(source);
  return klmeshtest::readBytes(name);
}

TEST(VoxelWriteQueue, TheFileIsTheSameWithAnyNumberOfWorkers) {
  ScratchDir dir;
  for (float pointSize : {0.0f, 0.75f}) {
    const std::string one = dir.file("one.klmesh");
    const std::vector<unsigned char> expected = convert(one, 1, 0, pointSize);
    ASSERT_GT(expected.size(), 10000u);
    // Appending to that file again: the frames of a second run follow.
    const std::vector<unsigned char> appended = convert(one, 1, 1, pointSize);
    for (int workers : {2, 8}) {
      const std::string name = dir.file("w" + std::to_string(workers) + ".klmesh");
      EXPECT_EQ(convert(name, workers, 0, pointSize), expected) << workers << " workers";
      EXPECT_EQ(convert(name, workers, 1, pointSize), appended) << workers << " workers, appended";
    }
  }
}

// A voxel whose payload cannot be made: a channel that promises data it does not have.
std::unique_ptr<MeshVoxel> brokenVoxel() {
  auto voxel = std::make_unique<MeshVoxel>();
  voxel->addChannel()->init(12, 5, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
  return voxel;
}

TEST(VoxelWriteQueue, AFailureInAWorkerFailsTheSave) {
  for (int brokenAt : {0, 3, 19}) {
    MemorySource source;
    PMemStream stream(4096);
    IncrementalSave *save = source.incrementalSave_begin(&stream, 0);
    ASSERT_NE(save, nullptr);
    std::vector<std::unique_ptr<MeshVoxel>> voxels;
    {
      VoxelWriteQueue queue(save, nullptr, 4, 8);
      int accepted = 0;
      for (int i = 0; i < 40; ++i) {
        if (i == brokenAt) {
          voxels.push_back(brokenVoxel());
        } else {
          voxels.push_back(std::make_unique<MeshVoxel>());
          klmeshtest::fillGridMesh(*voxels.back(), 6, float(i));
        }
        if (!queue.add(voxels.back().get(), klmeshtest::boxOf(0, 6), VOXEL_MESH, 0.0f, nullptr)) break;
        ++accepted;
      }
      // The failure shows at the latest when the queue is drained; nothing is taken after it.
      EXPECT_EQ(queue.finish(), 0) << brokenAt;
      EXPECT_LE(accepted, brokenAt + 8 + 1) << brokenAt;
      Box box(0);
      EXPECT_EQ(queue.add(voxels.front().get(), box, VOXEL_MESH, 0.0f, nullptr), 0);
      EXPECT_LE(save->currentFrame()->count(), brokenAt);
    }
    EXPECT_EQ(source.incrementalSave_end(save), 0);
    for (auto &v : voxels) v->freeMem();
  }
}

TEST(VoxelWriteQueue, AWriteFailingAnywhereFailsTheSave) {
  // The size of the whole save, written through the queue.
  auto writeAll = [](PStream *stream) {
    MemorySource source;
    IncrementalSave *save = source.incrementalSave_begin(stream, 0);
    if (!save) return 0;
    std::vector<std::unique_ptr<MeshVoxel>> voxels;
    int ok;
    {
      VoxelWriteQueue queue(save, nullptr, 8, 16);
      for (int i = 0; i < 30; ++i) {
        voxels.push_back(std::make_unique<MeshVoxel>());
        klmeshtest::fillGridMesh(*voxels.back(), 4, float(i));
        if (!queue.add(voxels.back().get(), klmeshtest::boxOf(0, 4), VOXEL_MESH, 0.0f, nullptr)) break;
      }
      ok = queue.finish();
    }
    ok &= source.incrementalSave_end(save);
    for (auto &v : voxels) v->freeMem();
    return ok;
  };
  PMemStream whole(4096);
  ASSERT_EQ(writeAll(&whole), 1);
  const int64_t size = whole.size();
  for (int64_t budget = 0; budget < size; budget += size / 50 + 1) {
    klmeshtest::FailingStream stream(budget);
    EXPECT_EQ(writeAll(&stream), 0) << "budget " << budget;
  }
}

// The file size limit stands in for a full disk: writes past it fail with EFBIG.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
  }

private:
  rlimit saved{};
  sighandler_t oldHandler;
};

TEST(VoxelWriteQueue, AFullDiskLeavesNoFileBehind) {
  ScratchDir dir;
  for (int workers : {1, 8}) {
    MemorySource source;
    fillMixedSource(source);
    const std::string out = dir.file("full.klmesh");
    SubdivideParams params(150, 20, 40);
    params.numThreads = workers;
    ErrorChain e;
    {
      FileSizeLimit limit(20000);
      e = subdivideMeshToFile(&source, out.c_str(), params, nullptr, 0, 0, 0.0f);
    }
    ASSERT_TRUE(e.isError()) << workers;
    EXPECT_EQ(e.getCode(0), -2);
    EXPECT_EQ(std::string(e.first()->message), "Write failed for file \"" + out + "\": File too large");
    EXPECT_NE(system(("ls " + dir.file("") + " | grep -q .").c_str()), 0) << "left behind";
    freeAll(source);
  }
}

} // namespace
