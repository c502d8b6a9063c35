// The mesh file factory, the shared-file manager, animation frames and instance voxels.

#include <gtest/gtest.h>

#include <string>

#include "klmesh_test_support.h"
#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_file_manager.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

// Only the last extension counts, in any letter case: a.Abc gives kind 2, while a.abc.klmesh,
// a.abcd and a bare abc without a dot give kind 1. An empty or null name gives no object at all.
TEST(MeshFileFactory, PicksTheReaderByExtension) {
  struct Case {
    const char *name;
    int kind; // 0 = null
  } cases[] = {{"a.ABC", 2}, {"dir.x/a.Abc", 2}, {"a.abc", 2},        {"a.abcd", 1}, {"a.klmesh", 1},
               {"abc", 1},   {".klmesh", 1},     {"a.abc.klmesh", 1}, {"", 0},       {nullptr, 0}};
  for (const Case &c : cases) {
    MeshFile *file = newDefMeshFile(c.name);
    if (!c.kind) {
      EXPECT_EQ(file, nullptr);
      continue;
    }
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(file->getSourceKind(), c.kind) << c.name;
    deleteDefMeshFile(file);
  }
  deleteDefMeshFile(nullptr);
}

TEST(MeshFileFactory, AlembicArchivesAreNotSupportedYet) {
  MeshFile *file = newDefMeshFile("scene.abc");
  ASSERT_NE(file, nullptr);
  // The factory does return an object for this extension; the refusal only shows in readFile's
  // result, so callers have to check that and not just the pointer.
  EXPECT_EQ(file->readFile("scene.abc"), 0);
  EXPECT_EQ(file->getNumVoxels(), 0);
  deleteDefMeshFile(file);
}

// Counts what the manager asks for and accepts every entry in matches, so sharing depends on the
// manager alone. Files are created and destroyed through the same pair of factory functions.
class CountingCallback : public MeshFileCallback {
public:
  void initEntry(ManagedMeshFile *) override { ++inits; }
  // The entry arrives here; acquireMeshFile itself returns only a number.
  void setResult(ManagedMeshFile *entry) override { result = entry; }
  int matches(ManagedMeshFile *) override { return 1; }
  MeshFile *openMeshFile(const char *name) override {
    ++opens;
    MeshFile *file = newDefMeshFile(name);
    file->readFile(name);
    return file;
  }
  void deleteMeshFile(MeshFile *file) override {
    ++deletes;
    deleteDefMeshFile(file);
  }
  int inits = 0, opens = 0, deletes = 0;
  ManagedMeshFile *result = nullptr;
};

TEST(MeshFileManager, RegisteredOnceAndSharedByName) {
  ScratchDir dir;
  MemorySource source;
  fillParticles(source.add(0, VOXEL_PARTICLES, boxOf(0, 1)), 4);
  const std::string name = dir.file("shared.klmesh");
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);

  PluginBase host;
  MeshFileManager *manager = getMeshFileManager(&host);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(getMeshFileManager(&host), manager);
  // Each get adds a user, even when the manager already exists, so two releases are needed at the
  // end.
  EXPECT_EQ(manager->users, 2);
  EXPECT_STREQ(manager->getInterfaceName(), "EXT_MESH_FILE_MANAGER");
  EXPECT_EQ(manager->getInterfaceID(), 2014041177);

  CountingCallback callback;
  // The first acquire opens the file and returns 1; the second, further down, finds it open and
  // returns 0 with the same entry.
  EXPECT_EQ(manager->acquireMeshFile(CharString(name.c_str()), &callback), 1);
  ManagedMeshFile *entry = callback.result;
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->file, nullptr);
  EXPECT_EQ(entry->file->getNumVoxels(), 1);
  EXPECT_EQ(manager->acquireMeshFile(CharString(name.c_str()), &callback), 0);
  EXPECT_EQ(callback.result, entry);
  EXPECT_EQ(callback.opens, 1);
  manager->releaseMeshFile(entry);
  // The second release matches the second acquire and deletes the file. The entry itself stays
  // with a null file, and the next acquire reuses it: opens goes to 2 while inits stays 1.
  manager->releaseMeshFile(entry);
  EXPECT_EQ(callback.deletes, 1);
  EXPECT_EQ(entry->file, nullptr);
  EXPECT_EQ(manager->acquireMeshFile(CharString(name.c_str()), &callback), 1);
  EXPECT_EQ(callback.result, entry);
  EXPECT_EQ(callback.opens, 2);
  EXPECT_EQ(callback.inits, 1);
  // An empty name also returns 1 but sets a null result, so the return value alone does not
  // promise an entry.
  EXPECT_EQ(manager->acquireMeshFile(CharString(), &callback), 1);
  EXPECT_EQ(callback.result, nullptr);

  releaseMeshFileManager(&host);
  // One of the two users is left, so the manager must still be found.
  EXPECT_EQ(findMeshFileManager(&host), manager);
  releaseMeshFileManager(&host); // deletes it with the file still open
  EXPECT_EQ(findMeshFileManager(&host), nullptr);
  EXPECT_EQ(findMeshFileManager(nullptr), nullptr);
}

// With start 10 and count 5 the frames are 10 to 14. Mode 0 wraps: 16 becomes 11 and 9 becomes 14.
// Mode 1 clamps: 20 becomes 14 and 0 becomes 10. Mode 2 runs back and forth: over frames 0 to 4,
// time 6 is on the way back at 2, with direction -1. Mode 3 ignores the time, so -40 and 99 give
// the same frame and direction 0.
TEST(AnimationFrame, Modes) {
  double direction = 0;
  struct Case {
    double time;
    int mode, start, count;
    double offset, expected, direction;
  } cases[] = {
      {12, 0, 10, 5, 0, 12, 1}, {16, 0, 10, 5, 0, 11, 1}, {9, 0, 10, 5, 0, 14, 1},
      {20, 1, 10, 5, 0, 14, 1}, {0, 1, 10, 5, 0, 10, 1},  {6, 2, 0, 5, 0, 2, -1},
      {3, 2, 0, 5, 0, 3, 1},    {-40, 3, 10, 5, 2, 4, 0}, {99, 3, 10, 5, 2, 4, 0},
  };
  for (const Case &c : cases) {
    EXPECT_DOUBLE_EQ(getAnimationFrame(c.time, c.mode, c.start, c.count, c.offset, 1.0, &direction), c.expected)
        << "time " << c.time << " mode " << c.mode;
    EXPECT_DOUBLE_EQ(direction, c.direction) << "time " << c.time << " mode " << c.mode;
  }
}

TEST(InstanceVoxels, ResolveToTheirSource) {
  ScratchDir dir;
  MemorySource source;
  fillGridMesh(source.add(0, VOXEL_MESH, boxOf(0, 1)), 2, 5.0f);
  // Voxel 1 names voxel 0 as its source; voxel 2 names index 77, which a file of three voxels does
  // not have.
  const int32_t sourceIndex = 0, badIndex = 77;
  addChannel(source.add(0, VOXEL_MESH, boxOf(0, 1)), CH_INSTANCE_SOURCE, 0, CHANNEL_PLAIN, 4, 1, &sourceIndex);
  addChannel(source.add(0, VOXEL_MESH, boxOf(0, 1)), CH_INSTANCE_SOURCE, 0, CHANNEL_PLAIN, 4, 1, &badIndex);
  const std::string name = dir.file("instances.klmesh");
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);
  DefMeshFile file;
  ASSERT_EQ(file.readFile(name.c_str()), 1);

  MeshVoxel *plain = file.getVoxel(0, nullptr);
  MeshVoxel *same = plain;
  // A voxel without an instance channel counts as resolved and its pointer stays unchanged.
  EXPECT_EQ(resolveInstanceVoxel(&file, &same, nullptr, nullptr), 1);
  EXPECT_EQ(same, plain);
  MeshVoxel *instance = file.getVoxel(1, nullptr);
  EXPECT_EQ(resolveInstanceVoxel(&file, &instance, nullptr, nullptr), 1);
  EXPECT_EQ(instance, plain);
  // Both pointers now mean voxel 0, so it is released twice, once for getVoxel and once for the
  // resolved instance.
  file.releaseVoxel(instance, nullptr);
  file.releaseVoxel(plain, nullptr);
  MeshVoxel *broken = file.getVoxel(2, nullptr);
  EXPECT_EQ(resolveInstanceVoxel(&file, &broken, nullptr, nullptr), 0);
  // A failed resolve also clears the caller's pointer, so there is nothing left to use or release
  // through it.
  EXPECT_EQ(broken, nullptr);
  EXPECT_EQ(resolveInstanceVoxel(nullptr, &broken, nullptr, nullptr), 0);
}

} // namespace
