// Topology preparation: non-manifold splits, pinned borders, and what map channels take
// over from the mesh.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "meshfile/subdivision_topology.h"
#include "subdivision_test_support.h"

using namespace KUtils;
using namespace subdivtest;
using klmeshtest::addChannel;

namespace {

// Builds small meshes in a MeshVoxel, reads them through MeshVoxelMeshInfo and checks how
// GeometryDescriptor and MapChannelDescriptor prepare them for subdivision. Data goes one way:
// channels are added to the voxel, initFromVoxel reads them, a descriptor is built on the info,
// and then vertices are split or pinned. Splitting rewrites both the info's arrays and the
// descriptor's corner and crease lists, so results are read from the two objects together. A
// pinned vertex shows up as a corner of weight 100.
std::vector<int> indicesOf(const SharpnessList &l) {
  return std::vector<int>(l.indices.data, l.indices.data + l.indices.size);
}
std::vector<float> weightsOf(const SharpnessList &l) {
  return std::vector<float>(l.weights.data, l.weights.data + l.weights.size);
}

// The element counts are the numbers of single ints and floats, so a crease list carries two
// indices per weight and a corner list one. The sizes are not compared here, which lets
// InconsistentListsAreIgnored write lists that disagree.
void addSharpness(MeshVoxel &v, int indexId, int weightId, const std::vector<int> &idx, const std::vector<float> &w) {
  addChannel(v, uint16_t(indexId), 0, 0, 4, uint32_t(idx.size()), idx.data());
  addChannel(v, uint16_t(weightId), 0, 0, 4, uint32_t(w.size()), w.data());
}

// x equals the index, so no two points coincide and a position tells which source vertex a copy
// came from.
std::vector<Point> somePoints(int n) {
  std::vector<Point> p;
  for (int i = 0; i < n; ++i) p.push_back({float(i), float(i * i % 7), float(i % 3)});
  return p;
}

TEST(SubdivisionTopology, ClosedManifoldMeshIsLeftAsItIs) {
  MeshVoxel v;
  addMesh(v, cubePoints(), cubeQuads());
  addSharpness(v, CH_CORNER_VERTICES, CH_CORNER_VALUES, {3}, {2.0f});
  addSharpness(v, CH_CREASE_EDGES, CH_CREASE_VALUES, {0, 1}, {1.5f});
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  // An unchanged pointer after the split shows that the vertex array was not replaced, which
  // comparing positions would miss.
  const Vector *before = info.getVertices();
  GeometryDescriptor g(&info);
  splitNonManifoldVertices(g);
  EXPECT_EQ(info.getVertices(), before);
  EXPECT_EQ(info.getNumVertices(), 8);
  EXPECT_EQ(indicesOf(g.corners), (std::vector<int>{3}));
  EXPECT_EQ(indicesOf(g.creases), (std::vector<int>{0, 1}));
  EXPECT_EQ(std::count(g.borderEdges.begin(), g.borderEdges.end(), 0), 8);
}

TEST(SubdivisionTopology, BowTieVertexIsSplitIntoPinnedCopies) {
  MeshVoxel v;
  // Two quads that share only vertex 2.
  addMesh(v, somePoints(7), {{0, 1, 2, 3}, {2, 4, 5, 6}});
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  const std::vector<Point> before = somePoints(7);
  GeometryDescriptor g(&info);
  splitNonManifoldVertices(g);
  ASSERT_EQ(info.getNumVertices(), 8);
  // Copies are numbered in place: vertex 2 becomes 2 and 3, so old vertices 3 to 6 move up to 4 to
  // 7. The first quad keeps copy 2 and the second takes copy 3.
  EXPECT_EQ(indicesOf(g.corners), (std::vector<int>{2, 3}));
  EXPECT_EQ(weightsOf(g.corners), (std::vector<float>{100, 100}));
  const PolygonRecord *p = info.getPolygons();
  EXPECT_EQ(std::vector<int>(p[0].corners, p[0].corners + 4), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(std::vector<int>(p[1].corners, p[1].corners + 4), (std::vector<int>{3, 5, 6, 7}));
  const Vector *pos = info.getVertices();
  EXPECT_EQ(pos[2], pos[3]);
  EXPECT_EQ(pos[2], Vector(before[2][0], before[2][1], before[2][2]));
  EXPECT_EQ(pos[7], Vector(before[6][0], before[6][1], before[6][2]));
  // The triangles follow their polygons.
  EXPECT_EQ(std::vector<int>(info.getFaces(), info.getFaces() + 12),
            (std::vector<int>{0, 1, 2, 0, 2, 4, 3, 5, 6, 3, 6, 7}));
}

TEST(SubdivisionTopology, ThreeQuadsOnOneEdgeSplitBothEndsAndTheirNeighbours) {
  MeshVoxel v;
  // Quads A, B and C share edge 0-1; D shares edge 1-2 with A only.
  addMesh(v, somePoints(10), {{0, 1, 2, 3}, {1, 0, 4, 5}, {0, 1, 6, 7}, {1, 8, 9, 2}});
  // Three pairs: 0-1 with weight 4, 8-9 with weight 2 and 3-0 with weight 1, one for each way a
  // crease can meet the split.
  addSharpness(v, CH_CREASE_EDGES, CH_CREASE_VALUES, {0, 1, 8, 9, 3, 0}, {4.0f, 2.0f, 1.0f});
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  GeometryDescriptor g(&info);
  splitNonManifoldVertices(g);
  // Vertex 1 is used by four polygons, 0 by three, and 2 (whose edge to 1 opens) by two.
  ASSERT_EQ(info.getNumVertices(), 10 - 3 + 4 + 3 + 2);
  // A running offset per old vertex plus one closing entry: vertex 0 owns copies 0 to 2, vertex 1
  // owns 3 to 6, vertex 2 owns 7 and 8, and unsplit vertex 3 becomes 9. The 9 corners below are
  // those 3 + 4 + 2 copies.
  ASSERT_EQ(g.firstCopy.size(), 11u);
  EXPECT_EQ(g.firstCopy[0], 0);
  EXPECT_EQ(g.firstCopy[1], 3);
  EXPECT_EQ(g.firstCopy[2], 7);
  EXPECT_EQ(g.firstCopy[3], 9);
  EXPECT_EQ(g.corners.size(), 9);
  for (float w : weightsOf(g.corners)) EXPECT_EQ(w, 100.0f);
  // The crease on the shared edge is dropped; the one from a split vertex to a plain one
  // goes to every copy; the one between two plain vertices is renumbered.
  EXPECT_EQ(indicesOf(g.creases), (std::vector<int>{14, 15, 0, 9, 1, 9, 2, 9}));
  EXPECT_EQ(weightsOf(g.creases), (std::vector<float>{2.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(SubdivisionTopology, PreservedGeometryBordersPinTheBorderVertices) {
  MeshVoxel v;
  addMesh(v, gridPoints(2), gridQuads(2));
  addSharpness(v, CH_CORNER_VERTICES, CH_CORNER_VALUES, {4}, {1.0f});
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  GeometryDescriptor g(&info);
  pinBorderVertices(g);
  // The centre vertex 4 was a corner already and keeps its place and its weight of 1; the eight
  // border vertices follow in ascending order.
  EXPECT_EQ(indicesOf(g.corners), (std::vector<int>{4, 0, 1, 2, 3, 5, 6, 7, 8}));
  EXPECT_EQ(weightsOf(g.corners), (std::vector<float>{1, 100, 100, 100, 100, 100, 100, 100, 100}));
}

// A 2 x 2 grid whose map is cut along the middle column: the right quads use copies 9,
// 10 and 11 of map vertices 1, 4 and 7.
struct CutGrid {
  MeshVoxel voxel;
  MeshVoxelMeshInfo info;
  CutGrid(const std::vector<int> &creasePairs = {}, const std::vector<float> &creaseWeights = {}) {
    addMesh(voxel, gridPoints(2), gridQuads(2));
    std::vector<Point> uv = gridPoints(2);
    uv.push_back({1.1f, 0, 0});
    uv.push_back({1.1f, 1, 0});
    uv.push_back({1.1f, 2, 0});
    // The map quads must stand in the order of the mesh quads, because a map triangle is matched
    // to the mesh triangle of the same index.
    const Fan mapFan = fanTriangulate({{0, 1, 4, 3}, {9, 2, 5, 10}, {3, 4, 7, 6}, {10, 5, 8, 11}});
    addChannel(voxel, CH_MAP_CHANNEL, CH_MAP_FACES, CHANNEL_PER_VERTEX, 12, uint32_t(uv.size()), uv.data());
    addChannel(voxel, CH_MAP_FACES, 0, CHANNEL_INDEX, 12, uint32_t(mapFan.faces.size() / 3), mapFan.faces.data());
    if (!creasePairs.empty()) addSharpness(voxel, CH_CREASE_EDGES, CH_CREASE_VALUES, creasePairs, creaseWeights);
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and gtest does
    // not allow that in a constructor.
    EXPECT_EQ(info.initFromVoxel(voxel), 1);
  }
};

// Picks out the pinned entries by their exact weight of 100. The set drops order and duplicates,
// so a test that cares about duplicates has to check the list's size as well.
std::set<int> pinned(const SharpnessList &l) {
  std::set<int> s;
  for (int i = 0; i < l.size(); ++i)
    if (l.weights[i] == 100.0f) s.insert(l.indices[i]);
  return s;
}

TEST(SubdivisionTopology, MapBorderModes) {
  struct Case {
    int mode;
    std::set<int> pinned;
  } cases[] = {
      {0, {}},
      {1, {1, 4, 7, 9, 10, 11}},
      {2, {0, 1, 2, 3, 5, 6, 7, 8, 9, 4, 10, 11}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh grid for each mode, because splitting and pinning change the info and the
    // descriptors built on it.
    CutGrid grid;
    GeometryDescriptor g(&grid.info);
    splitNonManifoldVertices(g);
    // The mesh's half-edges and edges are built before g goes to pinMapBorders, which sets the
    // map's borders against the mesh.
    g.buildHalfEdges();
    g.buildEdges();
    MapChannelDescriptor m(&grid.info, 0);
    EXPECT_EQ(m.channelIndex, 0);
    splitNonManifoldVertices(m);
    m.pinMapBorders(g, c.mode);
    // Edges 1-4 and 4-7 are shared in the mesh but open in the map, so mode 1 pins their ends and
    // the copies 9, 10 and 11. Mode 2 pins the outer border too, which here covers all 12 map
    // vertices because the centre lies on the cut.
    EXPECT_EQ(pinned(m.corners), c.pinned);
  }
  CutGrid grid;
  MapChannelDescriptor m(&grid.info, 0);
  m.pinAllVertices();
  EXPECT_EQ(m.corners.size(), 12);
  // Twelve entries and twelve distinct indices together show that no vertex was pinned twice.
  EXPECT_EQ(pinned(m.corners).size(), 12u);
}

TEST(SubdivisionTopology, MapChannelsTakeOverCornersAndCreases) {
  // The interior edge 1-4 is a crease; corner 7 lies on the cut.
  CutGrid grid({1, 4}, {2.5f});
  addSharpness(grid.voxel, CH_CORNER_VERTICES, CH_CORNER_VALUES, {7}, {3.0f});
  // The grid's own info was read in the constructor, before corner 7 was added, so a second one is
  // read from the extended voxel.
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(grid.voxel), 1);
  GeometryDescriptor g(&info);
  MapChannelDescriptor m(&info, 0);
  m.transferCorners(g.corners, info.getFaces(), info.getNumVertices());
  // Mesh vertex 7 is map vertex 7 in the left quad and 11 in the right one; both take over its
  // weight.
  EXPECT_EQ(indicesOf(m.corners), (std::vector<int>{7, 11}));
  EXPECT_EQ(weightsOf(m.corners), (std::vector<float>{3.0f, 3.0f}));
  m.transferCreases(g.creases, info.getPolygons(), info.getNumPolygons());
  // One map crease per polygon on the edge, each on that polygon's own map vertices.
  EXPECT_EQ(indicesOf(m.creases), (std::vector<int>{1, 4, 10, 9}));
  EXPECT_EQ(weightsOf(m.creases), (std::vector<float>{2.5f, 2.5f}));
}

TEST(SubdivisionTopology, InconsistentListsAreIgnored) {
  MeshVoxel v;
  addMesh(v, gridPoints(1), gridQuads(1));
  // Three indices cannot form the two pairs that two weights call for. The corner list of the same
  // voxel is sound and must survive, so the lists are judged separately.
  addSharpness(v, CH_CREASE_EDGES, CH_CREASE_VALUES, {0, 1, 2}, {1.0f, 2.0f});
  addSharpness(v, CH_CORNER_VERTICES, CH_CORNER_VALUES, {2}, {5.0f});
  MeshVoxelMeshInfo info;
  ASSERT_EQ(info.initFromVoxel(v), 1);
  GeometryDescriptor g(&info);
  EXPECT_EQ(g.creases.size(), 0);
  EXPECT_EQ(indicesOf(g.corners), (std::vector<int>{2}));
  // Lists naming vertices the mesh lacks are dropped too.
  MeshVoxel w;
  addMesh(w, gridPoints(1), gridQuads(1));
  // A 1 x 1 grid has vertices 0 to 3, so 9 lies past the end, and the corner -1 below lies before
  // the start.
  addSharpness(w, CH_CREASE_EDGES, CH_CREASE_VALUES, {0, 9}, {1.0f});
  addSharpness(w, CH_CORNER_VERTICES, CH_CORNER_VALUES, {-1}, {5.0f});
  MeshVoxelMeshInfo winfo;
  ASSERT_EQ(winfo.initFromVoxel(w), 1);
  GeometryDescriptor wg(&winfo);
  EXPECT_EQ(wg.creases.size(), 0);
  EXPECT_EQ(wg.corners.size(), 0);
}

} // namespace
