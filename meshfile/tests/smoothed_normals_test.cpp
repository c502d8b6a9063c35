// Normal smoothing: the one-normal-per-vertex mode and the corner groups of the
// angle-limited mode, through the array adapters and the voxel adapters.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "meshfile/simplifier_mesh.h"
#include "meshfile/smoothed_normals.h"

using namespace KUtils;

namespace {

struct Mesh {
  std::vector<Vector> v;
  std::vector<IndexTriple> f;
};

struct Result {
  std::vector<Vector> normals;
  std::vector<IndexTriple> corners;
};

// Records what the algorithm hands over, unnormalised.
class Recorder : public SmoothedNormalsMeshCreator {
public:
  void begin(int count) override { r.normals.assign(size_t(count), Vector()); }
  void add(int vertex, const Vector &n) override { r.normals[size_t(vertex)] += n; }
  void end() override { ended = true; }
  void setResult(SequencePool<Vector> &list, SequencePool<IndexTriple> &faces) override {
    list.reset();
    for (const Vector *v = list.next(); v; v = list.next()) r.normals.push_back(*v);
    faces.reset();
    for (const IndexTriple *t = faces.next(); t; t = faces.next()) r.corners.push_back(*t);
  }
  Result r;
  bool ended = false;
};

Result smooth(const Mesh &m, float angle, bool useAngle) {
  MeshInfoArrays info(m.v.data(), int(m.v.size()), m.f.data(), int(m.f.size()), angle, useAngle);
  Recorder rec;
  computeSmoothedNormals(rec, info);
  return rec.r;
}

IndexTriple tri(int a, int b, int c) { return IndexTriple{{a, b, c}}; }

// Two triangles sharing the edge (0, 1) along x, the second folded up by `degrees`
// about the edge (0 = coplanar).
Mesh folded(double degrees) {
  const double a = degrees * M_PI / 180.0;
  Mesh m;
  m.v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0.5f, -1, 0), Vector(0.5f, float(std::cos(a)), float(std::sin(a)))};
  m.f = {tri(0, 2, 1), tri(0, 1, 3)};
  return m;
}

Mesh cube() {
  Mesh m;
  for (int i = 0; i < 8; ++i) m.v.push_back(Vector(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)));
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto &q : quads) {
    m.f.push_back(tri(q[0], q[1], q[2]));
    m.f.push_back(tri(q[0], q[2], q[3]));
  }
  return m;
}

} // namespace

// The Part's cases as one table: normals made and corners that share one.
TEST(SmoothedNormals, CornerGroupCases) {
  Mesh three; // three triangles on the edge (0, 1)
  three.v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0.5f, 1, 0), Vector(0.5f, -1, 0), Vector(0.5f, 0, 1)};
  three.f = {tri(0, 1, 2), tri(1, 0, 3), tri(0, 1, 4)};
  Mesh degenerate; // a flat triangle beside a proper one
  degenerate.v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0.5f, 1, 0), Vector(0.5f, 0, 0)};
  degenerate.f = {tri(0, 1, 2), tri(1, 0, 3)};
  Mesh opposite; // coplanar, but the second is wound the other way
  opposite.v = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(0.5f, -1, 0), Vector(0.5f, 1, 0)};
  opposite.f = {tri(0, 2, 1), tri(1, 0, 3)};
  Mesh single;
  single.v = {Vector(0, 0, 0), Vector(2, 0, 0), Vector(0, 2, 0)};
  single.f = {tri(0, 1, 2)};

  struct Case {
    const char *name;
    Mesh mesh;
    float angle;
    size_t normals;
  } cases[] = {
      {"single triangle", single, 30.0f, 3},
      {"coplanar pair at 30", folded(0), 30.0f, 4},
      {"90-degree pair at 30", folded(90), 30.0f, 6},
      {"90-degree pair at 91", folded(90), 91.0f, 4},
      {"coplanar pair at angle 0", folded(0), 0.0001f, 4},
      {"slightly bent pair at angle 0", folded(0.5), 0.0001f, 6},
      {"three triangles on an edge at 179", three, 179.0f, 9},
      {"degenerate beside a triangle at 30", degenerate, 30.0f, 6},
      {"degenerate beside a triangle at 91", degenerate, 91.0f, 4},
      {"opposite winding at 30", opposite, 30.0f, 6},
      {"opposite winding at 179", opposite, 179.0f, 6},
      {"opposite winding at 180", opposite, 180.0f, 4},
      {"cube at 30", cube(), 30.0f, 24},
      {"cube at 91", cube(), 91.0f, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = smooth(c.mesh, c.angle, true);
    EXPECT_EQ(r.normals.size(), c.normals);
    ASSERT_EQ(r.corners.size(), c.mesh.f.size());
    // Every corner names a normal; corners that share one belong to the same vertex.
    std::vector<int> vertexOf(r.normals.size(), -1);
    for (size_t t = 0; t < r.corners.size(); ++t)
      for (int k = 0; k < 3; ++k) {
        const int n = r.corners[t][k];
        ASSERT_GE(n, 0);
        ASSERT_LT(size_t(n), r.normals.size());
        if (vertexOf[size_t(n)] < 0) vertexOf[size_t(n)] = c.mesh.f[t][k];
        EXPECT_EQ(vertexOf[size_t(n)], c.mesh.f[t][k]);
      }
  }
}

TEST(SmoothedNormals, SingleTriangleGivesItsUnitNormalThrice) {
  Mesh m;
  m.v = {Vector(0, 0, 0), Vector(2, 0, 0), Vector(0, 2, 0)};
  m.f = {tri(0, 1, 2)};
  const Result r = smooth(m, 30.0f, true);
  ASSERT_EQ(r.normals.size(), 3u);
  for (const Vector &n : r.normals) {
    EXPECT_FLOAT_EQ(n.x, 0.0f);
    EXPECT_FLOAT_EQ(n.y, 0.0f);
    EXPECT_FLOAT_EQ(n.z, 1.0f);
  }
  EXPECT_EQ(r.corners[0][0], 0);
  EXPECT_EQ(r.corners[0][1], 1);
  EXPECT_EQ(r.corners[0][2], 2);
}

// A closed fan around a vertex whose edges are all smooth: each triangle counts once.
TEST(SmoothedNormals, ClosedFanAddsEachTriangleOnce) {
  Mesh m;
  m.v.push_back(Vector(0, 0, 1));
  const int n = 6;
  for (int i = 0; i < n; ++i)
    m.v.push_back(Vector(float(std::cos(2 * M_PI * i / n)), float(std::sin(2 * M_PI * i / n)), 0));
  for (int i = 0; i < n; ++i) m.f.push_back(tri(0, 1 + i, 1 + (i + 1) % n));
  const Result r = smooth(m, 89.0f, true);
  // The apex shares one normal, the sum of the six unit face normals: straight up.
  const Vector apex = r.normals[size_t(r.corners[0][0])];
  EXPECT_NEAR(apex.x, 0.0f, 1e-5);
  EXPECT_NEAR(apex.y, 0.0f, 1e-5);
  Vector sum;
  for (const IndexTriple &t : m.f)
    sum += normalizeOrZero(triangleNormal(m.v[size_t(t[0])], m.v[size_t(t[1])], m.v[size_t(t[2])]));
  EXPECT_NEAR(apex.z, sum.z, 1e-4);
}

// One normal per vertex: area-weighted sums; a vertex that no triangle uses stays zero.
TEST(SmoothedNormals, PerVertexSumsAndUnusedVertex) {
  Mesh m = folded(90);
  m.v.push_back(Vector(9, 9, 9));
  const Result r = smooth(m, 0.0f, false);
  ASSERT_EQ(r.normals.size(), 5u);
  const Vector n0 = triangleNormal(m.v[0], m.v[2], m.v[1]);
  const Vector n1 = triangleNormal(m.v[0], m.v[1], m.v[3]);
  EXPECT_FLOAT_EQ(r.normals[0].y, n0.y + n1.y);
  EXPECT_FLOAT_EQ(r.normals[0].z, n0.z + n1.z);
  EXPECT_FLOAT_EQ(r.normals[2].z, n0.z);
  EXPECT_EQ(r.normals[4].x, 0.0f);
  EXPECT_EQ(r.normals[4].z, 0.0f);

  // Normalised by the array creator, the unused vertex still has no NaN.
  Vector *normals = nullptr;
  int count = 0;
  MeshInfoArrays info(m.v.data(), int(m.v.size()), m.f.data(), int(m.f.size()), 0.0f, false);
  ArrayNormalsCreator creator(&normals, &count);
  computeSmoothedNormals(creator, info);
  ASSERT_EQ(count, 5);
  EXPECT_NEAR(std::sqrt(normals[0].x * normals[0].x + normals[0].y * normals[0].y + normals[0].z * normals[0].z), 1.0,
              1e-6);
  EXPECT_EQ(normals[4].x, 0.0f);
  EXPECT_FALSE(std::isnan(normals[4].y));
  delete[] normals;
}

// The voxel adapters: one normal per vertex at 179.999 degrees and above, corner groups
// below, as channels 4 (and 5) of the mesh format.
TEST(SmoothedNormals, VoxelAdapterSwitchesModeAt179999) {
  const Mesh m = cube();
  struct Case {
    float angle;
    uint16_t dep;
    uint32_t normals;
    uint32_t normalFaces;
  } cases[] = {{179.999f, CH_FACES, 8, 0},
               {180.0f, CH_FACES, 8, 0},
               {179.99f, CH_NORMAL_FACES, 8, 12},
               {30.0f, CH_NORMAL_FACES, 24, 12}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.angle);
    MeshChannel normals, normalFaces;
    computeVoxelNormals(&m.v[0].x, int(m.v.size()), m.f[0].v, int(m.f.size()), c.angle, normals, normalFaces);
    EXPECT_EQ(normals.id, CH_NORMALS);
    EXPECT_EQ(normals.depId, c.dep);
    EXPECT_EQ(normals.numElements, c.normals);
    EXPECT_EQ(normalFaces.numElements, c.normalFaces);
    if (c.normalFaces) {
      EXPECT_EQ(normalFaces.id, CH_NORMAL_FACES);
      EXPECT_EQ(normalFaces.depId, CH_VERTICES);
      EXPECT_EQ(normalFaces.flags & ~uint32_t(CHANNEL_OWNED), uint32_t(CHANNEL_INDEX));
    }
    // Both modes store unit normals here.
    for (uint32_t i = 0; i < normals.numElements; ++i) {
      const Vector n = normals.as<Vector>()[i];
      EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f);
    }
    normals.freeData();
    normalFaces.freeData();
  }
  EXPECT_FALSE(SmoothMeshInfoBuffer::usesCornerGroups(179.999f));
  EXPECT_TRUE(SmoothMeshInfoBuffer::usesCornerGroups(179.99f));
}
