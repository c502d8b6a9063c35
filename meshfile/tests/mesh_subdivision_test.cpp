// Mesh subdivision through a voxel: the refined channels against OpenSubdiv's Far layer
// run directly, against Catmull-Clark's textbook points, and the channel bookkeeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "meshfile/mesh_info_subdivider.h"
#include "meshfile/tests/far_refine_oracle.h"
#include "subdivision_test_support.h"
#include "utils/tests/recording_progress.h"

using namespace KUtils;
using namespace subdivtest;
using klmeshtest::addChannel;

namespace {

void expectNear(const std::vector<Point> &got, const std::vector<Point> &want, float tolerance = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    for (int k = 0; k < 3; ++k)
      ASSERT_NEAR(got[i][size_t(k)], want[i][size_t(k)], tolerance) << "vertex " << i << " component " << k;
}

void addCreases(MeshVoxel &v, const std::vector<int> &pairs, const std::vector<float> &weights) {
  addChannel(v, CH_CREASE_EDGES, 0, 0, 4, uint32_t(pairs.size()), pairs.data());
  addChannel(v, CH_CREASE_VALUES, 0, 0, 4, uint32_t(weights.size()), weights.data());
}
void addCorners(MeshVoxel &v, const std::vector<int> &corners, const std::vector<float> &weights) {
  addChannel(v, CH_CORNER_VERTICES, 0, 0, 4, uint32_t(corners.size()), corners.data());
  addChannel(v, CH_CORNER_VALUES, 0, 0, 4, uint32_t(weights.size()), weights.data());
}

std::vector<int> edgeBits(const MeshVoxel &v) {
  std::vector<int> bits;
  std::vector<int32_t> info = channelValues<int32_t>(v, CH_FACE_INFO);
  for (size_t i = 0; i + 2 < info.size(); i += 3) bits.push_back(info[i + 1]);
  return bits;
}

TEST(MeshSubdivision, OneQuadCatmullClarkLevelOne) {
  MeshVoxel v;
  addMesh(v, gridPoints(1), gridQuads(1));
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  ASSERT_EQ(info.getNumPolygons(), 1);
  std::unique_ptr<MeshInfoSubdivider> s(newMeshInfoSubdivider());
  SubdivisionRequest r;
  r.mesh = &info;
  s->init(r);
  s->run(nullptr);
  EXPECT_EQ(info.getNumVertices(), 9);
  EXPECT_EQ(info.getNumFaces(), 8);
  ASSERT_EQ(info.edgeVisibility.size, 1);
  EXPECT_EQ(uint32_t(info.edgeVisibility[0]), 0x33cf3cf3u);

  ASSERT_EQ(v.subdivide(params(1), nullptr), 1);
  EXPECT_EQ(v.getChannel(CH_VERTICES)->numElements, 9u);
  EXPECT_EQ(v.getNumFaces(), 8);
  EXPECT_EQ(edgeBits(v), (std::vector<int>{3, 6, 3, 6, 3, 6, 3, 6}));
  // The four quads come back as one polygon each.
  MeshVoxelMeshInfo again;
  ASSERT_EQ(again.initFromVoxel(v), 1);
  EXPECT_EQ(again.getNumPolygons(), 4);
}

TEST(MeshSubdivision, LoopRefinesTrianglesAndShowsEveryEdge) {
  MeshVoxel v;
  const std::vector<Point> pts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}};
  const std::vector<Polygon> tris = {{0, 1, 2}, {1, 3, 2}};
  addMesh(v, pts, tris);
  ASSERT_EQ(v.subdivide(params(2, 1), nullptr), 1);
  EXPECT_EQ(v.getNumFaces(), 32);
  for (int bits : edgeBits(v)) ASSERT_EQ(bits, 7);
  FarInput in{pts, tris, {}, {}, {}, {}};
  expectNear(points(v), farRefine(in, 2, 1));
}

TEST(MeshSubdivision, LoopOnAQuadFallsBackToCatmullClarkWithAWarning) {
  MeshVoxel v;
  addMesh(v, gridPoints(1), gridQuads(1));
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  RecordingProgress progress;
  std::unique_ptr<MeshInfoSubdivider> s(newMeshInfoSubdivider());
  SubdivisionRequest r;
  r.mesh = &info;
  r.scheme = 1;
  r.name = "/root/box";
  r.progress = &progress;
  s->init(r);
  s->run(nullptr);
  EXPECT_EQ(
      progress.textsAt(LEVEL_WARNING),
      "Loop subdivision is supported only for triangular meshes. Switching /root/box to Catmull-Clark subdivision.");
  EXPECT_EQ(info.getNumFaces(), 8); // four quads, two triangles each
  // Without a callback the fallback is silent and the result the same.
  MeshVoxel quiet;
  addMesh(quiet, gridPoints(1), gridQuads(1));
  ASSERT_EQ(quiet.subdivide(params(1, 1), nullptr), 1);
  EXPECT_EQ(quiet.getNumFaces(), 8);
}

// The road through voxel, adaptor, topology preparation, refinement and write-back gives
// what OpenSubdiv gives on the same polygons, creases and corners.
TEST(MeshSubdivision, PositionsEqualOpenSubdivAlone) {
  FarInput in;
  in.points = {{0, 0, 0}, {1, 0, 0.2f}, {2, 0, 0}, {0, 1, 0.1f}, {1, 1, 0.5f}, {2, 1, 0},
               {0, 2, 0}, {1, 2, 0.3f}, {2, 2, 0}, {3, 1, 0.4f}, {3, 2.5f, 0}, {1.5f, 3, 0.2f}};
  in.polygons = {{0, 1, 4, 3}, {1, 2, 5, 4}, {3, 4, 7, 6}, {4, 5, 8, 7}, {2, 9, 5}, {5, 9, 10, 11, 8}};
  in.creasePairs = {4, 5, 1, 4};
  in.creaseWeights = {2.0f, 0.5f};
  in.corners = {6};
  in.cornerWeights = {3.0f};
  for (int scheme : {0}) {
    for (int level : {1, 2, 3}) {
      SCOPED_TRACE(level);
      MeshVoxel v;
      addMesh(v, in.points, in.polygons);
      addCreases(v, in.creasePairs, in.creaseWeights);
      addCorners(v, in.corners, in.cornerWeights);
      ASSERT_EQ(v.subdivide(params(level, scheme), nullptr), 1);
      std::vector<Polygon> quads;
      const std::vector<Point> want = farRefine(in, level, scheme, &quads);
      expectNear(points(v), want);
      // Each refined quad is the pair of triangles (0, 1, 2), (0, 2, 3).
      const std::vector<int32_t> faces = channelValues<int32_t>(v, CH_FACES);
      ASSERT_EQ(faces.size(), quads.size() * 6);
      for (size_t q = 0; q < quads.size(); ++q) {
        const Polygon &c = quads[q];
        ASSERT_EQ(std::vector<int>(faces.begin() + long(6 * q), faces.begin() + long(6 * q + 6)),
                  (std::vector<int>{c[0], c[1], c[2], c[0], c[2], c[3]}));
      }
    }
  }
}

// Catmull-Clark's rules by hand on the closed cube of side 2: face points are face
// centres, edge points the mean of the edge's ends and its two face points, and a corner
// moves to (Q + 2R + (n - 3)P) / n, which is 5/9 of its position for n = 3.
TEST(MeshSubdivision, CubeMatchesTextbookCatmullClark) {
  const std::vector<Point> p = cubePoints();
  const std::vector<Polygon> quads = cubeQuads();
  std::vector<Point> want;
  auto mean = [](std::vector<Point> pts) {
    Point m{0, 0, 0};
    for (const Point &q : pts)
      for (int k = 0; k < 3; ++k) m[size_t(k)] += q[size_t(k)] / float(pts.size());
    return m;
  };
  std::vector<Point> facePoints;
  for (const Polygon &q : quads)
    facePoints.push_back(mean({p[size_t(q[0])], p[size_t(q[1])], p[size_t(q[2])], p[size_t(q[3])]}));
  for (int a = 0; a < 8; ++a)
    for (int b = a + 1; b < 8; ++b) {
      std::vector<Point> around = {p[size_t(a)], p[size_t(b)]};
      for (size_t f = 0; f < quads.size(); ++f)
        for (int k = 0; k < 4; ++k) {
          const int x = quads[f][size_t(k)], y = quads[f][size_t((k + 1) % 4)];
          if ((x == a && y == b) || (x == b && y == a)) around.push_back(facePoints[f]);
        }
      if (around.size() == 4) want.push_back(mean(around));
    }
  want.insert(want.end(), facePoints.begin(), facePoints.end());
  for (const Point &corner : p) want.push_back({corner[0] * 5 / 9, corner[1] * 5 / 9, corner[2] * 5 / 9});
  ASSERT_EQ(want.size(), 26u);

  MeshVoxel v;
  addMesh(v, p, quads);
  ASSERT_EQ(v.subdivide(params(1), nullptr), 1);
  std::vector<Point> got = points(v);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  expectNear(got, want, 1e-6f);
}

// A ridge of four quads on each side with an infinitely sharp crease along its top: every
// refined vertex of the ridge stays on the ridge line.
TEST(MeshSubdivision, InfinitelySharpCreaseStaysStraight) {
  std::vector<Point> pts;
  for (int r = 0; r < 3; ++r)
    for (int x = 0; x < 5; ++x) pts.push_back({float(x), float(r - 1), r == 1 ? 1.0f : 0.0f});
  std::vector<Polygon> quads;
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 4; ++x) quads.push_back({r * 5 + x, r * 5 + x + 1, (r + 1) * 5 + x + 1, (r + 1) * 5 + x});
  MeshVoxel v;
  addMesh(v, pts, quads);
  addCreases(v, {5, 6, 6, 7, 7, 8, 8, 9}, {100, 100, 100, 100});
  ASSERT_EQ(v.subdivide(params(2), nullptr), 1);
  int onRidge = 0;
  for (const Point &q : points(v))
    if (std::fabs(q[1]) < 1e-6f && std::fabs(q[2] - 1.0f) < 1e-6f) ++onRidge;
  EXPECT_EQ(onRidge, 17);
}

TEST(MeshSubdivision, MapChannelsAreRefinedAndAMismatchedOneIsKept) {
  MeshVoxel v;
  const std::vector<Point> pts = gridPoints(2);
  addMesh(v, pts, gridQuads(2));
  // Channel 1000 over the mesh faces, 1001 over faces of its own (one triangle short).
  addChannel(v, CH_MAP_CHANNEL, CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(pts.size()), pts.data());
  const std::vector<int32_t> fewer = {0, 1, 2};
  const std::vector<Point> other = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  addChannel(v, CH_MAP_CHANNEL + 1, CH_MAP_FACES + 1, CHANNEL_PER_VERTEX, 12, 3, other.data());
  addChannel(v, CH_MAP_FACES + 1, 0, CHANNEL_INDEX, 12, 1, fewer.data());
  ASSERT_EQ(v.subdivide(params(1), nullptr), 1);
  const MeshChannel *uv = v.getChannel(CH_MAP_CHANNEL);
  ASSERT_NE(uv, nullptr);
  EXPECT_EQ(uv->depId, CH_FACES);
  EXPECT_EQ(uv->numElements, v.getChannel(CH_VERTICES)->numElements + 1); // the trailing extra vertex
  EXPECT_EQ(v.getChannel(CH_MAP_FACES), nullptr);
  // UVs equal to the flat grid's positions refine like the positions (internal borders
  // pin nothing on an uncut map; the map's own border is sharp like the mesh's).
  std::vector<Point> refinedUV = points(v, CH_MAP_CHANNEL);
  refinedUV.pop_back();
  expectNear(refinedUV, points(v));
  EXPECT_EQ(points(v, CH_MAP_CHANNEL + 1), other);
  EXPECT_EQ(channelValues<int32_t>(v, CH_MAP_FACES + 1), fewer);
  EXPECT_EQ(v.getChannel(CH_MAP_CHANNEL + 1)->depId, CH_MAP_FACES + 1);
}

TEST(MeshSubdivision, UnsubdividedUVsKeepTheBaseValues) {
  MeshVoxel v;
  const std::vector<Point> pts = gridPoints(2);
  std::vector<Point> uv;
  for (const Point &q : pts) uv.push_back({q[0] * 0.5f + q[1] * q[1] * 0.1f, q[1] * 0.5f, 0});
  addMesh(v, pts, gridQuads(2));
  addChannel(v, CH_MAP_CHANNEL, CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(uv.size()), uv.data());
  SubdivisionParams p = params(2);
  p.subdivideUVs = 0;
  ASSERT_EQ(v.subdivide(p, nullptr), 1);
  // Child vertices of base vertices come first, in base order: pinned, they keep their UVs.
  const std::vector<Point> got = points(v, CH_MAP_CHANNEL);
  ASSERT_GT(got.size(), uv.size());
  EXPECT_EQ(std::vector<Point>(got.begin(), got.begin() + long(uv.size())), uv);
}

TEST(MeshSubdivision, UnusedVerticesAreDroppedAndEverythingFollows) {
  // Vertex 0 is used by no polygon; the corner and crease name vertices after it.
  FarInput used;
  used.points = gridPoints(2);
  used.polygons = gridQuads(2);
  used.creasePairs = {3, 4};
  used.creaseWeights = {1.5f};
  used.corners = {8};
  used.cornerWeights = {2.0f};
  std::vector<Point> pts = {{9, 9, 9}};
  pts.insert(pts.end(), used.points.begin(), used.points.end());
  std::vector<Polygon> shifted;
  for (Polygon q : used.polygons) {
    for (int &i : q) ++i;
    shifted.push_back(q);
  }
  std::vector<Point> velocities;
  for (const Point &q : pts) velocities.push_back({q[1], 2 * q[0], 1});
  MeshVoxel v;
  addMesh(v, pts, shifted);
  addChannel(v, CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(velocities.size()), velocities.data());
  addCreases(v, {4, 5}, used.creaseWeights);
  addCorners(v, {9, 0}, {2.0f, 7.0f}); // the corner on the unused vertex is left out
  ASSERT_EQ(v.subdivide(params(2), nullptr), 1);
  expectNear(points(v), farRefine(used, 2, 0));
  FarInput velocityInput = used;
  velocityInput.points.assign(velocities.begin() + 1, velocities.end());
  const std::vector<Point> refinedVelocities = points(v, CH_VELOCITIES);
  EXPECT_EQ(refinedVelocities.size(), points(v).size());
  expectNear(refinedVelocities, farRefine(velocityInput, 2, 0));
  EXPECT_EQ(v.getChannel(CH_CREASE_EDGES), nullptr);
}

TEST(MeshSubdivision, MaterialIDsComeFromTheBasePolygon) {
  MeshVoxel v;
  addMesh(v, gridPoints(2), {{0, 1, 4, 3}, {1, 2, 5, 4}}, {5, 9});
  ASSERT_EQ(v.subdivide(params(2), nullptr), 1);
  std::vector<int32_t> info = channelValues<int32_t>(v, CH_FACE_INFO);
  std::vector<int> ids;
  for (size_t i = 0; i + 2 < info.size(); i += 3) ids.push_back(info[i + 2]);
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(std::count(ids.begin(), ids.begin() + 32, 5), 32);
  EXPECT_EQ(std::count(ids.begin() + 32, ids.end(), 9), 32);
  // Without face info every face has material 0.
  MeshVoxel plain;
  const std::vector<Point> pts = gridPoints(1);
  const std::vector<int32_t> faces = {0, 1, 3, 0, 3, 2};
  addChannel(plain, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, pts.data());
  addChannel(plain, CH_FACES, 0, CHANNEL_INDEX, 12, 2, faces.data());
  ASSERT_EQ(plain.subdivide(params(1), nullptr), 1);
  EXPECT_EQ(plain.getNumFaces(), 12); // every edge visible: two triangles of three quads each
  for (size_t i = 0; i + 2 < channelValues<int32_t>(plain, CH_FACE_INFO).size(); i += 3)
    ASSERT_EQ(channelValues<int32_t>(plain, CH_FACE_INFO)[i + 2], 0);
}

// Requests the refiner cannot or should not take leave the voxel as it was.
TEST(MeshSubdivision, UnrefinableRequestsLeaveTheVoxelUnchanged) {
  struct Case {
    const char *name;
    int level, scheme, quads;
    bool message;
  } cases[] = {
      {"level 0", 0, 0, 1, false},
      {"level 16 (four bits would make it 0)", 16, 0, 1, true},
      {"scheme 2", 1, 2, 1, true},
      {"result larger than a channel", 13, 0, 16, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MeshVoxel v;
    const int n = c.quads == 1 ? 1 : 4;
    addMesh(v, gridPoints(n), gridQuads(n));
    const std::vector<Point> before = points(v);
    MeshVoxelMeshInfo info;
    ASSERT_EQ(info.initFromVoxel(v), 1);
    RecordingProgress progress;
    std::unique_ptr<MeshInfoSubdivider> s(newMeshInfoSubdivider());
    SubdivisionRequest r;
    r.mesh = &info;
    r.level = c.level;
    r.scheme = c.scheme;
    r.progress = &progress;
    s->init(r);
    s->run(nullptr);
    EXPECT_EQ(s->refined(), 0);
    EXPECT_EQ(!progress.textsAt(LEVEL_WARNING).empty(), c.message) << progress.textsAt(LEVEL_WARNING);
    EXPECT_EQ(v.subdivide(params(c.level, c.scheme), nullptr), 0);
    EXPECT_EQ(points(v), before);
    EXPECT_EQ(v.getNumFaces(), 2 * n * n);
  }
  // A mesh without faces: the refiner refuses it.
  MeshVoxel empty;
  const std::vector<Point> pts = gridPoints(1);
  addChannel(empty, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, pts.data());
  addChannel(empty, CH_FACES, 0, CHANNEL_INDEX, 12, 0, nullptr);
  EXPECT_EQ(empty.subdivide(params(1), nullptr), 0);
  EXPECT_EQ(empty.getChannel(CH_VERTICES)->numElements, 4u);
  // Faces naming vertices the voxel does not have.
  MeshVoxel bad;
  const std::vector<int32_t> faces = {0, 1, 7};
  addChannel(bad, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 4, pts.data());
  addChannel(bad, CH_FACES, 0, CHANNEL_INDEX, 12, 1, faces.data());
  EXPECT_EQ(bad.subdivide(params(1), nullptr), 0);
  EXPECT_EQ(channelValues<int32_t>(bad, CH_FACES), faces);
}

} // namespace
