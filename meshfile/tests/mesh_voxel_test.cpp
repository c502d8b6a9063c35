// Voxels and channels: sums, lookups, map-channel numbering, motion transforms, and the
// payload reader's level choice and velocity offset.

#include <gtest/gtest.h>

#include <cstring>

#include "klmesh_test_support.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/voxel_context.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

TEST(MeshChannel, SumOfTheFormatsExample) {
  // The sum adds the four header numbers, the element count and the data read as little-endian
  // words: "abc" with its terminator is 0x00636261 = 6513249, and 13 + 0 + 20 + 4 + 1 = 38 brings
  // it to 6513287.
  EXPECT_EQ(channelChecksum(13, 0, 0x14, 4, 1, "abc"), 6513287u);
  // Null data makes the whole sum 0; the 38 from the header numbers is not returned on its own.
  EXPECT_EQ(channelChecksum(13, 0, 0x14, 4, 1, nullptr), 0u);
  // Trailing bytes beyond the last whole word are added one by one.
  const unsigned char five[5] = {1, 0, 0, 0, 200};
  // Element size 5, count 1, the word 1, then the left-over byte as unsigned 200, giving 207.
  EXPECT_EQ(channelChecksum(0, 0, 0, 5, 1, five), 5u + 1u + 1u + 200u);
  MeshChannel text;
  text.initString(CH_USER_ATTRIBUTES, "abc");
  EXPECT_EQ(text.flags, uint32_t(CHANNEL_PLAIN | CHANNEL_OWNED));
  // The flags are part of the sum, so 0x14 from the example is taken out and the 0x404 this
  // channel carries in memory is put in.
  EXPECT_EQ(text.getChecksum(), 6513287u - 0x14 + 0x404);
  text.freeData();
  EXPECT_EQ(text.data, nullptr);
  MeshChannel untouched;
  // A null string leaves the channel as constructed, so the id stays 0 instead of becoming 5.
  untouched.initString(5, nullptr);
  EXPECT_EQ(untouched.id, 0);
}

TEST(MeshVoxel, LookupFindsLastOfEqualIdsWhenSortedAndFirstOtherwise) {
  MeshVoxel v;
  const int32_t a = 1, b = 2;
  addChannel(v, 9, 0, CHANNEL_PLAIN, 4, 1, &a);
  addChannel(v, 4, 0, CHANNEL_PLAIN, 4, 1, &a);
  addChannel(v, 9, 0, CHANNEL_PLAIN, 4, 1, &b);
  // Before sorting, the search runs in insertion order and stops at the first 9, which holds a =
  // 1.
  EXPECT_EQ(*v.getChannel(9)->as<int32_t>(), 1);
  EXPECT_EQ(v.getChannel(7), nullptr);
  v.sortChannels();
  EXPECT_EQ(v.getChannel(4)->id, 4);
  // Sorted ids are 4, 9, 9, and the lookup lands on the last 9. Only the position is compared, so
  // the test does not fix which of the two equal channels ends up there.
  EXPECT_EQ(v.getChannel(9), &v.channels[2]);
  // Ids 10 and 0 lie just outside the sorted range 4 to 9, probing both ends of the search.
  EXPECT_EQ(v.getChannel(10), nullptr);
  EXPECT_EQ(v.getChannel(0), nullptr);
}

// The accessors that hand out one channel's data or first value: null or 0 while the
// voxel lacks the channel (or, for the values, its elements), its data once it has one.
TEST(MeshVoxel, ChannelAccessorsFollowTheirChannels) {
  MeshVoxel v;
  // A marker value: the accessors that return 0 must leave their output argument alone.
  int out = -7;
  EXPECT_EQ(v.getVoxelInfo(), nullptr);
  EXPECT_EQ(v.getFirstMapChannelData(), nullptr);
  EXPECT_EQ(v.getChannel50Value(out), 0);
  EXPECT_EQ(v.getInstanceSource(out), 0);
  EXPECT_EQ(out, -7);

  const int32_t info[2] = {11, 12};
  const float uvw[3] = {0.25f, 0.5f, 1.0f};
  const int32_t fifty[2] = {50, 51};
  addChannel(v, CH_CHANNEL_50, 0, CHANNEL_PLAIN, 4, 0, fifty); // no elements yet
  EXPECT_EQ(v.getChannel50Value(out), 0);
  addChannel(v, CH_VOXEL_INFO, 0, CHANNEL_PLAIN, 8, 1, info);
  addChannel(v, CH_MAP_CHANNEL + 1, 0, CHANNEL_PER_VERTEX, 12, 1, uvw);
  EXPECT_EQ(v.getFirstMapChannelData(), nullptr); // only channel 1000 counts
  addChannel(v, CH_MAP_CHANNEL, 0, CHANNEL_PER_VERTEX, 12, 1, uvw);
  // A second voxel is needed because v already holds an empty channel 50, and an unsorted lookup
  // would keep finding that one first.
  MeshVoxel withFifty;
  addChannel(withFifty, CH_CHANNEL_50, 0, CHANNEL_PLAIN, 4, 2, fifty);

  ASSERT_NE(v.getVoxelInfo(), nullptr);
  EXPECT_EQ(static_cast<const int32_t *>(v.getVoxelInfo())[1], 12);
  ASSERT_NE(v.getFirstMapChannelData(), nullptr);
  EXPECT_EQ(v.getFirstMapChannelData()[2], 1.0f);
  EXPECT_EQ(withFifty.getChannel50Value(out), 1);
  EXPECT_EQ(out, 50);
}

TEST(MeshVoxel, MapChannelNumbering) {
  MeshVoxel withFirst, withoutFirst;
  for (int id : {1000, 1001, 1002}) addChannel(withFirst, uint16_t(id), 0, CHANNEL_PER_VERTEX, 12, 0, nullptr);
  for (int id : {1001, 1002}) addChannel(withoutFirst, uint16_t(id), 0, CHANNEL_PER_VERTEX, 12, 0, nullptr);
  // With numbering 0 the index counts from the first map channel present, 1000 or else 1001; with
  // numbering 1 it counts from one. So index 3 with numbering 1 gives 1002 when 1000 exists, and
  // index 0 with numbering 1 falls before the first channel and gives null. The cases with
  // numbering -1 and 5 come out as zero-based.
  struct Case {
    MeshVoxel *voxel;
    int index, numbering, expected; // -1: null
  } cases[] = {
      {&withFirst, -1, 0, 1000},   {&withoutFirst, -1, 0, 1001}, {&withFirst, 2, -1, 1002},
      {&withFirst, 1, 1, 1000},    {&withFirst, 3, 1, 1002},     {&withFirst, 0, 0, 1000},
      {&withFirst, 2, 5, 1002},    {&withoutFirst, 0, 0, 1001},  {&withoutFirst, 1, 0, 1002},
      {&withoutFirst, 1, 1, 1001}, {&withoutFirst, 0, 1, -1},    {&withFirst, -999, 0, 1001 - 1000},
  };
  for (const Case &c : cases) {
    const MeshChannel *got = c.voxel->getMapChannel(c.index, c.numbering);
    // Catches both the -1 entries and the last case, where 1000 - 999 = 1 is no map channel id and
    // the result must be null.
    if (c.expected < 2) {
      EXPECT_EQ(got, nullptr) << c.index << "," << c.numbering;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.index << "," << c.numbering;
    EXPECT_EQ(got->id, c.expected) << c.index << "," << c.numbering;
  }
}

TEST(MeshVoxel, TransformAtTime) {
  MeshVoxel v;
  Transform out;
  EXPECT_EQ(v.getTransformAt(out, 0.5f), 0);
  Transform samples[3] = {Transform(Matrix::identity(), 0, 0, 0), Transform(Matrix::identity(), 4, 0, 0),
                          Transform(Matrix::identity(), 4, 8, 0)};
  // The samples are spread evenly over 0 to 1, so these three stand at times 0, 0.5 and 1.
  addChannel(v, CH_MOTION_TRANSFORMS, 0, CHANNEL_PLAIN, 64, 3, samples);
  // Times outside 0 to 1 are refused, not clamped to the nearest sample.
  EXPECT_EQ(v.getTransformAt(out, -0.1f), 0);
  EXPECT_EQ(v.getTransformAt(out, 1.1f), 0);
  ASSERT_EQ(v.getTransformAt(out, 0.0f), 1);
  EXPECT_EQ(out.offset[0], 0.0);
  // Time 1 falls exactly on the last sample, which has no successor to blend with.
  ASSERT_EQ(v.getTransformAt(out, 1.0f), 1);
  EXPECT_EQ(out.offset[1], 8.0);
  ASSERT_EQ(v.getTransformAt(out, 0.25f), 1); // half way between the first two
  EXPECT_DOUBLE_EQ(out.offset[0], 2.0);
  EXPECT_DOUBLE_EQ(out.offset[1], 0.0);
}

TEST(MeshVoxel, MemoryUseCountsChannelsAndPrivateState) {
  MeshVoxel v;
  EXPECT_EQ(v.getMemUsage(), 1152);
  addChannel(v, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 10, nullptr);
  addChannel(v, 1999, 0, 0, 0, 0, nullptr);
  // The payload is counted as element size times count, 12 * 10 = 120, and each channel adds 24
  // more, even the one with no elements: 1320 in total.
  EXPECT_EQ(v.getMemUsage(), 1152 + 24 + 120 + 24);
}

// Writes the voxel and reads it back with a detail value and a time.
void reload(MeshVoxel &written, MeshVoxel &read, float detail, float time) {
  PMemStream stream(1 << 16);
  // A failed ASSERT returns from this helper only; the calling test carries on with whatever was
  // read.
  ASSERT_EQ(written.writeToStream(&stream), 1);
  stream.seek(0);
  // Must be set before reading, because the level is chosen while the payload is being loaded.
  read.detailValue = detail;
  ASSERT_EQ(read.readFromStream(&stream, time), 1);
}

TEST(MeshVoxelReader, VelocityOffsetFollowsTheTime) {
  MeshVoxel v;
  fillGridMesh(v, 2, 0.0f);
  for (float time : {0.0000005f, 0.5f, -1.0f}) {
    MeshVoxel r;
    reload(v, r, 0.0f, time);
    // Times within a millionth of zero leave the vertices where they were. At 0.5 vertex 1 moves
    // by 0.5 in x and 1.5 in z, at -1 by -1 and -3.
    const float moved = time > 0.000001f || time < -0.000001f ? time : 0.0f;
    EXPECT_FLOAT_EQ(r.getVertices()[3], v.getVertices()[3] + moved * 1.0f) << time;
    EXPECT_FLOAT_EQ(r.getVertices()[5], v.getVertices()[5] + moved * 3.0f) << time;
  }
}

void fillLevels(MeshVoxel &v, bool withMesh) {
  if (withMesh) fillGridMesh(v, 2, 0.0f);
  // Each 28-byte record is seven floats, the level's area followed by its cube, so the areas are 1
  // for level 0 and 4 for level 1.
  const float levels[14] = {1.0f, 0, 0, 0, 1, 1, 1, 4.0f, 0, 0, 0, 1, 1, 1};
  addChannel(v, CH_POINT_CLOUD_LEVELS, 0, CHANNEL_LEVEL_TABLE, 28, 2, levels);
  // Sized for the largest use, five disks of eight floats; the smaller channels below copy from
  // the same buffer. Level 0 has five disks and level 1 two, so the disk count tells which level
  // was chosen.
  std::vector<float> disks(8 * 5, 0.5f);
  addChannel(v, CH_POINT_CLOUD_DISKS, 0, CHANNEL_POINT_CLOUD, 32, 5, disks.data());
  addChannel(v, CH_POINT_CLOUD_DISKS + 1, 0, CHANNEL_POINT_CLOUD, 32, 2, disks.data());
  addChannel(v, CH_POINT_CLOUD_NORMALS, 0, CHANNEL_POINT_CLOUD, 12, 5, disks.data());
  addChannel(v, CH_POINT_CLOUD_NORMALS + 1, 0, CHANNEL_POINT_CLOUD, 12, 2, disks.data());
}

TEST(MeshVoxelReader, LevelChoiceFollowsTheDetailValue) {
  MeshVoxel v;
  fillLevels(v, true);
  {
    MeshVoxel r; // detail below a quarter of level 0's area: the full mesh
    reload(v, r, 0.0f, 0.0f);
    EXPECT_FALSE(r.pointCloudMode);
    EXPECT_EQ(r.chosenLevel, -1);
    EXPECT_NE(r.getVertices(), nullptr);
    EXPECT_NE(r.getChannel(CH_POINT_CLOUD_DISKS)->data, nullptr);
  }
  {
    MeshVoxel r; // the first level whose area exceeds the detail
    // Level 0's area 1 does not exceed 2, level 1's area 4 does.
    reload(v, r, 2.0f, 0.0f);
    EXPECT_TRUE(r.pointCloudMode);
    EXPECT_EQ(r.chosenLevel, 1);
    EXPECT_EQ(r.getNumPointCloudDisks(), 2);
    EXPECT_NE(r.getPointCloudDisks(), nullptr);
    EXPECT_EQ(r.getVertices(), nullptr);
    // The channel of the level not chosen is still listed, but its data is not loaded; the level
    // table stays loaded in either mode.
    EXPECT_EQ(r.getChannel(CH_POINT_CLOUD_DISKS)->data, nullptr);
    EXPECT_NE(r.getChannel(CH_POINT_CLOUD_NORMALS + 1)->data, nullptr);
    EXPECT_NE(r.getChannel(CH_POINT_CLOUD_LEVELS)->data, nullptr);
    EXPECT_EQ(r.getPointCloudMapSpan(), 1);
  }
  {
    MeshVoxel r; // beyond every level: the last one
    reload(v, r, 100.0f, 0.0f);
    EXPECT_EQ(r.chosenLevel, 1);
  }
  MeshVoxel cloudOnly;
  fillLevels(cloudOnly, false);
  MeshVoxel r; // no mesh to fall back on: level 0
  reload(cloudOnly, r, 0.0f, 0.0f);
  EXPECT_TRUE(r.pointCloudMode);
  EXPECT_EQ(r.chosenLevel, 0);
  EXPECT_EQ(r.getNumPointCloudDisks(), 5);
}

TEST(MeshVoxelReader, AnEmptyLevelTableLeavesAMesh) {
  // A level table without levels chooses nothing: the voxel stays the mesh it holds,
  // whatever the detail value.
  MeshVoxel v;
  fillGridMesh(v, 2, 0.0f);
  addChannel(v, CH_POINT_CLOUD_LEVELS, 0, CHANNEL_LEVEL_TABLE, 28, 0, nullptr);
  // With a filled table these two values would lead to different choices, the full mesh and a
  // level.
  for (float detail : {0.0f, 2.0f}) {
    MeshVoxel r;
    reload(v, r, detail, 0.0f);
    EXPECT_FALSE(r.pointCloudMode) << detail;
    EXPECT_LT(r.chosenLevel, 0) << detail;
    EXPECT_NE(r.getVertices(), nullptr) << detail;
    EXPECT_EQ(r.getNumPointCloudDisks(), 0) << detail;
  }
}

} // namespace

namespace {

// A voxel context that records what it is asked to build.
class RecordingContext : public VoxelContext {
public:
  class Accel : public VoxelAccel {
  public:
    explicit Accel(RecordingContext &c) : context(c) {}
    void build(int, ThreadManager *, int, int) override { ++context.accelBuilds; }
    // A fixed size that the tests find again in the results of acquireGeometry, releaseGeometry
    // and the voxel's getMemUsage.
    int64_t getMemUsage() override { return 4096; }
    void free() override { ++context.accelFrees; }
    RecordingContext &context;
  };
  class Geometry : public VoxelGeometry {
  public:
    explicit Geometry(RecordingContext &c) : accel(c), context(c) {}
    // Counts into the context, so the context has to outlive each geometry it hands out.
    ~Geometry() override { ++context.deletes; }
    void setFaceData(int count, const int *info) override {
      context.faceCount = count;
      context.faceInfo = info;
    }
    VoxelAccel *getAccel() override { return &accel; }
    // An arbitrary marker showing that the voxel passes the ray on and returns this answer.
    int intersectRay(void *) override { return 7; }
    void intersectRays(void *, void *, const void *) override {}
    Accel accel;
    RecordingContext &context;
  };
  VoxelGeometry *buildStatic(const void *record, int kind) override {
    ++statics;
    lastKind = kind;
    // The record is copied, so the tests can compare its pointers after the build call has
    // returned.
    lastStatic = *static_cast<const StaticMeshRecord *>(record);
    return new Geometry(*this);
  }
  VoxelGeometry *buildMoving(const void *record, float t0, float t1, int kind) override {
    ++movings;
    lastKind = kind;
    lastT0 = t0;
    lastT1 = t1;
    lastMoving = *static_cast<const MovingMeshRecord *>(record);
    return new Geometry(*this);
  }
  int statics = 0, movings = 0, lastKind = 0, accelBuilds = 0, accelFrees = 0, deletes = 0, faceCount = 0;
  const int *faceInfo = nullptr;
  float lastT0 = 0, lastT1 = 0;
  StaticMeshRecord lastStatic{};
  MovingMeshRecord lastMoving{};
};

TEST(MeshVoxelGeometry, SharedGeometryIsBuiltOnceAndFreedByTheLastRelease) {
  MeshVoxel v;
  fillGridMesh(v, 2, 0.0f);
  EXPECT_EQ(v.acquireGeometry(nullptr, 0, 0, 1), 0); // no context: nothing built, still counted
  EXPECT_EQ(v.geometryUsers, 1);
  EXPECT_EQ(v.releaseGeometry(), 0);

  RecordingContext context;
  v.setContext(&context);
  EXPECT_EQ(v.acquireGeometry(nullptr, 1, 0.25f, 0.75f), 4096);
  EXPECT_EQ(context.movings, 1);
  EXPECT_EQ(context.lastKind, int(GEOMETRY_MESH));
  EXPECT_EQ(context.lastMoving.velocities, v.getVelocities());
  EXPECT_EQ(context.lastMoving.faces2, v.getFaces());
  EXPECT_FLOAT_EQ(context.lastT1, 0.75f);
  // A 2 x 2 grid has four quads, split into eight triangles.
  EXPECT_EQ(context.faceCount, 8);
  EXPECT_EQ(context.faceInfo, v.getFaceInfo());
  // The second user gets the existing geometry: no memory is added, so the result is 0 and the
  // build count stays at 1.
  EXPECT_EQ(v.acquireGeometry(nullptr, 1, 0.25f, 0.75f), 0);
  EXPECT_EQ(context.accelBuilds, 1);
  // Six channels at 24 bytes each, three of them with 9 vertices and three with 8 faces at 12
  // bytes an element, plus the acceleration structure: 6004 in total.
  EXPECT_EQ(v.getMemUsage(), 1152 + 6 * 24 + 9 * 12 * 3 + 8 * 12 * 3 + 4096);
  EXPECT_EQ(v.intersectRay(nullptr), 7);
  // One user remains after this release, so nothing is freed until the next one.
  EXPECT_EQ(v.releaseGeometry(), 0);
  EXPECT_EQ(v.releaseGeometry(), 4096);
  EXPECT_EQ(context.deletes, 1);
  EXPECT_EQ(context.accelFrees, 1);
  EXPECT_EQ(v.getGeometry(), nullptr);
  EXPECT_EQ(v.releaseGeometry(), 0); // one release too many frees nothing more
}

TEST(MeshVoxelGeometry, StandingStillGivesAStaticBuild) {
  MeshVoxel v;
  fillGridMesh(v, 1, 0.0f);
  // Clears the velocities of all four vertices of the 1 x 1 grid; the channel itself stays in
  // place.
  memset(v.getVelocities(), 0, 4 * 12);
  RecordingContext context;
  v.setContext(&context);
  // Motion is requested, yet velocities that are all zero lead to the static build.
  v.acquireGeometry(nullptr, 1, 0, 1);
  EXPECT_EQ(context.statics, 1);
  EXPECT_EQ(context.movings, 0);
  EXPECT_EQ(context.lastStatic.vertices, v.getVertices());
  // The cache points at the voxel's own vertices, not at a copy.
  EXPECT_EQ(v.vertexCache, v.getVertices());
  // The context was declared after v and is destroyed first, so the geometry that counts into it
  // must be gone before the test ends.
  v.releaseGeometry();
}

} // namespace
