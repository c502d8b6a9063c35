// Polygons from triangles: consecutive triangles joined by hidden edges are one polygon,
// and the polygon's outline is the walk along its visible edges.

#include <algorithm>
#include <vector>

#include "meshfile/mesh_info_subdiv.h"

void PolygonList::freeMem() {
  delete[] polygons;
  delete[] cornerStorage;
  polygons = nullptr;
  cornerStorage = nullptr;
  count = 0;
}

PolygonList &buildPolygonsFromTriangles(PolygonList &out, MeshInfoSubdiv &mesh) {
  const int numTriangles = mesh.getNumFaces();
  const int numVertices = mesh.getNumVertices();
  const int *faces = mesh.getFaces();
  out.freeMem();
  if (numTriangles <= 0 || !faces) return out;

  // 1. Grouping: a polygon ends when every hidden edge it met was met twice.
  std::vector<int> starts;
  std::vector<EdgeKey> hidden;
  int t = 0;
  while (t < numTriangles) {
    starts.push_back(t);
    hidden.clear();
    int unmatched = 0;
    do {
      for (int e = 0; e < 3; ++e) {
        if (mesh.isEdgeVisible(t, e)) continue;
        const EdgeKey key(faces[3 * t + e], faces[3 * t + (e + 1) % 3]);
        size_t k = 0;
        while (k < hidden.size() && !(hidden[k] == key)) ++k;
        if (k < hidden.size()) {
          --unmatched;
        } else {
          hidden.push_back(key);
          ++unmatched;
        }
      }
      ++t;
    } while (unmatched != 0 && t < numTriangles);
  }
  starts.push_back(numTriangles);

  const int count = int(starts.size()) - 1;
  out.count = count;
  out.polygons = new PolygonRecord[size_t(count)];
  out.cornerStorage = new int32_t[size_t(numTriangles) + 2 * size_t(count)];

  KUtils::RefArray<int> hints = mesh.getPolygonStartHints();
  int hinted = 0; // polygons of three or more triangles seen so far

  // Two edge slots per vertex for the walk, -1 when empty; reset per polygon.
  std::vector<int> slots(size_t(numVertices > 0 ? numVertices : 0) * 2, -1);
  struct VisibleEdge {
    int from, to;
  };
  std::vector<VisibleEdge> visible;

  int32_t *storage = out.cornerStorage;
  for (int p = 0; p < count; ++p) {
    const int first = starts[size_t(p)];
    const int k = starts[size_t(p) + 1] - first;
    PolygonRecord &poly = out.polygons[p];
    poly.corners = storage;
    poly.firstTriangle = first;
    storage += k + 2;
    const int *tri = faces + 3 * first;
    if (k == 1) {
      poly.numCorners = 3;
      for (int c = 0; c < 3; ++c) poly.corners[c] = tri[c];
      continue;
    }
    if (k == 2) {
      poly.numCorners = 4;
      for (int c = 0; c < 3; ++c) poly.corners[c] = tri[c];
      poly.corners[3] = tri[0];
      for (int c = 0; c < 3; ++c) {
        const int v = tri[3 + c];
        if (v != tri[0] && v != tri[1] && v != tri[2]) {
          poly.corners[3] = v;
          break;
        }
      }
      continue;
    }

    // Three or more triangles: walk the outline.
    visible.clear();
    for (int j = 0; j < k; ++j)
      for (int e = 0; e < 3; ++e)
        if (mesh.isEdgeVisible(first + j, e)) visible.push_back({tri[3 * j + e], tri[3 * j + (e + 1) % 3]});
    const int capacity = k + 2;
    int n = 0;
    if (!visible.empty()) {
      for (size_t i = 0; i < visible.size(); ++i)
        for (int v : {visible[i].from, visible[i].to}) {
          int *s = &slots[size_t(v) * 2];
          if (s[0] < 0)
            s[0] = int(i);
          else if (s[1] < 0 && s[0] != int(i))
            s[1] = int(i);
        }
      const int start = visible[0].from;
      int current = start;
      int edge = 0;
      while (n < capacity) {
        poly.corners[n++] = current;
        const int next = visible[size_t(edge)].from == current ? visible[size_t(edge)].to : visible[size_t(edge)].from;
        if (next == start) break;
        const int *s = &slots[size_t(next) * 2];
        const int other = s[0] == edge ? s[1] : s[0];
        if (other < 0 || other == edge) break; // a dead end: the polygon keeps what was written
        current = next;
        edge = other;
      }
      for (const VisibleEdge &e : visible)
        for (int v : {e.from, e.to}) slots[size_t(v) * 2] = slots[size_t(v) * 2 + 1] = -1;
    }
    if (n == 0) {
      // No visible edge at all: the corners of the first triangle stand for it.
      for (int c = 0; c < 3; ++c) poly.corners[n++] = tri[c];
    }
    poly.numCorners = n;

    // The stored start vertex of the polygon, when it is one of its corners.
    if (hinted < hints.size) {
      const int want = hints[hinted];
      int at = 0;
      while (at < n && poly.corners[at] != want) ++at;
      if (at > 0 && at < n) {
        std::vector<int> rotated(poly.corners + at, poly.corners + n);
        rotated.insert(rotated.end(), poly.corners, poly.corners + at);
        std::copy(rotated.begin(), rotated.end(), poly.corners);
      }
    }
    ++hinted;
  }
  return out;
}
