// Polygons rebuilt from triangles and their hidden edges.

#include <gtest/gtest.h>

#include <vector>

#include "meshfile/mesh_voxel_mesh_info.h"

namespace {

struct Case {
  const char *name;
  std::vector<int> faces;
  std::vector<int> bits; // per triangle; empty: no visibility words
  std::vector<int> hints;
  std::vector<std::vector<int>> polygons;
};

KUtils::RefArray<int> array(const std::vector<int> &v) {
  KUtils::RefArray<int> a;
  a.allocate(int(v.size()));
  std::copy(v.begin(), v.end(), a.data);
  return a;
}

TEST(PolygonRebuild, TableOfOutlines) {
  enum { a, b, c, d, e, f, g };
  const Case cases[] = {
      {"no visibility words", {a, b, c, a, c, d}, {}, {}, {{a, b, c}, {a, c, d}}},
      {"quad with hidden diagonal", {a, b, c, a, c, d}, {3, 6}, {}, {{a, b, c, d}}},
      {"pentagon fan", {a, b, c, a, c, d, a, d, e}, {3, 2, 6}, {}, {{a, b, c, d, e}}},
      {"pentagon fan from hint c", {a, b, c, a, c, d, a, d, e}, {3, 2, 6}, {c}, {{c, d, e, a, b}}},
      {"hint that is no corner", {a, b, c, a, c, d, a, d, e}, {3, 2, 6}, {g}, {{a, b, c, d, e}}},
      {"quad then triangle", {a, b, c, a, c, d, d, e, f}, {3, 6, 7}, {}, {{a, b, c, d}, {d, e, f}}},
      // Edge (c, a) of the first triangle is never matched: the polygon runs to the last
      // triangle, and its outline stops at c, which has no second visible edge.
      {"unmatched hidden edge", {a, b, c, d, e, f, a, f, g}, {3, 7, 7}, {}, {{a, b}}},
      // The outline stops where its visible edges stop (edge d-e is hidden).
      {"outline with a gap", {a, b, c, a, c, d, a, d, e}, {3, 2, 4}, {}, {{a, b, c}}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    MeshVoxelMeshInfo mesh;
    KUtils::RefArray<KUtils::Vector> vertices;
    vertices.allocate(7);
    mesh.vertices = vertices;
    mesh.faces = array(k.faces);
    if (!k.bits.empty()) {
      std::vector<int> words(size_t(edgeVisibilityWords(int(k.bits.size()))), 0);
      for (size_t t = 0; t < k.bits.size(); ++t) words[t / 10] |= k.bits[t] << (3 * (t % 10));
      mesh.edgeVisibility = array(words);
    }
    mesh.polygonStarts = array(k.hints);
    PolygonList list;
    buildPolygonsFromTriangles(list, mesh);
    ASSERT_EQ(list.count, int(k.polygons.size()));
    for (int p = 0; p < list.count; ++p) {
      const PolygonRecord &poly = list.polygons[p];
      EXPECT_EQ(std::vector<int>(poly.corners, poly.corners + poly.numCorners), k.polygons[size_t(p)]) << p;
    }
    // Each polygon of k triangles reserves k + 2 corners, back to back.
    const int triangles = int(k.faces.size() / 3);
    for (int p = 0; p < list.count; ++p) {
      const int end = p + 1 < list.count ? list.polygons[p + 1].firstTriangle : triangles;
      const int32_t *next =
          p + 1 < list.count ? list.polygons[p + 1].corners : list.cornerStorage + triangles + 2 * list.count;
      EXPECT_EQ(next - list.polygons[p].corners, end - list.polygons[p].firstTriangle + 2);
    }
    list.freeMem();
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.polygons, nullptr);
  }
}

// A vertex with three visible edges sends the walk round a loop that misses the first
// corner; the walk ends when the polygon's storage is full.
TEST(PolygonRebuild, WalkThatNeverClosesStopsAtItsStorage) {
  enum { s, t, x, a, b, c, y };
  MeshVoxelMeshInfo mesh;
  KUtils::RefArray<KUtils::Vector> vertices;
  vertices.allocate(7);
  mesh.vertices = vertices;
  mesh.faces = array({s, t, x, a, b, c, t, a, y});
  mesh.edgeVisibility = array({1 | 7 << 3 | 1 << 6});
  PolygonList list;
  buildPolygonsFromTriangles(list, mesh);
  ASSERT_EQ(list.count, 1);
  EXPECT_EQ(std::vector<int>(list.polygons[0].corners, list.polygons[0].corners + list.polygons[0].numCorners),
            (std::vector<int>{s, t, a, b, c}));
  list.freeMem();
}

} // namespace
