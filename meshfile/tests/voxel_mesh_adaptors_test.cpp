// The voxel's adaptors: the subdivider's view of its channels and the write-back, and the
// hair and particle samples handed to a voxel context.

#include <gtest/gtest.h>

#include <cmath>

#include "subdivision_test_support.h"

using namespace KUtils;
using namespace subdivtest;
using klmeshtest::addChannel;

namespace {

// Checks the two ways in which a voxel's channels are adapted for other code. MeshVoxelMeshInfo
// copies channels into arrays for the subdivider, which may then be changed, and writeToVoxel puts
// them back as channels. For hair and particles the voxel builds sample records, moved along the
// velocities when the build is a moving one, and passes them to its VoxelContext; SampleContext
// records those for the tests to inspect. A context has to be set before a geometry is built.
std::vector<int> channelIds(const MeshVoxel &v) {
  std::vector<int> ids;
  for (int i = 0; i < v.numChannels; ++i) ids.push_back(v.channels[i].id);
  return ids;
}

TEST(VoxelMeshInfo, FaceInfoBecomesMaterialsAndEdgeWords) {
  // 25 triangles without face info: material 0 and every edge visible.
  MeshVoxel plain;
  std::vector<Point> pts = gridPoints(5);
  std::vector<int32_t> faces;
  // A grid of 5 x 5 cells has rows of 6 points, so t + 6 is the point one row on, and the largest
  // index, 30, stays below 36.
  for (int t = 0; t < 25; ++t) faces.insert(faces.end(), {t, t + 1, t + 6});
  addChannel(plain, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(pts.size()), pts.data());
  addChannel(plain, CH_FACES, 0, CHANNEL_INDEX, 12, 25, faces.data());
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(plain), 1);
  ASSERT_EQ(info.materialIDs.size, 25);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(info.materialIDs[i], 0);
  ASSERT_EQ(info.edgeVisibility.size, 3);
  // Each face takes three bits and a word holds ten faces, so a full word has its low 30 bits set.
  // The last 5 of the 25 faces fill 15 bits, 0x7fff.
  EXPECT_EQ(info.edgeVisibility[0], 0x3fffffff);
  EXPECT_EQ(info.edgeVisibility[2], 0x7fff);
  EXPECT_EQ(info.getNumPolygons(), 25);

  // Edge bits 5 at face 12 are bits 6 and 8 of word 1.
  MeshVoxel withInfo;
  std::vector<int32_t> records(25 * 3, 0);
  // A face info record has three ints: the second holds the edge bits and the third the material.
  for (int i = 0; i < 25; ++i) records[size_t(i) * 3 + 2] = 100 + i;
  records[12 * 3 + 1] = 5;
  addChannel(withInfo, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(pts.size()), pts.data());
  addChannel(withInfo, CH_FACES, 0, CHANNEL_INDEX, 12, 25, faces.data());
  addChannel(withInfo, CH_FACE_INFO, 0, CHANNEL_FACE_INFO, 12, 25, records.data());
  MeshVoxelMeshInfo second;
  ASSERT_EQ(second.initFromVoxel(withInfo), 1);
  // Face 12 is the third face of word 1, so its bits start at 2 * 3 = 6. The value 5 is binary
  // 101, which sets the first and third edge and leaves the second hidden.
  EXPECT_EQ(second.edgeVisibility[1], (1 << 6) | (1 << 8));
  EXPECT_EQ(second.materialIDs[24], 124);
  EXPECT_EQ(second.isEdgeVisible(12, 0), 1);
  EXPECT_EQ(second.isEdgeVisible(12, 1), 0);
  second.clearEdgeVisibility();
  // With the stored bits cleared, an edge counts as visible, including edge 1, which was hidden
  // before.
  EXPECT_EQ(second.isEdgeVisible(12, 1), 1);
}

TEST(VoxelMeshInfo, WriteBackKeepsPlainChannelsAndTheRightMapChannels) {
  MeshVoxel v;
  const std::vector<Point> pts = gridPoints(1);
  addMesh(v, pts, gridQuads(1));
  addChannel(v, CH_MAP_CHANNEL + 3, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, pts.data());
  addChannel(v, 1150, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, pts.data());
  // The normals are deliberately filled with positions, so that recomputed ones can be told from
  // those that were stored.
  addChannel(v, CH_NORMALS, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, pts.data());
  addChannel(v, CH_POINT_CLOUD_DISKS, 0, CHANNEL_POINT_CLOUD, 32, 1, nullptr);
  v.addChannel()->initString(CH_USER_ATTRIBUTES, "attributes");
  std::vector<Point> velocities(4, Point{1, 2, 3});
  addChannel(v, CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, velocities.data());
  v.sortChannels();

  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  // Channel 1150 also holds per-vertex data but does not count as a map channel, and it is gone
  // after the write-back.
  ASSERT_EQ(info.getNumMapChannels(), 1);
  EXPECT_EQ(info.getMapChannel(0)->getChannelIndex(), 3);
  EXPECT_EQ(info.mapChannels[0]->sharesMeshFaces, 1);
  info.writeToVoxel(v);
  EXPECT_EQ(channelIds(v), (std::vector<int>{0, 1, 4, 6, 7, 13, 1003}));
  // A map channel that shares the mesh faces goes back depending on them, without a face channel
  // of its own.
  EXPECT_EQ(v.getChannel(CH_MAP_CHANNEL + 3)->depId, CH_FACES);
  EXPECT_STREQ(static_cast<const char *>(v.getChannel(CH_USER_ATTRIBUTES)->data), "attributes");
  EXPECT_EQ(v.getChannel(CH_NORMALS)->numElements, 4u);
  // The stored normal of vertex 0 was its position; (0, 0, 1) is the normal of the flat grid,
  // computed afresh.
  EXPECT_EQ(points(v, CH_NORMALS)[0], (Point{0, 0, 1}));

  // Velocities go back only when there is one per vertex.
  MeshVoxelMeshInfo again;
  ASSERT_EQ(again.initFromVoxel(v), 1);
  // Three velocities for four vertices: the old channel has to go as well, or stale values would
  // stay beside the new mesh.
  again.velocities.allocate(3);
  again.writeToVoxel(v);
  EXPECT_EQ(v.getChannel(CH_VELOCITIES), nullptr);
}

TEST(VoxelMeshInfo, NormalsWeighByAreaAndAnUnusedVertexKeepsZero) {
  MeshVoxelMeshInfo info;
  info.vertices.allocate(5);
  const Vector p[5] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {0, 0, 1}, {9, 9, 9}};
  std::copy(p, p + 5, info.vertices.data);
  info.faces.allocate(6);
  const int f[6] = {0, 1, 2, 0, 3, 1}; // 0-1-2 in z = 0 (area 2), 0-3-1 in y = 0 (area 1)
  std::copy(f, f + 6, info.faces.data);
  info.computeNormals();
  const float s = 1.0f / std::sqrt(5.0f);
  EXPECT_NEAR(info.normals[0].y, s, 1e-6f);
  // The edge cross products are (0, 0, 4) and (0, 2, 0), twice the areas. Their sum (0, 2, 4) has
  // the direction (0, 1, 2) / sqrt(5).
  EXPECT_NEAR(info.normals[0].z, 2 * s, 1e-6f);
  EXPECT_EQ(info.normals[2], Vector(0, 0, 1));
  // No face uses vertex 4, so its sum is zero and must not be divided by its length.
  EXPECT_EQ(info.normals[4], Vector(0, 0, 0));
}

// The subdivider reads the mesh only through the base interface: one normal per vertex,
// and the normal corners are the face corners themselves.
TEST(VoxelMeshInfo, TheBaseInterfaceCountsOneNormalPerVertex) {
  MeshVoxelMeshInfo info;
  info.vertices.allocate(4);
  const Vector p[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  std::copy(p, p + 4, info.vertices.data);
  info.faces.allocate(6);
  const int f[6] = {0, 1, 2, 2, 1, 3};
  std::copy(f, f + 6, info.faces.data);
  info.computeNormals();
  MeshInfoBase &base = info;
  EXPECT_EQ(base.getNumVertices(), 4);
  EXPECT_EQ(base.getNumFaces(), 2);
  EXPECT_EQ(base.getNumNormals(), 4);
  for (int i = 0; i < base.getNumNormals(); ++i) EXPECT_EQ(base.getNormals()[i], Vector(0, 0, 1)) << i;
  EXPECT_EQ(std::vector<int>(base.getNormalFaces(), base.getNormalFaces() + 6), std::vector<int>(f, f + 6));
}

// A context that keeps copies of what it is handed for hair and particles.
class SampleContext : public VoxelContext {
public:
  // Does nothing by itself; it only gives the voxel an object to own or hand to its caller.
  class Geometry : public VoxelGeometry {
  public:
    void setFaceData(int, const int *) override {}
    VoxelAccel *getAccel() override { return nullptr; }
    int intersectRay(void *) override { return 0; }
    void intersectRays(void *, void *, const void *) override {}
  };
  // One build request as it reached the context. Index 0 of the arrays is the static or motion
  // start sample, and index 1 is filled only by a moving build.
  struct Call {
    bool moving;
    int kind;
    float t0, t1;
    std::vector<Vector> positions[2], tangents[2], centres[2];
    std::vector<float> radii;
    std::vector<int> firstVertices;
    int primitiveKind = 0;
  };
  VoxelGeometry *buildStatic(const void *rec, int kind) override { return record(rec, false, kind, 0, 0); }
  VoxelGeometry *buildMoving(const void *rec, float t0, float t1, int kind) override {
    return record(rec, true, kind, t0, t1);
  }
  // Reads rec as one sample for a static build or as two adjacent ones for a moving build. The
  // sample type follows from kind, so a wrong kind would read the memory as the wrong type.
  VoxelGeometry *record(const void *rec, bool moving, int kind, float t0, float t1) {
    // Aggregate initialisation goes by position, so this list has to follow the order of the
    // fields in Call.
    Call c{moving, kind, t0, t1, {}, {}, {}, {}, {}, 0};
    for (int s = 0; s < (moving ? 2 : 1); ++s) {
      if (kind == GEOMETRY_HAIR) {
        const HairSample &h = static_cast<const HairSample *>(rec)[s];
        c.positions[s].assign(h.positions.data, h.positions.data + h.positions.size);
        c.tangents[s].assign(h.tangents.data, h.tangents.data + h.tangents.size);
        // The strand layout is read from the first sample only, since motion changes positions and
        // not the strands.
        if (s == 0)
          c.firstVertices.assign(h.strands->firstVertices.data,
                                 h.strands->firstVertices.data + h.strands->firstVertices.size);
      } else if (kind == GEOMETRY_PARTICLES) {
        const ParticleSample &p = static_cast<const ParticleSample *>(rec)[s];
        c.centres[s].assign(p.centres.data, p.centres.data + p.centres.size);
        c.radii.assign(p.radii.data, p.radii.data + p.radii.size);
        c.primitiveKind = p.primitiveKind;
      }
    }
    calls.push_back(c);
    // The new object belongs to whoever asked for the build, which is why the tests delete what
    // createGeometry returns.
    return new Geometry;
  }
  std::vector<Call> calls;
};

TEST(VoxelSamples, HairAndParticlesReachTheContextStaticAndMoving) {
  SampleContext context;
  MeshVoxel hair;
  klmeshtest::fillHair(hair, 2, 3);
  std::vector<Point> hairVelocities(6, Point{0, 0, 2});
  addChannel(hair, CH_HAIR_VELOCITIES, CH_HAIR_STRANDS, CHANNEL_PER_VERTEX, 12, 6, hairVelocities.data());
  hair.setContext(&context);
  EXPECT_EQ(hair.getGeometryKind(), int(GEOMETRY_HAIR));
  // The first argument 0 asks for a static build even though the hair has velocities; 1 asks for a
  // moving one between the two times.
  delete hair.createGeometry(0, 0, 1);
  delete hair.createGeometry(1, 0.25f, 0.75f);
  ASSERT_EQ(context.calls.size(), 2u);
  // These references point into a vector that grows with each build, so they must not be used
  // after the next one.
  const SampleContext::Call &still = context.calls[0], &moving = context.calls[1];
  EXPECT_FALSE(still.moving);
  EXPECT_EQ(still.kind, int(GEOMETRY_HAIR));
  EXPECT_EQ(still.firstVertices, (std::vector<int>{0, 3}));
  EXPECT_EQ(still.positions[0][4], Vector(1, 1, 0));
  // Middle vertices look along P(i+1) - P(i-1), ends along their one edge; times width.
  EXPECT_EQ(still.tangents[0][0], Vector(0, 0.1f, 0));
  EXPECT_EQ(still.tangents[0][1], Vector(0, 0.2f, 0));
  EXPECT_TRUE(moving.moving);
  EXPECT_FLOAT_EQ(moving.t1, 0.75f);
  // Velocity 2 along z times the start time 0.25 gives 0.5, and times the end time 0.75 gives 1.5.
  EXPECT_EQ(moving.positions[0][4], Vector(1, 1, 0.5f));
  EXPECT_EQ(moving.positions[1][4], Vector(1, 1, 1.5f));
  EXPECT_EQ(hair.getHairPositions(1)[4], Vector(1, 1, 1.5f));
  EXPECT_EQ(hair.getHairFirstVertices()[1], 3);
  // The voxel's own tangents of the last build: the motion start's and end's, none past them.
  ASSERT_EQ(moving.tangents[1].size(), 6u);
  for (int sample : {0, 1}) {
    ASSERT_NE(hair.getHairTangents(sample), nullptr) << sample;
    EXPECT_EQ(hair.getHairTangents(sample)[1], moving.tangents[sample][1]) << sample;
  }
  EXPECT_EQ(hair.getHairTangents(2), nullptr);
  EXPECT_EQ(hair.getHairTangents(-1), nullptr);

  MeshVoxel particles;
  klmeshtest::fillParticles(particles, 3);
  particles.tag = 4;
  std::vector<Point> velocities(3, Point{2, 0, 0});
  addChannel(particles, CH_PARTICLE_VELOCITIES, 0, CHANNEL_PER_PARTICLE, 12, 3, velocities.data());
  particles.setContext(&context);
  EXPECT_EQ(particles.acquireGeometry(nullptr, 1, 0.0f, 0.5f), 0);
  ASSERT_EQ(context.calls.size(), 3u);
  const SampleContext::Call &p = context.calls[2];
  EXPECT_TRUE(p.moving);
  EXPECT_EQ(p.kind, int(GEOMETRY_PARTICLES));
  EXPECT_EQ(p.centres[0][2], Vector(2, -2, 0.5f));
  // Velocity 2 along x over the time 0.5 moves the centre from 2 to 3.
  EXPECT_EQ(p.centres[1][2], Vector(3, -2, 0.5f));
  EXPECT_EQ(p.radii, (std::vector<float>{0.25f, 0.25f, 0.25f}));
  // The primitive kind is the tag that was set on the voxel.
  EXPECT_EQ(p.primitiveKind, 4);
  particles.releaseGeometry();
  delete particles.createGeometry(2, 0, 1);
  ASSERT_EQ(context.calls.size(), 4u);
  EXPECT_FALSE(context.calls[3].moving);
  EXPECT_EQ(context.calls[3].centres[0][2], Vector(2, -2, 0.5f));

  // Strand counts that do not add up to the vertices build nothing.
  MeshVoxel broken;
  klmeshtest::fillHair(broken, 2, 3);
  // The counts 3 and 7 add up to 10 while there are 6 vertices. The build has to stop before the
  // context is called, so the number of calls stays at 4.
  static_cast<int32_t *>(broken.getChannel(CH_HAIR_STRANDS)->data)[1] = 7;
  broken.setContext(&context);
  EXPECT_EQ(broken.createGeometry(0, 0, 1), nullptr);
  EXPECT_EQ(context.calls.size(), 4u);
}

TEST(VoxelSamples, TangentsOfShortStrands) {
  HairStrandsData strands;
  HairSample sample;
  sample.strands = &strands;
  const Vector p[5] = {{0, 0, 0}, {0, 3, 4}, {5, 5, 5}, {1, 1, 1}, {1, 1, 1}};
  const int counts[3] = {2, 1, 2}; // two vertices, one vertex, a zero-length pair
  const float widths[5] = {2.0f, 0.0f, 1.0f, 1.0f, 1.0f};
  strands.vertexCounts.allocate(3);
  std::copy(counts, counts + 3, strands.vertexCounts.data);
  strands.widths.allocate(5);
  std::copy(widths, widths + 5, strands.widths.data);
  sample.positions.allocate(5);
  std::copy(p, p + 5, sample.positions.data);
  sample.computeTangents();
  // The edge (0, 3, 4) has length 5, so its direction (0, 0.6, 0.8) is scaled by the width 2.
  EXPECT_EQ(sample.tangents[0], Vector(0, 0.6f * 2, 0.8f * 2));
  EXPECT_NEAR(sample.tangents[1].y, 0.6e-6f, 1e-12f); // width 0 counts as 1e-6
  // A lone vertex has no neighbour to take a direction from, and the two equal points that follow
  // give a zero length. Both cases yield a zero tangent instead of a division by zero.
  EXPECT_EQ(sample.tangents[2], Vector(0, 0, 0));
  EXPECT_EQ(sample.tangents[3], Vector(0, 0, 0));
  EXPECT_EQ(sample.tangents[4], Vector(0, 0, 0));
}

} // namespace
