// The preview simplifiers: the array mesh and its helpers, clustering, edge collapse,
// the combined type and the collapse queues.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "meshfile/clustering_simplifier.h"
#include "meshfile/collapse_queues.h"
#include "meshfile/edge_collapse_simplifier.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/tests/simplifier_test_meshes.h"

using namespace KUtils;

namespace {

std::vector<std::tuple<float, float, float>> positions(const SimplifierMesh &m) {
  std::vector<std::tuple<float, float, float>> out;
  for (int i = 0; i < m.vertices.count(); ++i) out.emplace_back(m.vertices[i].x, m.vertices[i].y, m.vertices[i].z);
  return out;
}

// Every face names three different vertices of the mesh.
void expectValidFaces(const SimplifierMesh &m) {
  for (int k = 0; k < m.faces.count(); ++k) {
    const int32_t *c = m.faces[k].corners;
    for (int i = 0; i < 3; ++i) {
      ASSERT_GE(c[i], 0);
      ASSERT_LT(c[i], m.vertices.count());
    }
    EXPECT_TRUE(c[0] != c[1] && c[1] != c[2] && c[0] != c[2]);
  }
}

bool near(const std::tuple<float, float, float> &a, const std::tuple<float, float, float> &b) {
  return std::fabs(std::get<0>(a) - std::get<0>(b)) < 1e-5f && std::fabs(std::get<1>(a) - std::get<1>(b)) < 1e-5f &&
         std::fabs(std::get<2>(a) - std::get<2>(b)) < 1e-5f;
}

// The output vertices appear in the input in the same relative order (up to the rounding
// of the way into the unit box and back).
bool isOrderedSubset(const SimplifierMesh &out, const std::vector<std::tuple<float, float, float>> &in) {
  size_t j = 0;
  for (int i = 0; i < out.vertices.count(); ++i) {
    const auto p = std::make_tuple(out.vertices[i].x, out.vertices[i].y, out.vertices[i].z);
    while (j < in.size() && !near(in[j], p)) ++j;
    if (j == in.size()) return false;
    ++j;
  }
  return true;
}

} // namespace

TEST(SimplifierMesh, ArraysFacesAndHelpers) {
  SimplifierMesh m;
  for (int i = 0; i < 13; ++i) m.addVertex(Vector(float(i), float(i % 3), float(i % 5)));
  EXPECT_EQ(m.addFace(0, -1, 2, 10), 0);
  EXPECT_EQ(m.faces[0].corners[0], 10);
  EXPECT_EQ(m.faces[0].corners[1], -1);
  EXPECT_EQ(m.faces[0].corners[2], 12);
  m.faces[0].corners[1] = 11;
  m.addFace(10, 11, 12, 0);

  Vector *v = nullptr;
  IndexTriple *f = nullptr;
  int nv = 0, nf = 0;
  ASSERT_TRUE(m.getArrays(v, f, nv, nf, true));
  EXPECT_EQ(nv, 6);
  EXPECT_EQ(nf, 2);
  for (int j = 0; j < 2; ++j)
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(f[j][c], 3 * j + c);
      EXPECT_EQ(v[3 * j + c].x, float(10 + c));
    }
  delete[] v;
  delete[] f;
  ASSERT_TRUE(m.getArrays(v, f, nv, nf, false));
  EXPECT_EQ(nv, 13);
  EXPECT_EQ(f[1][2], 12);
  delete[] v;
  delete[] f;

  // Unit box and back puts every vertex where it was, up to float rounding.
  const auto before = positions(m);
  const Box box = m.computeBox();
  const double extent = m.scaleToUnitBox(box);
  EXPECT_DOUBLE_EQ(extent, 12.0);
  for (int i = 0; i < m.vertices.count(); ++i)
    for (int a = 0; a < 3; ++a) {
      EXPECT_GE(m.vertices[i][a], 0.0f);
      EXPECT_LE(m.vertices[i][a], 1.0f);
    }
  m.scaleFromUnitBox(box, extent);
  for (int i = 0; i < m.vertices.count(); ++i) EXPECT_NEAR(m.vertices[i].x, std::get<0>(before[size_t(i)]), 1e-5);

  // Normals that cancel average to zero, not NaN.
  m.faces[0].normal = Vector(1, 2, 3);
  m.faces[1].normal = Vector(-1, -2, -3);
  Table<int, -1> list(-1);
  list.append(0);
  list.append(1);
  const Vector avg = averageFaceNormal(m, list);
  EXPECT_EQ(avg.x, 0.0f);
  EXPECT_EQ(avg.z, 0.0f);

  Table<int, -1> parents(5, -1, -1);
  parents[1] = 0;
  parents[2] = 1;
  parents[3] = 2;
  EXPECT_EQ(findRoot(parents, 3), 0);
  EXPECT_EQ(parents[3], 0);
  EXPECT_EQ(parents[2], 0);
}

// Face sampling (0) and unknown codes have no simplifier; the mesh stays as it is.
TEST(PreviewSimplifier, TypesWithoutSimplifierLeaveTheMesh) {
  for (int type : {0, 4, -1, 99}) {
    SimplifierMesh m;
    testmesh::wavyGrid(m, 10);
    const auto before = positions(m);
    EXPECT_FALSE(simplifyMesh(m, type, 10));
    EXPECT_EQ(positions(m), before);
    EXPECT_EQ(m.faces.count(), 200);
  }
  for (int type : {1, 2, 3}) {
    Simplifier *s = nullptr;
    SimplifierMesh m;
    s = newSimplifier(&m, type);
    EXPECT_NE(s, nullptr);
    delete s;
  }
  // A face that names no vertex: no simplifier runs over it.
  SimplifierMesh bad;
  testmesh::wavyGrid(bad, 4);
  bad.addFace(0, 1, 999, 0);
  EXPECT_FALSE(simplifyMesh(bad, 3, 4));
  EXPECT_EQ(bad.faces.count(), 33);
}

TEST(ClusteringSimplifier, LandsNearTheTarget) {
  struct Case {
    const char *name;
    int target;
  } cases[] = {{"grid", 2000}, {"grid", 500}, {"sphere", 1500}, {"sphere", 300}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.target));
    SimplifierMesh m;
    if (std::string(c.name) == "grid")
      testmesh::wavyGrid(m, 100);
    else
      testmesh::sphere(m, 80, 120);
    const Box box = m.computeBox();
    const auto before = positions(m);
    ASSERT_TRUE(simplifyMesh(m, PREVIEW_CLUSTERING, c.target));
    // Each cell's vertex is one of the cell's own input vertices.
    int own = 0;
    for (const auto &p : positions(m))
      for (const auto &q : before)
        if (near(p, q)) {
          ++own;
          break;
        }
    EXPECT_GE(own, m.vertices.count() * 99 / 100);
    // The search stops once the count is within half and twice the target.
    EXPECT_GE(m.faces.count(), c.target / 2);
    EXPECT_LE(m.faces.count(), 2 * c.target);
    expectValidFaces(m);
    // One output vertex and one unit (or zero) normal per cell, inside the input's box.
    EXPECT_EQ(m.vertexNormals.count(), m.vertices.count());
    EXPECT_EQ(m.extraVectors.count(), 0);
    for (int i = 0; i < m.vertices.count(); ++i) {
      for (int a = 0; a < 3; ++a) {
        EXPECT_GE(m.vertices[i][a], box.pmin[a] - 1e-5f);
        EXPECT_LE(m.vertices[i][a], box.pmax[a] + 1e-5f);
      }
      const Vector &n = m.vertexNormals[i];
      const float len = n.x * n.x + n.y * n.y + n.z * n.z;
      EXPECT_TRUE(std::fabs(len - 1.0f) < 1e-4f || len == 0.0f);
    }
  }
}

TEST(ClusteringSimplifier, TargetsThatLeaveTheMesh) {
  struct Case {
    const char *name;
    int target;
    bool changes;
  } cases[] = {{"target above the face count", 201, false}, {"target 0", 0, false}, {"target equal", 200, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SimplifierMesh m;
    testmesh::wavyGrid(m, 10);
    const auto before = positions(m);
    ClusteringSimplifier s(&m);
    s.simplify(c.target);
    if (c.changes) {
      // Clustered: every cell got its normal (the grid may be fine enough to keep all).
      EXPECT_EQ(m.vertexNormals.count(), m.vertices.count());
      EXPECT_LE(m.faces.count(), 200);
    } else {
      EXPECT_EQ(m.faces.count(), 200);
      ASSERT_EQ(m.vertices.count(), 121);
      for (int i = 0; i < 121; ++i) EXPECT_NEAR(m.vertices[i].y, std::get<1>(before[size_t(i)]), 1e-6);
    }
  }
  // All vertices in one point, and no face that keeps three cells: unchanged.
  SimplifierMesh point;
  for (int i = 0; i < 3; ++i) point.addVertex(Vector(2, 2, 2));
  point.addFace(0, 1, 2, 0);
  ASSERT_TRUE(simplifyMesh(point, PREVIEW_COMBINED, 0));
  EXPECT_EQ(point.faces.count(), 1);
  EXPECT_EQ(point.vertices[0].x, 2.0f);
  SimplifierMesh tiny; // a long thin strip: every face falls into fewer than three cells at 50
  for (int i = 0; i < 4; ++i) tiny.addVertex(Vector(float(i), 0.0001f * float(i % 2), 0));
  tiny.addFace(0, 1, 2, 0);
  tiny.addFace(1, 3, 2, 0);
  ClusteringSimplifier s(&tiny);
  s.simplify(1);
  EXPECT_EQ(tiny.faces.count(), 2);
  EXPECT_EQ(tiny.vertices.count(), 4);
}

TEST(EdgeCollapseSimplifier, ReachesTheTargetKeepingBordersAndOrder) {
  for (int target : {1000, 200, 0}) {
    SCOPED_TRACE(target);
    SimplifierMesh m;
    testmesh::wavyGrid(m, 30, 0.2f);
    const auto before = positions(m);
    std::set<std::tuple<float, float, float>> borderPositions;
    for (int y = 0; y <= 30; ++y)
      for (int x = 0; x <= 30; ++x)
        if (x == 0 || y == 0 || x == 30 || y == 30) borderPositions.insert(before[size_t(y * 31 + x)]);
    ASSERT_TRUE(simplifyMesh(m, PREVIEW_EDGE_COLLAPSE, target));
    EXPECT_LE(m.faces.count(), target);
    expectValidFaces(m);
    // Vertices never move, and keep their order.
    EXPECT_TRUE(isOrderedSubset(m, before));
    if (target == 1000) {
      // Border vertices are only merged into border vertices: the outline stays.
      std::set<std::tuple<float, float, float>> kept;
      for (const auto &p : positions(m)) kept.insert(p);
      for (const auto &corner : {before[0], before[30], before[30 * 31], before[30 * 31 + 30]}) {
        bool found = false;
        for (const auto &p : kept) found = found || near(p, corner);
        EXPECT_TRUE(found);
      }
    }
  }
}

// A fan whose hub has thousands of faces: the hub's faces leave its
// list lazily and the hub is never merged away, so the result must still be a valid mesh at
// the target, with the hub and the rim's order kept.
TEST(EdgeCollapseSimplifier, AFanWithAHubOfManyFacesReachesTheTarget) {
  const int n = 3000;
  for (int target : {2000, 100, 0}) {
    SCOPED_TRACE(target);
    SimplifierMesh m;
    m.addVertex(Vector(0, 0, 0));
    for (int i = 0; i < n; ++i) {
      const float a = 6.2831853f * float(i) / float(n);
      // A cone rather than a disk: the collapses have a cost to order them.
      m.addVertex(Vector(std::cos(a), std::sin(a), 0.2f * std::sin(5.0f * a)));
    }
    for (int i = 0; i < n; ++i) m.addFace(0, 1 + i, 1 + (i + 1) % n, 0);
    const auto before = positions(m);
    ASSERT_TRUE(simplifyMesh(m, PREVIEW_EDGE_COLLAPSE, target));
    EXPECT_LE(m.faces.count(), std::max(target, 2));
    expectValidFaces(m);
    EXPECT_TRUE(isOrderedSubset(m, before));
    if (target == 0) continue;
    EXPECT_GT(m.faces.count(), target / 2);
    EXPECT_TRUE(near(positions(m)[0], before[0])); // the hub stays
  }
}

// At the target already: only free collapses, and the compaction drops what nothing uses.
TEST(EdgeCollapseSimplifier, AtTheTargetOnlyCompactsAndFreeCollapses) {
  SimplifierMesh m;
  testmesh::sphere(m, 6, 8);
  m.addVertex(Vector(5, 5, 5)); // used by no face
  const int faces = m.faces.count();
  const auto before = positions(m);
  ASSERT_TRUE(simplifyMesh(m, PREVIEW_EDGE_COLLAPSE, faces));
  EXPECT_EQ(m.faces.count(), faces);
  EXPECT_EQ(m.vertices.count(), int(before.size()) - 1);
  EXPECT_TRUE(isOrderedSubset(m, before));

  // A flat patch has free collapses: its inner vertices go even at the target.
  SimplifierMesh flat;
  testmesh::wavyGrid(flat, 8, 0.0f);
  ASSERT_TRUE(simplifyMesh(flat, PREVIEW_EDGE_COLLAPSE, 128));
  EXPECT_LT(flat.faces.count(), 128);
  expectValidFaces(flat);
}

TEST(EdgeCollapseSimplifier, SeveralComponentsShareTheBudget) {
  SimplifierMesh m;
  testmesh::sphere(m, 12, 16);
  const int first = m.vertices.count();
  SimplifierMesh other;
  testmesh::sphere(other, 12, 16);
  for (int i = 0; i < other.vertices.count(); ++i) m.addVertex(other.vertices[i] + Vector(3, 0, 0));
  for (int k = 0; k < other.faces.count(); ++k)
    m.addFace(other.faces[k].corners[0], other.faces[k].corners[1], other.faces[k].corners[2], first);
  ASSERT_TRUE(simplifyMesh(m, PREVIEW_EDGE_COLLAPSE, 100));
  expectValidFaces(m);
  // Each sphere on its own still has faces.
  int left = 0, right = 0;
  for (int k = 0; k < m.faces.count(); ++k) (m.vertices[m.faces[k].corners[0]].x > 1.5f ? right : left) += 1;
  EXPECT_GT(left, 0);
  EXPECT_GT(right, 0);
  EXPECT_LE(m.faces.count(), 2 * 100);
}

TEST(CombinedSimplifier, ClustersThenCollapses) {
  SimplifierMesh m;
  testmesh::wavyGrid(m, 100);
  ASSERT_TRUE(simplifyMesh(m, PREVIEW_COMBINED, 500));
  EXPECT_LE(m.faces.count(), 500);
  EXPECT_GT(m.faces.count(), 250);
  expectValidFaces(m);
  // Fewer faces than four times the target: only the collapse changes the mesh.
  SimplifierMesh a, b;
  testmesh::wavyGrid(a, 20);
  testmesh::wavyGrid(b, 20);
  simplifyMesh(a, PREVIEW_COMBINED, 300);
  simplifyMesh(b, PREVIEW_EDGE_COLLAPSE, 300);
  EXPECT_EQ(positions(a), positions(b));
  ASSERT_EQ(a.faces.count(), b.faces.count());
}

namespace {

CollapseEdge edge(int a, int b, double cost) {
  CollapseEdge e;
  e.first = a;
  e.second = b;
  e.cost = cost;
  e.keep = b;
  return e;
}

struct Holder {
  explicit Holder(EdgePositionMap *m) : edges(m) {}
  EdgeHeap edges;
};

} // namespace

TEST(CollapseQueues, EdgeOrderReplaceRemoveAndPositions) {
  EdgePositionMap map;
  EdgeHeap heap(&map);
  heap.push(edge(5, 9, 1.0));
  heap.push(edge(2, 7, 1.0));
  heap.push(edge(2, 3, 1.0));
  heap.push(edge(1, 4, 3.0));
  heap.push(edge(0, 8, 0.5));
  heap.push(edge(1, 4, 0.25)); // the key is present: the old record goes, whatever its cost
  heap.remove(IntPair(6, 6));  // absent: nothing changes
  EXPECT_EQ(heap.count(), 5);
  // Every key is mapped to its record's position.
  for (int p = 0; p < heap.count(); ++p) EXPECT_EQ(heap.positionOf(heap.at(p).key()), p);
  // Swapping two entries exchanges their records and the positions their keys map to;
  // swapping back gives the heap as it was.
  const IntPair one = heap.at(1).key(), three = heap.at(3).key();
  heap.swapEntries(1, 3);
  EXPECT_TRUE(heap.at(1).key() == three);
  EXPECT_TRUE(heap.at(3).key() == one);
  EXPECT_EQ(heap.positionOf(one), 3);
  EXPECT_EQ(heap.positionOf(three), 1);
  heap.swapEntries(3, 1);
  for (int p = 0; p < heap.count(); ++p) EXPECT_EQ(heap.positionOf(heap.at(p).key()), p);
  EXPECT_TRUE(heap.at(1).key() == one);
  // The top replaced by a costlier record sinks below every cheaper one.
  heap.replace(0, edge(1, 4, 2.0));
  std::vector<std::tuple<int, int, double>> order;
  while (!heap.empty()) {
    const CollapseEdge e = heap.pop();
    order.emplace_back(e.first, e.second, e.cost);
  }
  const std::vector<std::tuple<int, int, double>> expected = {
      {0, 8, 0.5}, {2, 3, 1.0}, {2, 7, 1.0}, {5, 9, 1.0}, {1, 4, 2.0}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(map.count(), 0);
  // Emptying clears the heap's keys.
  heap.push(edge(1, 2, 1.0));
  heap.makeEmpty();
  EXPECT_TRUE(heap.empty());
  EXPECT_FALSE(heap.contains(IntPair(1, 2)));
}

TEST(CollapseQueues, ComponentOrderEmptyKeyAndShrinking) {
  EdgePositionMap map;
  std::vector<Holder *> holders;
  std::vector<double> costs = {3.0, -1.0, 0.5, 2.0, 0.5, 7.0, 1.0, 4.0, 6.0, 5.0, 8.0, 9.0};
  for (int i = 0; i < 28; ++i) costs.push_back(10.0 + (i * 7) % 28);
  ComponentHeap<Holder> heap;
  Holder *empty = new Holder(&map);
  holders.push_back(empty);
  heap.push(empty); // no edges: key 1e99, after everything else
  for (int i = 0; i < int(costs.size()); ++i) {
    Holder *h = new Holder(&map);
    if (costs[size_t(i)] >= 0) h->edges.push(edge(i, 100 + i, costs[size_t(i)]));
    holders.push_back(h);
    heap.push(h);
  }
  EXPECT_EQ(ComponentHeap<Holder>::key(holders[2]), 1e99);
  int maxCapacity = heap.getCapacity();
  std::vector<double> keys;
  while (!heap.empty()) {
    keys.push_back(ComponentHeap<Holder>::key(heap.pop()));
    maxCapacity = std::max(maxCapacity, heap.getCapacity());
  }
  EXPECT_EQ(keys.front(), 0.5);
  EXPECT_EQ(keys.back(), 1e99);
  EXPECT_EQ(keys[keys.size() - 2], 1e99);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(maxCapacity, 64);
  EXPECT_LT(heap.getCapacity(), maxCapacity); // shrank while emptying
  for (Holder *h : holders) delete h;

  ComponentHeap<Holder> single;
  Holder one(&map);
  single.push(&one);
  EXPECT_EQ(single.pop(), &one);
  EXPECT_TRUE(single.empty());
}

// Exchange with a mesh voxel: append its geometry, and store the mesh back unshared with
// fresh normals.
TEST(SimplifierMesh, AppendAndStoreVoxel) {
  MeshVoxel voxel;
  const float v[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  const int32_t f[] = {0, 1, 2, 1, 3, 2};
  MeshChannel *c = voxel.addChannel();
  c->init(12, 4, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, true);
  memcpy(c->data, v, sizeof(v));
  c = voxel.addChannel();
  c->init(12, 0, CH_FACES, 0, CHANNEL_INDEX, true);

  SimplifierMesh m;
  m.appendVoxel(&voxel); // no faces: not even the vertices are taken
  EXPECT_EQ(m.vertices.count(), 0);
  c->freeData();
  c->init(12, 2, CH_FACES, 0, CHANNEL_INDEX, true);
  memcpy(c->data, f, sizeof(f));
  m.addVertex(Vector(9, 9, 9));
  m.appendVoxel(&voxel);
  ASSERT_EQ(m.vertices.count(), 5);
  ASSERT_EQ(m.faces.count(), 2);
  EXPECT_EQ(m.faces[1].corners[1], 4); // raised by the vertex already there

  c = voxel.addChannel();
  c->init(12, 4, CH_NORMALS, CH_FACES, CHANNEL_PER_VERTEX, true);
  ASSERT_TRUE(m.storeToVoxel(&voxel));
  EXPECT_EQ(voxel.getChannel(CH_VERTICES)->numElements, 6u);
  EXPECT_EQ(voxel.getChannel(CH_FACES)->numElements, 2u);
  const MeshChannel *n = voxel.getChannel(CH_NORMALS);
  ASSERT_EQ(n->numElements, 6u);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(n->as<Vector>()[i].z, 1.0f);
  const int32_t *faces = voxel.getFaces();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(faces[i], i);
  voxel.freeMem();
}
