// Writing .klmesh files in one shot, frame by frame and by appending, and reading them
// back with the reader: frames, voxels, channels, preview, mesh sets, object lists and
// the frame offset.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "klmesh_test_support.h"
#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "scenelang/transform.h"
#include "utils/file_stream.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

// Failure to open is recorded with EXPECT because the ASSERT macros return without a value and
// cannot be used in a function that returns one. The caller therefore gets a non-null reader even
// when readFile failed, and its own checks on frames and voxels run against that reader.
std::unique_ptr<DefMeshFile> openFile(const std::string &name) {
  auto file = std::make_unique<DefMeshFile>();
  EXPECT_EQ(file->readFile(name.c_str()), 1) << file->getLastError().getText().ptr();
  return file;
}

// Walks the written channels and finds each partner by id, so the order in which the reader lists
// its channels does not matter. A failed ASSERT leaves this helper but not the test that called
// it, so callers carry on with the next voxel.
void expectSameChannels(const MeshVoxel &written, const MeshVoxel &read) {
  ASSERT_EQ(written.numChannels, read.numChannels);
  EXPECT_EQ(read.sorted, 1);
  for (int i = 0; i < written.numChannels; ++i) {
    const MeshChannel &w = written.channels[i];
    const MeshChannel *r = read.getChannel(w.id);
    ASSERT_NE(r, nullptr) << "channel " << w.id;
    EXPECT_EQ(r->elementSize, w.elementSize);
    EXPECT_EQ(r->numElements, w.numElements);
    EXPECT_EQ(r->depId, w.depId);
    // The expected value has the compressed bit set whether or not the written descriptor had it,
    // and the owned bit clear even if the written one carried it. The other bits have to come back
    // unchanged.
    EXPECT_EQ(r->flags, (w.flags | CHANNEL_COMPRESSED) & ~uint32_t(CHANNEL_OWNED)) << "channel " << w.id;
    // A channel of zero bytes may have a null data pointer, and memcmp must not be given one even
    // for a length of 0.
    if (w.byteSize() > 0) {
      ASSERT_NE(r->data, nullptr);
      EXPECT_EQ(memcmp(r->data, w.data, size_t(w.byteSize())), 0) << "channel " << w.id;
    }
  }
}

// Makes an answer that shows which name was asked for: "wood" becomes the name "shader:wood" with
// the value 4, its length. The name it returns is never null, so a null name from getShader cannot
// have come from here.
class MapResolver : public ShaderNameResolver {
public:
  void resolve(NamedEntry &out, const CharString &name) override {
    ++calls;
    out.name = CharString("shader:");
    out.name += name;
    out.value = name.length();
  }
  int calls = 0;
};

// The preview of a converted mesh: a few faces and every naming channel.
void fillPreview(MeshVoxel &preview) {
  // Size 2 gives 2 * 2 * 2 = 8 triangles on 3 * 3 = 9 vertices. The counts set on the object list
  // below and the 8-bit face mask in the mask test rely on this.
  fillGridMesh(preview, 2, 0.0f);
  DefaultMeshSetsData sets;
  sets.addUVSets(2);
  sets.addColorSet("Cd");
  sets.addShaderSet(0, "wood");
  sets.addShaderSet(2, "metal"); // id 1 is missing: its slot stays empty
  int size = 0;
  // The first call, with no buffer, reports the size needed. addChannel then makes a channel of
  // that many bytes, and the second call fills it in place. The size has to be asked for after the
  // last set is added, or the buffer would not match the content.
  ASSERT_FALSE(sets.writeToBuffer(nullptr, &size).isError());
  MeshChannel *c = addChannel(preview, CH_MESH_SETS, 0, CHANNEL_MESH_SETS, uint32_t(size), 1, nullptr);
  ASSERT_FALSE(sets.writeToBuffer(static_cast<char *>(c->data), &size).isError());

  MeshObjectList list;
  // Ranges are half open: faces 0 to 3 belong to the first object and 4 to 7 to the second, which
  // together cover the 8 preview faces. The voxel ranges split 3 voxels the same way, 0 for the
  // first object and 1 and 2 for the second.
  MeshObjectInfo a(7, "chair");
  a.addCounts(9, 8);
  a.setFaceRange(0, 4);
  a.setVoxelRange(0, 1);
  MeshObjectInfo b(8, "table");
  b.addCounts(4, 2);
  b.setFaceRange(4, 8);
  b.setVoxelRange(1, 3);
  list.addObject(a);
  list.addObject(b);
  // These are figures for the list as a whole and are separate from the per-object counts, whose
  // sums are 9 + 4 = 13 vertices and 8 + 2 = 10 faces.
  list.setNumFaces(8);
  list.setNumVertices(9);
  list.setNumVoxels(3);
  ASSERT_FALSE(list.writeToBuffer(nullptr, &size).isError());
  c = addChannel(preview, CH_OBJECT_LIST, 0, CHANNEL_PLAIN, uint32_t(size), 1, nullptr);
  ASSERT_FALSE(list.writeToBuffer(static_cast<char *>(c->data), &size).isError());

  preview.addChannel()->initString(CH_CONVERTER_TEXT, "ply2klmesh;test");
  const float frameOffset = 12.5f;
  addChannel(preview, CH_FRAME_OFFSET, 0, CHANNEL_PLAIN, 4, 1, &frameOffset);
  // The two offsets differ in x and z but agree in y, so a lookup half way gives (1 + 3) / 2 = 2
  // in x. The channel is described as two elements of 64 bytes, so Transform has to have exactly
  // that size.
  Transform motion[2];
  motion[0] = Transform(Matrix::identity(), 1.0, 2.0, 3.0);
  motion[1] = Transform(Matrix::identity(), 3.0, 2.0, 1.0);
  addChannel(preview, CH_MOTION_TRANSFORMS, 0, CHANNEL_PLAIN, 64, 2, motion);
}

// One frame with a mesh, a hair and a particle voxel, then the preview.
void fillFrame(MemorySource &source, int frame, float shift) {
  // The order of these calls fixes the voxel indices that tests use directly: 0 mesh, 1 hair, 2
  // particles, 3 preview. The shift moves the mesh and widens the boxes of mesh and preview, which
  // makes frames with different shifts distinguishable; hair and particles are filled alike for
  // any shift.
  fillGridMesh(source.add(frame, VOXEL_MESH, boxOf(0, 4 + shift)), 4, shift);
  fillHair(source.add(frame, VOXEL_HAIR, boxOf(-1, 1)), 5, 3);
  fillParticles(source.add(frame, VOXEL_PARTICLES, boxOf(-2, 2)), 17);
  fillPreview(source.add(frame, VOXEL_PREVIEW, boxOf(-2, 4 + shift)));
}

// Sets the frame of the source but not of the file, so the caller must have put the file on the
// matching frame. The two numbers can differ: after an append, frame 2 of the file is compared
// with frame 0 of the appended source.
void expectFrame(DefMeshFile &file, MemorySource &source, int frame) {
  source.setCurrentFrame(float(frame));
  ASSERT_EQ(file.getNumVoxels(), source.getNumVoxels());
  for (int i = 0; i < file.getNumVoxels(); ++i) {
    EXPECT_EQ(file.getVoxelFlags(i), source.getVoxelFlags(i));
    EXPECT_EQ(file.getVoxelBBox(i), source.getVoxelBBox(i));
    MeshVoxel *v = file.getVoxel(i, nullptr);
    ASSERT_NE(v, nullptr) << file.getLastError().getText().ptr();
    // The voxel taken from the source is not released here, so a test that compares the source's
    // get and release counters has to do so before calling this helper.
    expectSameChannels(*source.getVoxel(i, nullptr), *v);
    file.releaseVoxel(v, nullptr);
  }
}

TEST(KlmeshGolden, EmptyOneShotFileIs23Bytes) {
  ScratchDir dir;
  MemorySource empty;
  ASSERT_EQ(empty.saveToFile(dir.file("empty.klmesh").c_str()), 1);
  // The sizes add up to 6 + 1 + 4 + 8 + 4 = 23. The 64-bit 19 equals 6 + 1 + 4 + 8, the position
  // just after itself, where the final 32-bit zero stands.
  const Bytes expected = Bytes().text("klmesh").u8(0).u32(0x1000).u64(19).u32(0);
  EXPECT_EQ(readBytes(dir.file("empty.klmesh")), expected.v);
  // A source without voxels has the empty box; the base's defaults answer any index.
  EXPECT_EQ(empty.getBBox(), Box(0));
  EXPECT_EQ(empty.getVoxelBBoxAtSample(99, 0x10002), Box(0));
  EXPECT_EQ(empty.getShader(nullptr, 5).name.ptr(), nullptr);
  EXPECT_EQ(empty.getVoxelAtSample(0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(empty.getSourceKind(), 0);

  // An empty save reads back as a file with no frames, not as one frame without voxels.
  auto file = openFile(dir.file("empty.klmesh"));
  EXPECT_EQ(file->getNumFrames(), 0);
  EXPECT_EQ(file->getNumVoxels(), 0);
}

TEST(KlmeshGolden, EmptyIncrementalSaveIs27Bytes) {
  PMemStream stream(4096);
  MemorySource empty;
  ASSERT_EQ(empty.saveIncremental(&stream, 0), 1);
  std::vector<unsigned char> bytes(size_t(stream.size()));
  // Writing leaves the stream position behind the last byte, so it has to go back to the start
  // before the content can be read.
  stream.seek(0);
  int got = 0;
  stream.read(bytes.data(), int(bytes.size()), &got);
  // The same 23 bytes as the one-shot form, followed by one more 32-bit zero, which makes 27.
  EXPECT_EQ(bytes, Bytes().text("klmesh").u8(0).u32(0x1000).u64(19).u32(0).u32(0).v);
}

TEST(KlmeshGolden, VoxelWithoutChannelsIsFourZeroBytes) {
  PMemStream stream(64);
  MeshVoxel voxel;
  ASSERT_EQ(voxel.writeToStream(&stream), 1);
  EXPECT_EQ(stream.size(), 4);
}

TEST(KlmeshRoundTrip, OneShotSaveReadsBackEveryChannel) {
  ScratchDir dir;
  MemorySource source;
  fillFrame(source, 0, 0.0f);
  const std::string name = dir.file("one.klmesh");
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);
  // One get and one release for each of the 4 voxels: saving neither fetches a voxel twice nor
  // keeps hold of one. This has to be checked before expectFrame, which gets voxels from the
  // source again.
  EXPECT_EQ(source.gets, 4);
  EXPECT_EQ(source.releases, 4);
  // Saving marks every written descriptor compressed.
  for (auto &item : source.frames[0])
    for (int i = 0; i < item.voxel->numChannels; ++i) EXPECT_TRUE(item.voxel->channels[i].flags & CHANNEL_COMPRESSED);

  auto file = openFile(name);
  EXPECT_EQ(file->getNumFrames(), 1);
  EXPECT_EQ(file->getSourceKind(), 1);
  expectFrame(*file, source, 0);
  // The union of the four voxel boxes: the lower corner comes from the particles and the preview
  // at -2, the upper one from the mesh and the preview at 4.
  EXPECT_EQ(file->getBBox(), Box(Vector(-2, -2, -2), Vector(4, 4, 4)));

  // A context the host sets through the mesh-file interface reaches each voxel loaded afterwards.
  struct CountingContext : VoxelContext {
    int builds = 0;
    // The comma expression counts the call and then yields null, so the context builds nothing and
    // the test needs no real geometry.
    VoxelGeometry *buildStatic(const void *, int) override { return ++builds, nullptr; }
    VoxelGeometry *buildMoving(const void *, float, float, int) override { return ++builds, nullptr; }
  } context;
  // Goes through a MeshFile reference so that the call is resolved on the interface, not on
  // DefMeshFile. It must come before getVoxel, since a voxel gets its context when it is loaded.
  static_cast<MeshFile &>(*file).setVoxelContext(&context);
  MeshVoxel *hair = file->getVoxel(1, nullptr); // the hair voxel: its geometry is built by the context
  ASSERT_NE(hair, nullptr);
  // The caller owns the geometry it asked for. Here the context returns null, and deleting a null
  // pointer does nothing.
  delete hair->createGeometry(0, 0, 1);
  EXPECT_EQ(context.builds, 1);
  file->releaseVoxel(hair, nullptr);
}

TEST(KlmeshRoundTrip, PreviewCarriesMeshSetsObjectListAndFrameOffset) {
  ScratchDir dir;
  MemorySource source;
  fillFrame(source, 0, 0.0f);
  const std::string name = dir.file("preview.klmesh");
  // A null stream is refused with -1, which differs from the 0 that a failed file save returns.
  ASSERT_EQ(source.saveIncremental(nullptr, 0), -1);
  ASSERT_EQ(source.saveIncrementalFile(name, 0), 1);

  auto file = openFile(name);
  float offset = 0.0f;
  MeshFileParams params;
  // The params hold a pointer to the caller's variable, and setReadParams stores the frame offset
  // found in the file through it, so the variable has to be alive during that call.
  params.frameOffset = &offset;
  file->setReadParams(params);
  EXPECT_FLOAT_EQ(offset, 12.5f);

  MeshObjectList list;
  ASSERT_EQ(readObjectList(file.get(), list, CH_OBJECT_LIST), 1);
  ASSERT_EQ(list.getNumObjects(), 2);
  EXPECT_EQ(list.getTotalVertices(), 13);
  EXPECT_EQ(list.getTotalFaces(), 10);
  EXPECT_EQ(list.getNumVoxels(), 3);
  EXPECT_STREQ(list.getObject(1).name.ptr(), "table");
  EXPECT_EQ(list.getObject(1).endVoxel, 3);
  // The preview has no channel with this id, and the result is 0 instead of the 1 given for a list
  // that was found.
  EXPECT_EQ(readObjectList(file.get(), list, CH_HAIR_OBJECT_LIST), 0);

  // Without a resolver there are no shader names; with one, ids resolve through the
  // mesh sets of the preview, the missing id 1 included (as an empty name).
  EXPECT_EQ(file->getShader(nullptr, 0).name.ptr(), nullptr);
  file->setCurrentFrame(0.0f);
  MapResolver resolver;
  file->setShaderResolver(&resolver);
  NamedEntry wood = file->getShader(nullptr, 0);
  EXPECT_STREQ(wood.name.ptr(), "shader:wood");
  EXPECT_EQ(wood.value, 4);
  EXPECT_STREQ(file->getShader(nullptr, 2).name.ptr(), "shader:metal");
  EXPECT_EQ(file->getShader(nullptr, 9).name.ptr(), nullptr);
  // The three calls are for the slots 0, 1 and 2, the empty one included. Id 9 lies outside the
  // sets and never reaches the resolver, which would have given it a name starting with "shader:".
  EXPECT_EQ(resolver.calls, 3);

  MeshVoxel *preview = file->getVoxel(3, nullptr);
  ASSERT_NE(preview, nullptr);
  Transform mid;
  ASSERT_EQ(preview->getTransformAt(mid, 0.5f), 1);
  EXPECT_DOUBLE_EQ(mid.offset[0], 2.0);
  EXPECT_STREQ(static_cast<const char *>(preview->getChannel(CH_CONVERTER_TEXT)->data), "ply2klmesh;test");
  DefaultMeshSetsData sets;
  const MeshChannel *c = preview->getChannel(CH_MESH_SETS);
  ASSERT_FALSE(sets.readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError());
  EXPECT_EQ(sets.getNumSets(MESH_SET_UV), 2);
  EXPECT_STREQ(sets.getSetName(MESH_SET_UV, 1), "uvmap2");
  EXPECT_STREQ(sets.getSetName(MESH_SET_COLOR, 0), "Cd");
  // The count is the highest id plus one, so ids 0 and 2 make three slots.
  EXPECT_EQ(sets.getNumSets(MESH_SET_SHADER), 3);
  file->releaseVoxel(preview, nullptr);
}

TEST(KlmeshRoundTrip, IncrementalFramesAndVelocityFraction) {
  ScratchDir dir;
  MemorySource source;
  // Shifts of 0, 10 and 20 give every frame its own positions and boxes, so reading the wrong
  // frame fails the comparison.
  for (int f = 0; f < 3; ++f) fillFrame(source, f, float(f) * 10.0f);
  const std::string name = dir.file("frames.klmesh");
  ASSERT_EQ(source.saveIncrementalFile(name, 0), 1);

  auto file = openFile(name);
  ASSERT_EQ(file->getNumFrames(), 3);
  for (int f = 0; f < 3; ++f) {
    file->setCurrentFrame(float(f));
    expectFrame(*file, source, f);
  }
  // 4.5 in a 3-frame file is frame 1, half way: vertices move by half their velocity.
  file->setCurrentFrame(4.5f);
  EXPECT_EQ(file->getCurrentFrame(), 1);
  EXPECT_FLOAT_EQ(file->getFrameFraction(), 0.5f);
  MeshVoxel *moved = file->getVoxel(0, nullptr);
  ASSERT_NE(moved, nullptr);
  const float *p = moved->getVertices();
  const float *q = source.frames[1][0].voxel->getVertices();
  // The grid's velocity is (1, 2, 3), so half a frame adds (0.5, 1, 1.5). The source vertices are
  // the unmoved ones. Both have to be read before the voxel is released, as p points into its
  // data.
  EXPECT_FLOAT_EQ(p[0], q[0] + 0.5f);
  EXPECT_FLOAT_EQ(p[1], q[1] + 1.0f);
  EXPECT_FLOAT_EQ(p[2], q[2] + 1.5f);
  file->releaseVoxel(moved, nullptr);
  // A time before the first frame wraps from the end: -0.5 is frame 2, half way.
  file->setCurrentFrame(-0.5f);
  // Rounding -0.5 down gives -1 and leaves a fraction of 0.5; -1 plus 3 frames is 2. Truncating
  // toward zero would have given frame 0.
  EXPECT_EQ(file->getCurrentFrame(), 2);
  EXPECT_FLOAT_EQ(file->getFrameFraction(), 0.5f);
  MeshVoxel *wrapped = file->getVoxel(0, nullptr);
  ASSERT_NE(wrapped, nullptr);
  file->releaseVoxel(wrapped, nullptr);
}

TEST(KlmeshRoundTrip, AppendToMultiFrameFileAddsLastFrameAndKeepsOldOnes) {
  ScratchDir dir;
  const std::string name = dir.file("append.klmesh");
  MemorySource first;
  fillFrame(first, 0, 0.0f);
  fillFrame(first, 1, 5.0f);
  ASSERT_EQ(first.saveIncrementalFile(name, 0), 1);
  MemorySource second;
  fillFrame(second, 0, 7.0f);
  // The 1 asks for an append: the frames already in the file stay as they were and the source's
  // frame 0 becomes the third.
  ASSERT_EQ(second.saveIncrementalFile(name, 1), 1);
  auto file = openFile(name);
  ASSERT_EQ(file->getNumFrames(), 3);
  file->setCurrentFrame(0);
  expectFrame(*file, first, 0);
  file->setCurrentFrame(1);
  expectFrame(*file, first, 1);
  file->setCurrentFrame(2);
  expectFrame(*file, second, 0);
}

TEST(KlmeshRoundTrip, AppendToSingleFrameFileJoinsItsFrameUnlessANewFrameIsStarted) {
  ScratchDir dir;
  for (bool newFrame : {false, true}) {
    const std::string name = dir.file(newFrame ? "b.klmesh" : "a.klmesh");
    MemorySource first;
    fillGridMesh(first.add(0, VOXEL_MESH, boxOf(0, 1)), 2, 0.0f);
    // A one-shot save makes the single-frame file whose handling on append is tested here; the
    // flag passed below decides between joining that frame and starting another.
    ASSERT_EQ(first.saveToFile(name.c_str()), 1);
    MemorySource second;
    fillParticles(second.add(0, VOXEL_PARTICLES, boxOf(0, 2)), 3);
    ASSERT_EQ(second.saveIncrementalFile(name, 1, newFrame), 1);

    auto file = openFile(name);
    if (!newFrame) {
      ASSERT_EQ(file->getNumFrames(), 1);
      ASSERT_EQ(file->getNumVoxels(), 2);
      // The appended voxel goes behind the one already there, so existing indices keep their
      // meaning.
      EXPECT_EQ(file->getVoxelFlags(0), uint32_t(VOXEL_MESH));
      EXPECT_EQ(file->getVoxelFlags(1), uint32_t(VOXEL_PARTICLES));
    } else {
      ASSERT_EQ(file->getNumFrames(), 2);
      file->setCurrentFrame(1);
      ASSERT_EQ(file->getNumVoxels(), 1);
      MeshVoxel *v = file->getVoxel(0, nullptr);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->getNumParticles(), 3);
      file->releaseVoxel(v, nullptr);
    }
  }
}

TEST(KlmeshRoundTrip, EmptyFrameBetweenFramesDoesNotHideTheLaterOnes) {
  MemorySource source;
  fillGridMesh(source.add(0, VOXEL_MESH, boxOf(0, 1)), 1, 0.0f);
  source.frames.resize(2); // frame 1 has nothing
  fillGridMesh(source.add(2, VOXEL_MESH, boxOf(0, 1)), 1, 3.0f);
  ScratchDir dir;
  const std::string name = dir.file("gap.klmesh");
  ASSERT_EQ(source.saveIncrementalFile(name, 0), 1);

  auto file = openFile(name);
  ASSERT_EQ(file->getNumFrames(), 3);
  file->setCurrentFrame(1);
  ASSERT_EQ(file->getNumVoxels(), 1);
  EXPECT_EQ(file->getVoxelFlags(0), uint32_t(VOXEL_PREVIEW));
  EXPECT_TRUE(file->getVoxelBBox(0).isEmpty());
  MeshVoxel *placeholder = file->getVoxel(0, nullptr);
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->numChannels, 0);
  file->releaseVoxel(placeholder, nullptr);
  file->setCurrentFrame(2);
  expectFrame(*file, source, 2);
}

TEST(KlmeshReader, SharedVoxelIsReadOnceAndFreedByItsLastUser) {
  ScratchDir dir;
  MemorySource source;
  fillFrame(source, 0, 0.0f);
  const std::string name = dir.file("shared.klmesh");
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);
  auto file = openFile(name);

  // The variables that should end up as 0 start at 7, so the checks show that the reader really
  // writes a 0 and does not just leave them alone.
  uint64_t added1 = 0, added2 = 7, freed1 = 7, freed2 = 0;
  MeshVoxel *a = file->getVoxel(0, &added1);
  MeshVoxel *b = file->getVoxel(0, &added2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(uint64_t(a->getMemUsage()), added1);
  // Both calls return the same object, and its memory is reported to the first caller alone, so
  // that a host adding up these numbers counts it once.
  EXPECT_EQ(added2, 0u);
  // unloadVoxel by index and releaseVoxel by pointer give up the same kind of use. With two users,
  // the first one to leave frees nothing and the second frees the full amount that was added.
  file->unloadVoxel(0, &freed1);
  EXPECT_EQ(freed1, 0u);
  file->releaseVoxel(b, &freed2);
  EXPECT_EQ(freed2, added1);
  // A further release of a voxel that is gone changes nothing.
  file->unloadVoxel(0, &freed2);
  EXPECT_EQ(freed2, 0u);
  // An index past the end is answered with null or 0, not treated as an error to stop on.
  EXPECT_EQ(file->getVoxel(99, nullptr), nullptr);
  EXPECT_EQ(file->getVoxelFlags(99), 0u);
}

TEST(KlmeshReader, UnopenedReaderAndFileWithoutFrameOffset) {
  DefMeshFile unopened;
  EXPECT_EQ(unopened.getNumFrames(), 0);
  EXPECT_EQ(unopened.getNumVoxels(), 0);
  EXPECT_EQ(unopened.getVoxelFlags(0), 0u);
  EXPECT_EQ(unopened.getVoxelBBox(0), Box(0));
  EXPECT_EQ(unopened.getVoxel(0, nullptr), nullptr);
  unopened.setCurrentFrame(2.0f);
  EXPECT_EQ(unopened.getShader(nullptr, 0).name.ptr(), nullptr);

  ScratchDir dir;
  MemorySource source;
  fillGridMesh(source.add(0, VOXEL_PREVIEW, boxOf(0, 1)), 1, 0.0f);
  const std::string name = dir.file("plain.klmesh");
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);
  auto file = openFile(name);
  // The file has no frame offset channel, so the caller's value must survive. -3 is used because a
  // reader that stored a default of 0 would then be noticed.
  float offset = -3.0f;
  MeshFileParams params;
  params.frameOffset = &offset;
  file->setReadParams(params);
  EXPECT_EQ(offset, -3.0f);
  // A failed readFile also drops the file that was open before: the reader then reports no frames,
  // with the reason kept in its last error.
  EXPECT_EQ(file->readFile(dir.file("missing.klmesh").c_str()), 0);
  EXPECT_EQ(file->getLastError().getCode(0), -1);
  EXPECT_EQ(file->getNumFrames(), 0);
}

TEST(KlmeshReader, MasksHideVoxelsAndThinThePreview) {
  ScratchDir dir;
  MemorySource source;
  fillFrame(source, 0, 0.0f);
  const std::string name = dir.file("mask.klmesh");
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);
  auto file = openFile(name);

  BitMask voxels;
  voxels.init(3, true);
  file->setVoxelMask(voxels); // fewer bits than voxels: nothing changes
  EXPECT_EQ(file->getVoxelFlags(1), uint32_t(VOXEL_HAIR));
  voxels.init(4, true);
  // A cleared bit hides the voxel. Its kind stays readable in the flags, and the masked flag is
  // added to it.
  voxels.set(1, false);
  file->setVoxelMask(voxels);
  EXPECT_EQ(file->getVoxelFlags(1), uint32_t(VOXEL_HAIR) | DefMeshFile::kMaskedFlag);
  EXPECT_EQ(file->getVoxelFlags(0), uint32_t(VOXEL_MESH));

  BitMask faces;
  faces.init(8, false);
  faces.set(1, true);
  faces.set(6, true);
  // The mask acts when the preview is loaded, so it has to be set before getVoxel. Set bits are
  // the faces to keep.
  file->setPreviewFaceMask(faces);
  MeshVoxel *preview = file->getVoxel(3, nullptr);
  ASSERT_NE(preview, nullptr);
  ASSERT_EQ(preview->getNumFaces(), 2);
  const int *kept = preview->getFaces();
  const int *all = source.frames[0][3].voxel->getFaces();
  // A face is three 4-byte indices, 12 bytes, so face 1 starts at index 3 and face 6 at index 18.
  // The kept faces stay in their old order and are packed together.
  EXPECT_EQ(memcmp(kept, all + 3, 12), 0);
  EXPECT_EQ(memcmp(kept + 3, all + 18, 12), 0);
  // Channels with one element per face have to shrink along with the faces, or the entries would
  // no longer line up.
  EXPECT_EQ(preview->getChannel(CH_FACE_INFO)->numElements, 2u);
  file->releaseVoxel(preview, nullptr);
  // Other voxels are not thinned.
  MeshVoxel *mesh = file->getVoxel(0, nullptr);
  // 4 * 4 * 2 = 32 faces, the full mesh.
  EXPECT_EQ(mesh->getNumFaces(), 32);
  file->releaseVoxel(mesh, nullptr);
}

// Writes one file of every kind into KLMESH_CORPUS_DIR, for the independent reader of
// the format (klmesh_format_test.py). Without the variable it only checks that the
// files open.
TEST(KlmeshCorpus, WritesEveryKindOfFile) {
  const char *target = getenv("KLMESH_CORPUS_DIR");
  ScratchDir scratch;
  // Files go to the folder given by the variable, where they outlive the test, or else to the
  // scratch folder, which needs no setup.
  auto path = [&](const char *name) { return target ? std::string(target) + "/" + name : scratch.file(name); };

  MemorySource empty;
  ASSERT_EQ(empty.saveToFile(path("empty_oneshot.klmesh").c_str()), 1);
  ASSERT_EQ(empty.saveIncrementalFile(path("empty_incremental.klmesh"), 0), 1);
  MemorySource one;
  fillFrame(one, 0, 0.0f);
  MeshVoxel &odd = one.add(0, VOXEL_MESH, boxOf(0, 0));
  addChannel(odd, 1999, 0, 0, 0, 0, nullptr); // an empty channel without data
  // The 4 bytes are the three letters and the terminating zero.
  addChannel(odd, CH_USER_ATTRIBUTES, 0, CHANNEL_PLAIN, 4, 1, "abc");
  addChannel(odd, 3001, 0, CHANNEL_POINT_CLOUD, 0, 0, nullptr); // a map the voxel lacks
  const int32_t two = 2;
  addChannel(odd, CH_INSTANCE_SOURCE, 0, CHANNEL_PLAIN, 4, 1, &two);
  ASSERT_EQ(one.saveToFile(path("oneshot.klmesh").c_str()), 1);

  MemorySource frames;
  for (int f = 0; f < 3; ++f) fillFrame(frames, f, float(f));
  frames.frames.resize(4); // an empty last-but-one frame
  fillParticles(frames.add(4, VOXEL_PARTICLES, boxOf(0, 1)), 1000);
  ASSERT_EQ(frames.saveIncrementalFile(path("frames.klmesh"), 0), 1);
  MemorySource more;
  fillFrame(more, 0, 9.0f);
  // Must follow the save above, which starts the file afresh. It adds a sixth frame after the
  // three full ones, the empty one and the particles.
  ASSERT_EQ(more.saveIncrementalFile(path("frames.klmesh"), 1), 1);
  // The system's own reader takes every voxel of every frame.
  for (const char *name : {"oneshot.klmesh", "frames.klmesh"}) {
    auto file = openFile(path(name));
    EXPECT_GT(file->getNumFrames(), 0);
    for (int f = 0; f < file->getNumFrames(); ++f) {
      file->setCurrentFrame(float(f));
      for (int i = 0; i < file->getNumVoxels(); ++i) {
        MeshVoxel *v = file->getVoxel(i, nullptr);
        ASSERT_NE(v, nullptr) << name << " frame " << f << " voxel " << i;
        file->releaseVoxel(v, nullptr);
      }
    }
  }
}

// Reads every .klmesh file in KLMESH_FOREIGN_DIR (written by the independent writer in
// klmesh_format.py) and writes what it found to summary.txt there, for that test to
// compare with what it wrote.
TEST(KlmeshForeign, SummarisesFilesOfAnotherWriter) {
  const char *folder = getenv("KLMESH_FOREIGN_DIR");
  // Without the folder there is nothing to read, so the test reports itself as skipped and not as
  // passed.
  if (!folder) GTEST_SKIP() << "KLMESH_FOREIGN_DIR not set";
  std::vector<std::string> names;
  if (DIR *d = opendir(folder)) {
    while (dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      // The ending is 7 characters long. Asking for more than 7 keeps the substr position in range
      // and leaves out a file called just ".klmesh".
      if (n.size() > 7 && n.substr(n.size() - 7) == ".klmesh") names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order, so the names are sorted to make the summary come out the same on
  // every run.
  std::sort(names.begin(), names.end());
  std::ofstream out(std::string(folder) + "/summary.txt");
  for (const std::string &n : names) {
    DefMeshFile file;
    // A file that cannot be opened gets a line with its error code, and the loop goes on, so one
    // bad file does not hide the rest.
    if (!file.readFile((std::string(folder) + "/" + n).c_str())) {
      out << "file " << n << " refused " << file.getLastError().getCode(0) << "\n";
      continue;
    }
    out << "file " << n << " frames " << file.getNumFrames() << "\n";
    for (int f = 0; f < file.getNumFrames(); ++f) {
      file.setCurrentFrame(float(f));
      for (int i = 0; i < file.getNumVoxels(); ++i) {
        MeshVoxel *v = file.getVoxel(i, nullptr);
        // The start of the line is written before the voxel is checked, so it ends either in
        // "refused" or in the channel count, and the reader of the summary sees one line per voxel
        // in both cases.
        out << "voxel " << f << " " << i << " " << file.getVoxelFlags(i) << " ";
        if (!v) {
          out << "refused\n";
          continue;
        }
        out << v->numChannels << "\n";
        for (int c = 0; c < v->numChannels; ++c) {
          const MeshChannel &ch = v->channels[c];
          // The checksum covers the channel's data as the reader returns it. A channel without
          // data is given 0, so null is not passed to crc32.
          const uLong crc = ch.data ? crc32(0, static_cast<const Bytef *>(ch.data), uInt(ch.byteSize())) : 0;
          out << "channel " << ch.id << " " << ch.depId << " " << ch.flags << " " << ch.elementSize << " "
              << ch.numElements << " " << crc << "\n";
        }
        file.releaseVoxel(v, nullptr);
      }
    }
  }
}

} // namespace
