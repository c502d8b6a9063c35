// Merging a source's voxels before they are split: re-based indices, zero padding of the
// channels some voxels lack, motion transforms baked in (outside the source's own arrays),
// hair strands, the object lists and the messages for a kind without voxels.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/tests/klmesh_test_support.h"
#include "meshfile/voxel_merge.h"
#include "scenelang/transform.h"
#include "utils/tests/recording_progress.h"

namespace {

using klmeshtest::MemorySource;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;
using KUtils::Vector;
using KUtils::VoxelMerge;

// Fills a MemorySource with small voxels, runs VoxelMerge over it and compares the merged channels
// element by element. The helpers write typed vectors into channels and read them back as vectors.
// The merger gathers the source voxels of one kind into one voxel of its own, which getVoxel hands
// out and releaseVoxel empties. Expected values follow from the source order: elements of the
// first voxel come first, and those of the second start where they end.
template <typename T>
void addChannel(MeshVoxel &v, uint16_t id, uint16_t dep, uint32_t flags, const std::vector<T> &data,
                uint32_t elementSize = 12) {
  // The element count comes from the byte size: 36 floats in elements of 12 bytes make 12
  // elements. A failed ASSERT leaves only this helper, not the test that called it.
  MeshChannel *c = v.addChannel();
  const uint32_t count = uint32_t(data.size() * sizeof(T) / elementSize);
  ASSERT_TRUE(c->init(elementSize, count, id, dep, flags, true));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) memcpy(c->data, data.data(), data.size() * sizeof(T));
}

// Copies the channel out as a flat array of T, so 30 faces give 90 ints. A missing channel reads
// as an empty vector, just like one without elements.
template <typename T> std::vector<T> channelData(const MeshVoxel *v, uint16_t id) {
  const MeshChannel *c = v->getChannel(id);
  if (!c) return {};
  const T *p = static_cast<const T *>(c->data);
  return std::vector<T>(p, p + c->elementSize * c->numElements / sizeof(T));
}

// A mesh voxel of f faces over n vertices at height z; face k is (k % n, (k+1) % n, (k+2) % n).
MeshVoxel &meshVoxel(MemorySource &src, int n, int f, float z) {
  MeshVoxel &v = src.add(0, KUtils::VOXEL_MESH, klmeshtest::boxOf(0, 1));
  std::vector<float> p;
  for (int i = 0; i < n; ++i) p.insert(p.end(), {float(i), 0.0f, z});
  std::vector<int32_t> t;
  // The modulo keeps indices below n when there are more faces than vertices: with n = 8, face 7
  // is (7, 0, 1) and face 8 repeats face 0.
  for (int k = 0; k < f; ++k) t.insert(t.end(), {k % n, (k + 1) % n, (k + 2) % n});
  addChannel(v, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, p);
  addChannel(v, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, t);
  return v;
}

// Stores one transform as a single plain element of 64 bytes; the matrix is the linear part and x,
// y, z the offset.
void addTransform(MeshVoxel &v, const KUtils::Matrix &m, double x, double y, double z) {
  const KUtils::Transform t(m, x, y, z);
  MeshChannel *c = v.addChannel();
  ASSERT_TRUE(c->init(64, 1, KUtils::CH_MOTION_TRANSFORMS, 0, KUtils::CHANNEL_PLAIN, true));
  memcpy(c->data, &t, 64);
}

TEST(VoxelMerge, FacesAreRebasedAndMissingChannelsPadded) {
  MemorySource src;
  meshVoxel(src, 8, 10, 0.0f);
  MeshVoxel &second = meshVoxel(src, 12, 20, 1.0f);
  // Velocities only in the second voxel; a map channel with its own faces only in the first.
  addChannel(second, KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, std::vector<float>(36, 1.0f));
  MeshVoxel &first = *src.frames[0][0].voxel;
  // Five map vertices that depend on channel 2001 instead of the mesh faces, so their number has
  // nothing to do with the 8 mesh vertices.
  addChannel(first, 1001, 2001, KUtils::CHANNEL_PER_VERTEX, std::vector<float>(3 * 5, 0.5f));
  addChannel(first, 2001, 0, KUtils::CHANNEL_INDEX, std::vector<int32_t>(30, 4));
  // The channels of the merged voxel come out in id order whatever the source order.
  addChannel(first, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO, std::vector<int32_t>(30, 7));

  RecordingProgress progress;
  VoxelMerge merge(&src, &progress);
  merge.mergeVoxels(KUtils::VOXEL_MESH);
  ASSERT_EQ(merge.getNumVoxels(), 1);
  EXPECT_EQ(merge.getVoxelFlags(0), uint32_t(KUtils::VOXEL_MESH));
  MeshVoxel *v = merge.getVoxel(0, nullptr);
  std::vector<int> ids;
  for (int i = 0; i < v->numChannels; ++i) ids.push_back(v->channels[i].id);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 6, 7, 1001, 2001}));
  const auto faces = channelData<int32_t>(v, KUtils::CH_FACES);
  ASSERT_EQ(faces.size(), 90u);
  // The first voxel's 10 faces fill entries 0 to 29. Entry 30 starts the second voxel's face (0,
  // 1, 2), raised by the 8 vertices that come before it.
  EXPECT_EQ(std::vector<int32_t>(faces.begin() + 30, faces.begin() + 33), (std::vector<int32_t>{8, 9, 10}));
  EXPECT_EQ(channelData<float>(v, KUtils::CH_VERTICES).size(), 60u);
  const auto velocities = channelData<float>(v, KUtils::CH_VELOCITIES);
  ASSERT_EQ(velocities.size(), 60u);
  // The first voxel has no velocities, so its 8 vertices give 24 zeros, entries 0 to 23. Without
  // that padding the second voxel's velocities would land on the wrong vertices.
  EXPECT_EQ(velocities[23], 0.0f);
  EXPECT_EQ(velocities[24], 1.0f);
  const auto mapFaces = channelData<int32_t>(v, 2001);
  ASSERT_EQ(mapFaces.size(), 90u);
  EXPECT_EQ(mapFaces[29], 4);
  // The second voxel's 20 faces need map faces as well, so zeros follow the first voxel's 30
  // indices.
  EXPECT_EQ(mapFaces[30], 0);
  // The map vertices are not padded: the second voxel has no map faces of its own, so the 5
  // vertices of the first remain the only ones.
  EXPECT_EQ(channelData<float>(v, 1001).size(), 15u);
  const auto info = channelData<int32_t>(v, KUtils::CH_FACE_INFO);
  ASSERT_EQ(info.size(), 90u);
  EXPECT_EQ(info[29], 7);
  EXPECT_EQ(info[30], 0);
  // The source voxels were released and left as they were.
  EXPECT_EQ(src.releases, 2);
  // Still 0 and not 8: the re-basing is done on the merged copy, not in the source's array.
  EXPECT_EQ(channelData<int32_t>(&second, KUtils::CH_FACES)[0], 0);

  merge.mergeVoxels(KUtils::VOXEL_HAIR);
  // A kind without voxels adds nothing and leaves the earlier mesh result in place.
  EXPECT_EQ(merge.getNumVoxels(), 1);
  ASSERT_FALSE(progress.messages.empty());
  EXPECT_EQ(progress.messages.back().level, KUtils::LEVEL_INFO);
  EXPECT_EQ(progress.messages.back().text, "No hair voxels found!");
}

TEST(VoxelMerge, MotionTransformsAreBakedOutsideTheSourceArrays) {
  MemorySource src;
  MeshVoxel &a = meshVoxel(src, 3, 1, 0.0f);
  addChannel(a, KUtils::CH_NORMALS, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, std::vector<float>(9, 1.0f));
  addChannel(a, KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, std::vector<float>(9, 1.0f));
  addTransform(a, KUtils::Matrix::identity(), 1.0, 2.0, 3.0);
  MeshVoxel &b = meshVoxel(src, 3, 1, 0.0f);
  addChannel(b, KUtils::CH_NORMALS, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, std::vector<float>(9, 1.0f));
  addChannel(b, KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, std::vector<float>(9, 1.0f));
  // A pure scaling by 2, which moves positions, normals and velocities by different factors, so a
  // mix-up between them shows.
  addTransform(b, KUtils::Matrix(Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2)), 0.0, 0.0, 0.0);

  // Two rounds over one source: had the first merge moved the source's own arrays, the second
  // would apply the transforms twice.
  for (int round = 0; round < 2; ++round) {
    // A second merge of the same source sees the voxels unmoved.
    VoxelMerge merge(&src, nullptr);
    merge.mergeVoxels(KUtils::VOXEL_MESH);
    MeshVoxel *v = merge.getVoxel(0, nullptr);
    // The transforms are already in the positions, so the merged voxel must not carry them and
    // have them applied again.
    EXPECT_EQ(v->getChannel(KUtils::CH_MOTION_TRANSFORMS), nullptr);
    const auto p = channelData<float>(v, KUtils::CH_VERTICES);
    ASSERT_EQ(p.size(), 18u);
    EXPECT_EQ((std::vector<float>(p.begin(), p.begin() + 6)), (std::vector<float>{1, 2, 3, 2, 2, 3}));
    // The second voxel starts at vertex 3, float 9. Its points (0, 0, 0) and (1, 0, 0) double to
    // (0, 0, 0) and (2, 0, 0).
    EXPECT_EQ((std::vector<float>(p.begin() + 9, p.begin() + 15)), (std::vector<float>{0, 0, 0, 2, 0, 0}));
    const auto n = channelData<float>(v, KUtils::CH_NORMALS);
    EXPECT_EQ(n[0], 1.0f);
    // Normals go through the cofactor matrix and are not normalised: scaling by 2 has determinant
    // 8 and inverse 1/2, which gives a factor of 4.
    EXPECT_EQ(n[9], 4.0f);
    const auto vel = channelData<float>(v, KUtils::CH_VELOCITIES);
    // A velocity takes only the linear part of the transform, so the first voxel's offset of (1,
    // 2, 3) leaves it at 1.
    EXPECT_EQ(vel[0], 1.0f);
    EXPECT_EQ(vel[9], 2.0f);
    EXPECT_EQ(channelData<int32_t>(v, KUtils::CH_FACES), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    merge.releaseVoxel(v, nullptr);
    EXPECT_EQ(v->numChannels, 0);
  }
}

TEST(VoxelMerge, HairStrandsParticlesAndVoxelsWithoutTheirElements) {
  MemorySource src;
  // Deals the vertices out to the strands in turn, so 10 vertices on 3 strands give counts 4, 3
  // and 3, and the counts always add up to the vertex number.
  auto hair = [&](int strands, int vertices) {
    MeshVoxel &v = src.add(0, KUtils::VOXEL_HAIR, klmeshtest::boxOf(0, 1));
    std::vector<int32_t> counts(size_t(strands), 0);
    for (int i = 0; i < vertices; ++i) counts[size_t(i % strands)] += 1;
    addChannel(v, KUtils::CH_HAIR_VERTICES, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX,
               std::vector<float>(size_t(3 * vertices), 1.0f));
    addChannel(v, KUtils::CH_HAIR_STRANDS, 0, KUtils::CHANNEL_STRAND_COUNTS, counts, 4);
  };
  hair(3, 10);
  hair(4, 12);
  // A particle voxel moved by (0, 0, 5), and one without positions, which adds nothing.
  MeshVoxel &p = src.add(0, KUtils::VOXEL_PARTICLES, klmeshtest::boxOf(0, 1));
  addChannel(p, KUtils::CH_PARTICLE_POSITIONS, 0, KUtils::CHANNEL_PER_PARTICLE, std::vector<float>{1, 1, 1, 2, 2, 2});
  addChannel(p, KUtils::CH_PARTICLE_WIDTHS, 0, KUtils::CHANNEL_PER_PARTICLE, std::vector<float>{0.5f, 0.25f}, 4);
  addTransform(p, KUtils::Matrix::identity(), 0.0, 0.0, 5.0);
  MeshVoxel &empty = src.add(0, KUtils::VOXEL_PARTICLES, klmeshtest::boxOf(-9, 9));
  addChannel(empty, KUtils::CH_PARTICLE_WIDTHS, 0, KUtils::CHANNEL_PER_PARTICLE, std::vector<float>{7.0f}, 4);

  KUtils::MeshObjectList three, one;
  for (int i = 0; i < 3; ++i) three.addObject(KUtils::MeshObjectInfo(i + 5, "object"));
  three.setNumFaces(14);
  three.setNumVertices(40);
  one.addObject(KUtils::MeshObjectInfo(9, "alone"));
  VoxelMerge merge(&src, nullptr);
  // The three lists may be given or left null independently of one another.
  merge.mergeAll(&three, nullptr, &one);
  ASSERT_EQ(merge.getNumVoxels(), 2); // no mesh voxels: hair and particles
  EXPECT_EQ(merge.getVoxelFlags(0), uint32_t(KUtils::VOXEL_HAIR));
  MeshVoxel *h = merge.getVoxel(0, nullptr);
  // Strand entries are counts and not indices, so they are joined without re-basing. The 22
  // vertices make up the 66 floats below.
  EXPECT_EQ(channelData<int32_t>(h, KUtils::CH_HAIR_STRANDS), (std::vector<int32_t>{4, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(channelData<float>(h, KUtils::CH_HAIR_VERTICES).size(), 66u);
  MeshVoxel *q = merge.getVoxel(1, nullptr);
  EXPECT_EQ(channelData<float>(q, KUtils::CH_PARTICLE_POSITIONS), (std::vector<float>{1, 1, 6, 2, 2, 7}));
  // The lone width 7 of the voxel without positions is left out; keeping it would give three
  // widths for two particles.
  EXPECT_EQ(channelData<float>(q, KUtils::CH_PARTICLE_WIDTHS), (std::vector<float>{0.5f, 0.25f}));
  // The box is the union of the source boxes and includes that of the voxel that added no
  // particles.
  EXPECT_EQ(merge.getVoxelBBox(1).pmin.x, -9.0f);

  // A list of several objects shrinks to one with id 1 and keeps its face and vertex totals, while
  // the list that held a single object stays as it was.
  ASSERT_EQ(three.getNumObjects(), 1);
  EXPECT_EQ(three.getObject(0).id, 1);
  EXPECT_STREQ(three.getObject(0).name.ptr(), "merged_objects");
  EXPECT_EQ(three.getNumFaces(), 14);
  EXPECT_EQ(three.getNumVertices(), 40);
  ASSERT_EQ(one.getNumObjects(), 1);
  EXPECT_STREQ(one.getObject(0).name.ptr(), "alone");
}

} // namespace
