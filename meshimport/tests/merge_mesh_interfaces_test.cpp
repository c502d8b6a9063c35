// -mergeFiles' merged source over readers held in memory: frames, the sampled preview,
// map channels and shader IDs renumbered into one space, the readers' own arrays left as
// they were, and the driver's argument errors.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meshfile/blob_channel.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/tests/klmesh_test_support.h"
#include "meshfile/face_info.h"
#include "meshimport/merge_mesh_interfaces.h"

namespace {

using klmeshtest::MemorySource;
using KUtils::FaceInfo;
using KUtils::MergeMeshInterfaces;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;

// Each T becomes one element, so the element size is sizeof(T): a vector of floats gives 4-byte
// elements, and channels with 12-byte elements call init themselves. ASSERT_TRUE returns only from
// this helper, so a failed init is recorded while the calling test runs on.
template <typename T>
void addChannel(MeshVoxel &v, uint16_t id, uint16_t dep, uint32_t flags, const std::vector<T> &data) {
  MeshChannel *c = v.addChannel();
  ASSERT_TRUE(c->init(sizeof(T), uint32_t(data.size()), id, dep, flags, true));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!data.empty()) memcpy(c->data, data.data(), data.size() * sizeof(T));
}

struct Triangle {
  float p[9];
};

// A mesh voxel of `faces` separate triangles whose face info names shader `shader`, and
// map channels 1000 + k (one per entry of maps) over the vertex faces.
void addMesh(MemorySource &src, int frame, int faces, int shader, int maps) {
  MeshVoxel &v = src.add(frame, KUtils::VOXEL_MESH, klmeshtest::boxOf(0, 1));
  std::vector<float> p(size_t(9 * faces), 0.0f);
  std::vector<int32_t> t;
  // Indices simply count up, so no two triangles share a corner: face 1 uses points 3, 4 and 5.
  for (int i = 0; i < 3 * faces; ++i) t.push_back(i);
  addChannel(v, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, p);
  // Three int32 indices form one 12-byte element here, so numElements is the face count and not
  // three times it.
  MeshChannel *c = v.addChannel();
  ASSERT_TRUE(c->init(12, uint32_t(faces), KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, true));
  memcpy(c->data, t.data(), t.size() * 4);
  addChannel(v, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO,
             std::vector<FaceInfo>(size_t(faces), FaceInfo{0, 7, shader}));
  // Channel 1000 + k is filled with the value k. After the merge renumbers the channels, the value
  // still tells which source channel the data came from.
  for (int k = 0; k < maps; ++k)
    addChannel(v, uint16_t(1000 + k), KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX,
               std::vector<float>(p.size(), float(k)));
}

// A preview of `faces` triangles with its mesh sets and an object list of one object.
void addPreview(MemorySource &src, int frame, int faces, std::vector<const char *> uv,
                std::vector<const char *> colours, std::vector<const char *> shaders) {
  MeshVoxel &v = src.add(frame, KUtils::VOXEL_PREVIEW, klmeshtest::boxOf(0, 2));
  std::vector<float> p;
  std::vector<int32_t> t;
  for (int i = 0; i < faces; ++i) {
    // Triangle i lies in the plane x = i and owns points 3i to 3i + 2, so any subset of faces can
    // be kept without touching another's corners.
    p.insert(p.end(), {float(i), 0, 0, float(i), 1, 0, float(i), 0, 1});
    t.insert(t.end(), {3 * i, 3 * i + 1, 3 * i + 2});
  }
  MeshChannel *c = v.addChannel();
  ASSERT_TRUE(
      c->init(12, uint32_t(3 * faces), KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, true));
  memcpy(c->data, p.data(), p.size() * 4);
  c = v.addChannel();
  ASSERT_TRUE(c->init(12, uint32_t(faces), KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, true));
  memcpy(c->data, t.data(), t.size() * 4);
  // Every face names shader 1, the second entry of the shader list, so the tests can tell a
  // renumbered ID from a default of 0.
  addChannel(v, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO,
             std::vector<FaceInfo>(size_t(faces), FaceInfo{0, 7, 1}));
  KUtils::DefaultMeshSetsData sets;
  for (const char *n : uv) sets.addUVSet(n);
  for (const char *n : colours) sets.addColorSet(n);
  // A shader's ID is its position in the list, the same numbering the face info uses.
  for (size_t i = 0; i < shaders.size(); ++i) sets.addShaderSet(int(i), shaders[i]);
  ASSERT_TRUE(KUtils::addBlobChannel(&v, KUtils::CH_MESH_SETS, KUtils::CHANNEL_MESH_SETS, sets));
  KUtils::MeshObjectList list;
  KUtils::MeshObjectInfo o(7, "thing");
  // The end of a range is exclusive: the object covers faces 0 to faces - 1 and the single voxel
  // 0.
  o.setFaceRange(0, faces);
  o.setVoxelRange(0, 1);
  list.addObject(o);
  ASSERT_TRUE(KUtils::addBlobChannel(&v, KUtils::CH_OBJECT_LIST, KUtils::CHANNEL_PLAIN, list));
}

// IDs come back in the order the channels are stored, so comparisons with this list check the
// order as well as the set.
std::vector<int> ids(const MeshVoxel *v) {
  std::vector<int> out;
  for (int i = 0; i < v->numChannels; ++i) out.push_back(v->channels[i].id);
  return out;
}

// EXPECT is used because ASSERT needs a function returning void. A voxel without the channel fails
// the test and yields empty sets instead of dereferencing null.
KUtils::DefaultMeshSetsData setsOf(MeshVoxel *v) {
  KUtils::DefaultMeshSetsData sets;
  const MeshChannel *c = v->getChannel(KUtils::CH_MESH_SETS);
  EXPECT_NE(c, nullptr);
  if (c) {
    EXPECT_FALSE(sets.readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError());
  }
  return sets;
}

TEST(MergeFiles, FramesPreviewStepSetsAndShaders) {
  auto *a = new MemorySource;
  auto *b = new MemorySource;
  // The inputs differ in length, 5 frames against 3. The merged source takes the longer one, and
  // frames 3 and 4 show what happens once the shorter has run out.
  for (int f = 0; f < 5; ++f) {
    addMesh(*a, f, 4, 1, 2);
    addPreview(*a, f, 6000, {"map1", "uv2"}, {}, {"a", "b"});
  }
  for (int f = 0; f < 3; ++f) {
    addMesh(*b, f, 4, 1, 2);
    addPreview(*b, f, 8000, {"uv2"}, {"Cd"}, {"a", "c"});
  }
  KUtils::HashMap<const char *, int> materials;
  MergeMeshInterfaces merged({a, b}, 9973, 1000, 1000, 0, &materials);
  EXPECT_EQ(merged.getNumFrames(), 5);
  merged.setCurrentFrame(0.0f);
  // Each input has one mesh voxel and one preview. The mesh voxels stay separate at 0 and 1 in
  // input order, and the two previews become one voxel at index 2.
  ASSERT_EQ(merged.getNumVoxels(), 3);
  EXPECT_EQ(merged.getVoxelFlags(2), uint32_t(KUtils::VOXEL_PREVIEW));
  // Only the preview boxes reach 2; the mesh boxes end at 1.
  EXPECT_EQ(merged.getVoxelBBox(2).pmax.x, 2.0f);

  // 6000 + 8000 preview faces at a budget of 9973: every second one, 7000.
  MeshVoxel *preview = merged.getVoxel(2, nullptr);
  EXPECT_EQ(ids(preview), (std::vector<int>{0, 1, 6, 8, 12}));
  EXPECT_EQ(preview->getChannel(KUtils::CH_FACES)->numElements, 7000u);
  EXPECT_EQ(preview->getChannel(KUtils::CH_FACE_INFO)->flags & 0xff, uint32_t(KUtils::CHANNEL_FACE_INFO));
  const FaceInfo *info = static_cast<const FaceInfo *>(preview->getChannel(KUtils::CH_FACE_INFO)->data);
  EXPECT_EQ(info[0].materialId, 1);    // a's "b"
  // The last face comes from the second input: its shader 1 moves up by the first input's two
  // shaders, 1 + 2 = 3.
  EXPECT_EQ(info[6999].materialId, 3); // b's "c"
  KUtils::DefaultMeshSetsData sets = setsOf(preview);
  // UV sets are joined by name: "uv2" occurs in both inputs but is listed once.
  ASSERT_EQ(sets.getNumSets(KUtils::MESH_SET_UV), 2);
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_UV, 0), "map1");
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_UV, 1), "uv2");
  ASSERT_EQ(sets.getNumSets(KUtils::MESH_SET_COLOR), 1);
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_COLOR, 0), "Cd");
  // Shaders are not joined by name with a 0 as the fifth constructor argument, so "a" appears at
  // both 0 and 2.
  ASSERT_EQ(sets.getNumSets(KUtils::MESH_SET_SHADER), 4);
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_SHADER, 2), "a");
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_SHADER, 3), "c");
  KUtils::MeshObjectList list;
  const MeshChannel *lc = preview->getChannel(KUtils::CH_OBJECT_LIST);
  ASSERT_FALSE(list.readFromBuffer(static_cast<const char *>(lc->data), int(lc->byteSize())).isError());
  ASSERT_EQ(list.getNumObjects(), 2);
  // Object ranges follow the sampling: 6000 / 2 = 3000 faces, then 8000 / 2 = 4000 more, ending at
  // 7000.
  EXPECT_EQ(list.getObject(0).endFace, 3000);
  EXPECT_EQ(list.getObject(1).firstFace, 3000);
  EXPECT_EQ(list.getObject(1).endFace, 7000);
  // The second object's voxel 0 is shifted past the first input's one mesh voxel.
  EXPECT_EQ(list.getObject(1).firstVoxel, 1);
  merged.releaseVoxel(preview, nullptr);

  // The second input's map channels 1000 (uv2) and 1001 (Cd) become 1001 and 1002, its
  // shader 1 becomes 3; its own voxel is unchanged after it was given back.
  MeshVoxel *v = merged.getVoxel(1, nullptr);
  // Colour sets are numbered after all merged UV sets, so with two UV sets "Cd" lands on 1000 + 2.
  EXPECT_EQ(ids(v), (std::vector<int>{0, 1, 6, 1001, 1002}));
  EXPECT_EQ(static_cast<const FaceInfo *>(v->getChannel(KUtils::CH_FACE_INFO)->data)[0].materialId, 3);
  // The value 1 marks the data of the source's channel 1001, so the contents moved along with the
  // ID.
  EXPECT_EQ(static_cast<const float *>(v->getChannel(1002)->data)[0], 1.0f);
  merged.releaseVoxel(v, nullptr);
  MeshVoxel &own = *b->frames[0][0].voxel;
  EXPECT_EQ(ids(&own), (std::vector<int>{0, 1, 6, 1000, 1001}));
  EXPECT_EQ(static_cast<const FaceInfo *>(own.getChannel(KUtils::CH_FACE_INFO)->data)[0].materialId, 1);
  // Every voxel taken from the input, for the preview too, must have been given back by now.
  EXPECT_EQ(b->releases, b->gets);

  // Frames 3 and 4 hold the first input alone.
  merged.setCurrentFrame(3.0f);
  EXPECT_EQ(merged.getNumVoxels(), 2);
  preview = merged.getVoxel(1, nullptr);
  // 6000 faces fit the budget of 9973, so none are skipped.
  EXPECT_EQ(preview->getChannel(KUtils::CH_FACES)->numElements, 6000u);
  EXPECT_EQ(setsOf(preview).getNumSets(KUtils::MESH_SET_SHADER), 2);
  merged.releaseVoxel(preview, nullptr);
}

TEST(MergeFiles, MergedShadersShareIdsByName) {
  auto *a = new MemorySource;
  auto *b = new MemorySource;
  addMesh(*a, 0, 2, 1, 0);
  addPreview(*a, 0, 2, {}, {}, {"a", "b"});
  addMesh(*b, 0, 2, 1, 0);
  addPreview(*b, 0, 2, {}, {}, {"a", "c"});
  // A .mtl gave "m" and "b" their numbers first.
  KUtils::HashMap<const char *, int> materials;
  // IDs 0 and 1 are taken, so new names start at 2: "a" gets 2, "b" is found at 1, and "c" gets 3.
  materials.insert("m", 0);
  materials.insert("b", 1);
  MergeMeshInterfaces merged({a, b}, 100, 100, 100, 1, &materials);
  merged.setCurrentFrame(0.0f);
  const auto &names = merged.getShaderNames();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_STREQ(names[0].ptr(), "m");
  EXPECT_STREQ(names[1].ptr(), "b");
  EXPECT_STREQ(names[2].ptr(), "a");
  EXPECT_STREQ(names[3].ptr(), "c");
  MeshVoxel *v = merged.getVoxel(0, nullptr);
  // Index 1 means "b" in the first input and "c" in the second, hence 1 here and 3 for the next
  // voxel.
  EXPECT_EQ(static_cast<const FaceInfo *>(v->getChannel(KUtils::CH_FACE_INFO)->data)[0].materialId, 1);
  merged.releaseVoxel(v, nullptr);
  v = merged.getVoxel(1, nullptr);
  EXPECT_EQ(static_cast<const FaceInfo *>(v->getChannel(KUtils::CH_FACE_INFO)->data)[0].materialId, 3);
  merged.releaseVoxel(v, nullptr);
  // The names stay at their IDs in the next frame.
  merged.setCurrentFrame(0.0f);
  // Setting a frame again must find the known names instead of appending them, or the count would
  // grow past 4.
  EXPECT_EQ(merged.getShaderNames().size(), 4u);
  EXPECT_STREQ(merged.getShaderNames()[3].ptr(), "c");
}

// The list of names grows from none to two, so each call gets past the previous check and meets
// the next one: inputs, then their number, then the output.
TEST(MergeFiles, DriverArguments) {
  KUtils::ConverterSettings settings;
  KUtils::Table<KUtils::CharString> names;
  EXPECT_STREQ(KUtils::mergeInputFiles(settings, names).first()->message, "No input files specified.");
  names.append(KUtils::CharString("a.obj"));
  const KUtils::ErrorChain one = KUtils::mergeInputFiles(settings, names);
  EXPECT_EQ(one.getCode(0), -2);
  EXPECT_STREQ(one.first()->message, "Only one input file specified. Specify at least two files to merge.");
  names.append(KUtils::CharString("b.obj"));
  EXPECT_STREQ(KUtils::mergeInputFiles(settings, names).first()->message, "No output file specified.");
}

} // namespace
