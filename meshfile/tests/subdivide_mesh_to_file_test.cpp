// The mesh-to-file driver: frames, pieces, the preview and its object lists, failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/subdivide_mesh_to_file.h"
#include "meshfile/tests/klmesh_test_support.h"
#include "utils/tests/recording_progress.h"

using namespace KUtils;
using klmeshtest::addObjectList;
using klmeshtest::freeAll;
using klmeshtest::MemorySource;
using klmeshtest::ScratchDir;

namespace {

// Counts what the driver asks of a source.
class CountingSource : public MemorySource {
public:
  void setCurrentFrame(float f) override {
    ++frameChanges;
    MemorySource::setCurrentFrame(f);
  }
  int frameChanges = 0;
};

// A progress reporter that asks to stop after `pieces` abort checks.
class StoppingProgress : public RecordingProgress {
public:
  // With pieces = 1 the first getAbortCode call returns 0 and the second returns -7. Only from
  // then on is isAborted true, because it reads the counter without using it up.
  explicit StoppingProgress(int pieces) : left(pieces) {}
  int getAbortCode() override { return left-- > 0 ? 0 : -7; }
  int isAborted() override { return left < 0; }
  int left;
};

// What readBack finds in a file. Entry i of faces belongs to entry i of flags[0] as long as each
// voxel of frame 0 loads; a null voxel adds its flags but no face count.
struct Written {
  std::vector<std::vector<uint32_t>> flags; // per frame
  std::vector<int> faces;                   // per voxel of frame 0
  MeshObjectList list;                      // of the last preview, channel 12
  bool hasList = false;
};

// Opens the finished file with a new reader, so the result comes from the disk and not from the
// driver's state, then walks each voxel of each frame. It uses EXPECT because ASSERT can't be used
// in a function that returns a value.
Written readBack(const std::string &name) {
  Written w;
  DefMeshFile file;
  EXPECT_EQ(file.init(name.c_str(), nullptr), 1) << file.getLastError().getText().ptr();
  for (int f = 0; f < file.getNumFrames(); ++f) {
    file.setCurrentFrame(float(f));
    w.flags.emplace_back();
    for (int i = 0; i < file.getNumVoxels(); ++i) {
      w.flags.back().push_back(file.getVoxelFlags(i));
      MeshVoxel *v = file.getVoxel(i, nullptr);
      EXPECT_NE(v, nullptr);
      if (!v) continue;
      if (f == 0) w.faces.push_back(v->getNumFaces());
      if (file.getVoxelFlags(i) & VOXEL_PREVIEW) {
        const MeshChannel *c = v->getChannel(CH_OBJECT_LIST);
        // Each preview that carries a list overwrites the result, so the last one decides, and a
        // list that fails to parse leaves hasList false.
        if (c) w.hasList = !w.list.readFromBuffer(c->as<char>(), int(c->byteSize())).isError();
      }
      // Each voxel handed out by getVoxel is given back before the next one is asked for.
      file.releaseVoxel(v, nullptr);
    }
  }
  return w;
}

} // namespace

TEST(SubdivideMeshToFile, PiecesOfOneMeshVoxelWithoutPreview) {
  ScratchDir dir;
  MemorySource source;
  // A 20 x 20 grid with two triangles per cell. At 300 faces per piece, 800 faces need at least
  // three pieces, which is the lower bound checked below.
  klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH, klmeshtest::boxOf(0, 20)), 20, 0.0f); // 800 faces
  const std::string out = dir.file("a.klmesh");
  ErrorChain e = subdivideMeshToFile(&source, out.c_str(), SubdivideParams(300, 64000, 64000), nullptr, 0, 0, 0.0f);
  ASSERT_FALSE(e.isError()) << e.getText().ptr();
  Written w = readBack(out);
  ASSERT_EQ(w.flags.size(), 1u);
  EXPECT_GE(w.flags[0].size(), 3u);
  int total = 0;
  for (size_t i = 0; i < w.flags[0].size(); ++i) {
    EXPECT_EQ(w.flags[0][i], VOXEL_MESH);
    EXPECT_LE(w.faces[i], 300);
    total += w.faces[i];
  }
  // Together with the limit per piece, the exact sum shows that the cut neither drops a face nor
  // writes one twice.
  EXPECT_EQ(total, 800);
  freeAll(source);
}

TEST(SubdivideMeshToFile, ObjectListsNameTheWrittenVoxels) {
  ScratchDir dir;
  MemorySource source;
  // Two mesh voxels (one flagged mesh and hair, which is cut as a mesh), then the preview.
  klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH, klmeshtest::boxOf(0, 10)), 10, 0.0f);
  // This grid has 6 x 6 x 2 = 72 faces and the one before it 10 x 10 x 2 = 200. At 60 faces per
  // piece both must be cut, so the object list can't simply keep one voxel per object.
  klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH | VOXEL_HAIR, klmeshtest::boxOf(0, 10)), 6, 3.0f);
  MeshVoxel &preview = source.add(0, VOXEL_PREVIEW, klmeshtest::boxOf(0, 10));
  klmeshtest::fillGridMesh(preview, 2, 0.0f);
  addObjectList(preview, 2);

  const std::string out = dir.file("lists.klmesh");
  ErrorChain e = subdivideMeshToFile(&source, out.c_str(), SubdivideParams(60, 64000, 64000), nullptr, 0, 0, 0.0f);
  ASSERT_FALSE(e.isError()) << e.getText().ptr();
  Written w = readBack(out);
  const std::vector<uint32_t> &flags = w.flags[0];
  ASSERT_GE(flags.size(), 4u);
  EXPECT_EQ(flags.back(), VOXEL_PREVIEW);
  // The pieces of the voxel flagged mesh and hair come out as plain mesh, without the hair bit.
  for (size_t i = 0; i + 1 < flags.size(); ++i) EXPECT_EQ(flags[i], VOXEL_MESH);
  ASSERT_TRUE(w.hasList);
  ASSERT_EQ(w.list.getNumObjects(), 2);
  const MeshObjectInfo a = w.list.getObject(0), b = w.list.getObject(1);
  EXPECT_EQ(a.firstVoxel, 0);
  // The voxel ranges are half open and follow each other without a gap. If the objects were cut
  // into 4 and 2 pieces, a would cover 0 to 4 and b 4 to 6, with the preview as voxel 6. The
  // list's voxel count would be 7, since it includes the preview.
  EXPECT_EQ(a.endVoxel, b.firstVoxel);
  EXPECT_EQ(b.endVoxel, int(flags.size()) - 1);
  EXPECT_EQ(w.list.getNumVoxels(), int(flags.size()));
  int facesA = 0;
  for (int i = a.firstVoxel; i < a.endVoxel; ++i) facesA += w.faces[size_t(i)];
  EXPECT_EQ(a.numFaces, facesA);
  // The counts are those of the full meshes, not of the coarse preview that carries the list.
  EXPECT_EQ(a.numFaces, 200);
  EXPECT_EQ(b.numFaces, 72);
  freeAll(source);
}

TEST(SubdivideMeshToFile, FramesAndTheSingleFrameMode) {
  ScratchDir dir;
  CountingSource source;
  // Each frame has a different grid (8, 18 and 32 faces), so the face count tells which frame was
  // written.
  for (int f = 0; f < 3; ++f) klmeshtest::fillGridMesh(source.add(f, VOXEL_MESH, klmeshtest::boxOf(0, 5)), 2 + f, 0.0f);
  const std::string all = dir.file("all.klmesh");
  ASSERT_FALSE(subdivideMeshToFile(&source, all.c_str(), SubdivideParams(10000, 1, 1), nullptr, 0, 0, 0).isError());
  EXPECT_EQ(source.frameChanges, 3);
  Written w = readBack(all);
  EXPECT_EQ(w.flags.size(), 3u);

  SubdivideParams one(10000, 1, 1);
  one.currentFrameOnly = 1;
  source.frameChanges = 0;
  // Selects the frame to export. The counter was reset just before, so this call makes it 1, and
  // the driver must add nothing to it in this mode.
  source.setCurrentFrame(2.0f);
  const std::string single = dir.file("single.klmesh");
  ASSERT_FALSE(subdivideMeshToFile(&source, single.c_str(), one, nullptr, 0, 0, 0).isError());
  EXPECT_EQ(source.frameChanges, 1); // only the call above
  w = readBack(single);
  ASSERT_EQ(w.flags.size(), 1u);
  // Frame 2 holds the 4 x 4 grid, so 32 faces show that the selected frame was written and not
  // frame 0.
  EXPECT_EQ(w.faces[0], 2 * 4 * 4);

  // Appending adds the frames to the file.
  ASSERT_FALSE(subdivideMeshToFile(&source, single.c_str(), one, nullptr, 1, 0, 0).isError());
  EXPECT_EQ(readBack(single).flags.size(), 2u);
  freeAll(source);
}

// An append killed after its payloads and tables but before its header named them leaves
// them past the end mark: the file still reads as before, and the next append cuts them off
// instead of keeping them in the file for good.
TEST(SubdivideMeshToFile, AnAppendAfterAKilledOneCutsOffWhatItLeft) {
  ScratchDir dir;
  MemorySource source;
  klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH, klmeshtest::boxOf(0, 5)), 4, 0.0f);
  const std::string one = dir.file("one.klmesh"), two = dir.file("two.klmesh"), killed = dir.file("killed.klmesh");
  ASSERT_FALSE(subdivideMeshToFile(&source, one.c_str(), SubdivideParams(10000, 1, 1), nullptr, 0, 0, 0).isError());
  const std::vector<unsigned char> before = klmeshtest::readBytes(one);
  // The append runs on a copy, which gives the bytes of a clean append to compare with later.
  klmeshtest::writeBytes(two, before);
  ASSERT_FALSE(subdivideMeshToFile(&source, two.c_str(), SubdivideParams(10000, 1, 1), nullptr, 1, 0, 0).isError());
  const std::vector<unsigned char> appended = klmeshtest::readBytes(two);
  ASSERT_GT(appended.size(), before.size());
  // What the kill leaves: the old file, then everything the append wrote after it.
  std::vector<unsigned char> left = before;
  // Up to the old length the bytes come from the file before the append, so its header still names
  // one frame. Only what lies beyond that length is taken from the appended file.
  left.insert(left.end(), appended.begin() + long(before.size()), appended.end());
  klmeshtest::writeBytes(killed, left);
  EXPECT_EQ(readBack(killed).flags.size(), 1u);

  ASSERT_FALSE(subdivideMeshToFile(&source, killed.c_str(), SubdivideParams(10000, 1, 1), nullptr, 1, 0, 0).isError());
  // Equal bytes show that the new append started at the old end mark. Had it started at the end of
  // the file, the result would be longer by the leftover tail.
  EXPECT_EQ(klmeshtest::readBytes(killed), appended);
  EXPECT_EQ(readBack(killed).flags.size(), 2u);
  freeAll(source);
}

TEST(SubdivideMeshToFile, HairAndParticleVoxelsGoThroughTheirSplitters) {
  ScratchDir dir;
  MemorySource source;
  klmeshtest::fillHair(source.add(0, VOXEL_HAIR, klmeshtest::boxOf(0, 10)), 8, 4);
  klmeshtest::fillParticles(source.add(0, VOXEL_PARTICLES, klmeshtest::boxOf(-50, 50)), 40);
  const std::string out = dir.file("hp.klmesh");
  // The mesh limit of 1 plays no part here, as the source has no mesh voxel. With at most 10
  // particles per voxel, the 40 particles need at least four voxels.
  ASSERT_FALSE(subdivideMeshToFile(&source, out.c_str(), SubdivideParams(1, 6, 10), nullptr, 0, 0, 0).isError());
  Written w = readBack(out);
  int hair = 0, particles = 0;
  for (uint32_t f : w.flags[0]) {
    hair += f == VOXEL_HAIR;
    particles += f == VOXEL_PARTICLES;
  }
  EXPECT_EQ(hair, 4);
  EXPECT_GE(particles, 4);
  // The sum rules out voxels with other flags, such as a preview that the source never had.
  EXPECT_EQ(hair + particles, int(w.flags[0].size()));
  freeAll(source);
}

TEST(SubdivideMeshToFile, FailuresLeaveNoHalfFile) {
  ScratchDir dir;
  MemorySource source;
  klmeshtest::fillGridMesh(source.add(0, VOXEL_MESH, klmeshtest::boxOf(0, 10)), 10, 0.0f);

  // Appending to something that is no .klmesh file.
  const std::string text = dir.file("notes.txt");
  klmeshtest::writeBytes(text, {'h', 'e', 'l', 'l', 'o'});
  // The 1 after the null progress asks for an append. The driver has to refuse before it writes,
  // so the five bytes of text must still be there afterwards.
  ErrorChain e = subdivideMeshToFile(&source, text.c_str(), SubdivideParams(50, 1, 1), nullptr, 1, 0, 0);
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.getCode(0), -1);
  EXPECT_EQ(std::string(e.first()->message),
            "Cannot append to file \"" + text + "\": its header or voxel tables cannot be read");
  EXPECT_EQ(klmeshtest::readBytes(text).size(), 5u);

  // A folder that does not exist.
  const std::string missing = dir.file("no/such/folder/x.klmesh");
  e = subdivideMeshToFile(&source, missing.c_str(), SubdivideParams(50, 1, 1), nullptr, 0, 0, 0);
  ASSERT_TRUE(e.isError());
  EXPECT_NE(std::string(e.first()->message).find("Cannot create file"), std::string::npos);

  // An abort keeps what was written readable and is reported.
  const std::string out = dir.file("aborted.klmesh");
  // The first abort check lets the run go on and the second stops it with -7, which must come back
  // as the error code.
  StoppingProgress stop(1);
  e = subdivideMeshToFile(&source, out.c_str(), SubdivideParams(50, 1, 1), &stop, 0, 0, 0);
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.getCode(0), -7);
  Written w = readBack(out);
  // The 200 faces at 50 per piece need at least four voxels, so two in the file show a run cut
  // short that can still be opened and read.
  EXPECT_EQ(w.flags[0].size(), 2u);

  // No temporary file is left beside the output.
  const std::string ok = dir.file("ok.klmesh");
  ASSERT_FALSE(subdivideMeshToFile(&source, ok.c_str(), SubdivideParams(50, 1, 1), nullptr, 0, 0, 0).isError());
  // The shell test succeeds only when grep prints nothing. It lists the whole scratch folder, so a
  // leftover of the aborted run would be found as well.
  EXPECT_EQ(system(("test -z \"$(ls " + dir.file("") + " | grep part)\"").c_str()), 0);
  freeAll(source);
}
