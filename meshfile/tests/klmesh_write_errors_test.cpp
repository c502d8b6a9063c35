// A writer never reports success for a file it could not write: every failing write,
// at any byte of the file, comes back as a failed save; so does a full disk.

#include <gtest/gtest.h>

#include <unistd.h>

#include "klmesh_test_support.h"
#include "meshfile/def_mesh_file.h"
#include "utils/file_stream.h"
#include "utils/tests/files_test_support.h"
#include "utils/scratch_folder.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

// Two frames with two voxels each; the grid moves by the frame number, so the frames differ.
void fillSource(MemorySource &source) {
  for (int f = 0; f < 2; ++f) {
    fillGridMesh(source.add(f, VOXEL_MESH, boxOf(0, 1)), 3, float(f));
    fillParticles(source.add(f, VOXEL_PARTICLES, boxOf(0, 1)), 10);
  }
}

// Measures a successful save, which gives the loops below their upper bound.
int64_t fullSize(bool incremental) {
  MemorySource source;
  fillSource(source);
  PMemStream stream(4096);
  EXPECT_EQ(incremental ? source.saveIncremental(&stream, 0) : source.saveToStream(&stream), 1);
  return stream.size();
}

// Tries every budget from 0 to size - 1, with a new source each time so that no state carries over
// from a failed save.
TEST(KlmeshWriteErrors, OneShotSaveFailsWhereverTheStreamStops) {
  const int64_t size = fullSize(false);
  for (int64_t budget = 0; budget < size; ++budget) {
    MemorySource source;
    fillSource(source);
    FailingStream stream(budget);
    EXPECT_EQ(source.saveToStream(&stream), 0) << "budget " << budget;
  }
  MemorySource source;
  fillSource(source);
  FailingStream enough(size + 8); // the table offset is written twice
  EXPECT_EQ(source.saveToStream(&enough), 1);
}

TEST(KlmeshWriteErrors, IncrementalSaveFailsWhereverTheStreamStops) {
  const int64_t size = fullSize(true);
  for (int64_t budget = 0; budget < size; ++budget) {
    MemorySource source;
    fillSource(source);
    FailingStream stream(budget);
    // Not compared with 0, because saveIncremental returns -1 when the begin call already fails.
    EXPECT_NE(source.saveIncremental(&stream, 0), 1) << "budget " << budget;
  }
}

TEST(KlmeshWriteErrors, AddVoxelReportsTheFailureAndTheEndStaysFailed) {
  MemorySource source;
  fillSource(source);
  // 30 bytes let the begin call through but not the first voxel, whose 16 vertices alone take 192
  // bytes in memory.
  FailingStream stream(30);
  IncrementalSave *save = source.incrementalSave_begin(&stream, 0);
  ASSERT_NE(save, nullptr);
  Box box(0);
  EXPECT_EQ(source.incrementalSave_addVoxel(source.getVoxel(0, nullptr), &box, VOXEL_MESH, save), 0);
  // The end call has to repeat the earlier failure instead of judging only its own writes.
  EXPECT_EQ(source.incrementalSave_end(save), 0);
}

TEST(KlmeshWriteErrors, FullDiskIsNeverASuccess) {
  // On Linux, writes to this device fail as if the disk were full; elsewhere the test is skipped.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  MemorySource source;
  fillSource(source);
  // A whole-file save under a file-size limit (in a child) fails and keeps the old file.
  std::string folder = KUtils::scratchPattern("klmesh-full");
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string old = std::string(folder) + "/old.klmesh";
  FILE *f = std::fopen(old.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("an earlier file", f);
  std::fclose(f);
  EXPECT_EQ(files_test::runWithFileSizeLimit(64, [&] { return source.saveToFile(old.c_str()); }), 0);
  // The old file must be the only entry, so the failed save leaves no partial file beside it.
  EXPECT_EQ(files_test::folderNames(folder), std::set<std::string>{"old.klmesh"});
  EXPECT_EQ(files_test::readFile(old), "an earlier file");
  std::remove(old.c_str());
  rmdir(folder.c_str());

  PFileStream full;
  ASSERT_EQ(full.open("/dev/full", GENERIC_WRITE, 0, KFILE_OPEN_EXISTING), 0);
  EXPECT_NE(source.saveIncremental(&full, 0), 1);
  full.close();
}

TEST(KlmeshWriteErrors, UnwritableFileNameFails) {
  MemorySource source;
  fillSource(source);
  EXPECT_EQ(source.saveToFile("/nonexistent-folder/x.klmesh"), 0);
  EXPECT_EQ(source.saveToFile(nullptr), 0);
}

TEST(KlmeshWriteErrors, ChannelWithoutDataFailsTheVoxelInsteadOfCrashing) {
  MeshVoxel voxel;
  // The channel claims 5 elements of 12 bytes but has no memory behind them, so the writer must
  // check the pointer before reading.
  voxel.addChannel()->init(12, 5, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
  PMemStream stream(4096);
  EXPECT_EQ(voxel.writeToStream(&stream), 0);
}

} // namespace
