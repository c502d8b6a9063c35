#include "meshfile/edge_collapse_simplifier.h"

#include <algorithm>
#include <cmath>

#include "utils/hash_map.h"

namespace KUtils {

namespace {

// A face's edges, always walked in this order.
constexpr int kEdgeCorners[3][2] = {{0, 1}, {1, 2}, {0, 2}};

// A vertex with more faces than this (the hub of a large polygon's fan) is never merged
// away while the other end of its edge can be, the edges around it are not re-costed when
// a neighbour goes (merging a vertex into it costs by the merged vertex's faces, which are
// re-costed anyway), and faces leave its list lazily. Without the bound every collapse
// next to such a vertex walked all of its faces, and a polygon of n corners took n^3 steps.
constexpr int kMaxMergedValence = 64;

// Takes the first occurrence of value out of the list (the last entry fills its place).
void removeFirst(Table<int, -1> &list, int value) {
  for (int i = 0; i < list.count(); ++i)
    if (list[i] == value) {
      list[i] = list[list.count() - 1];
      list.setCount(list.count() - 1);
      return;
    }
}

bool pairwiseDifferent(const int32_t *c) { return c[0] != c[1] && c[1] != c[2] && c[0] != c[2]; }

} // namespace

int EdgeCollapseSimplifier::matchCount(int face, const CollapseEdge &edge) const {
  const int32_t *c = mesh->faces[face].corners;
  int n = 0;
  for (int i = 0; i < 3; ++i) n += (c[i] == edge.first) + (c[i] == edge.second);
  return n;
}

void EdgeCollapseSimplifier::buildTopology() {
  SimplifierMesh &m = *mesh;
  const int nv = m.vertices.count();
  componentParent = Table<int, -1>(nv, -1, -1);
  faceLists.assign(size_t(nv), Table<int, -1>(-1));
  for (int k = 0; k < m.faces.count(); ++k) {
    const int32_t *c = m.faces[k].corners;
    for (int i = 0; i < 3; ++i) faceLists[size_t(c[i])].append(k);
    for (int i = 0; i < 2; ++i) {
      const int ra = findRoot(componentParent, c[i]);
      const int rb = findRoot(componentParent, c[i + 1]);
      if (ra != rb) componentParent[rb] = ra;
    }
  }
  border = Table<char, -1>(nv, 0, -1);
  for (int j = 0; j < m.faces.count(); ++j) {
    m.computeFaceNormal(m.faces[j]);
    const int32_t *c = m.faces[j].corners;
    for (const auto &ec : kEdgeCorners) {
      CollapseEdge e;
      e.first = c[ec[0]];
      e.second = c[ec[1]];
      bool inner = false;
      // A face that shares the edge is in both lists; a long list is left for the other.
      const Table<int, -1> &list = faceLists[size_t(e.first)].count() > kMaxMergedValence ? faceLists[size_t(e.second)]
                                                                                          : faceLists[size_t(e.first)];
      for (int i = 0; i < list.count() && !inner; ++i) inner = list[i] != j && matchCount(list[i], e) == 2;
      if (!inner) border[e.first] = border[e.second] = 1;
    }
  }
}

double EdgeCollapseSimplifier::edgeCost(const CollapseEdge &edge) const {
  const SimplifierMesh &m = *mesh;
  const int removed = edge.keep == edge.first ? edge.second : edge.first;
  const Vector &p = m.vertices[edge.keep];
  double cost = 0.0;
  const Table<int, -1> &list = faceLists[size_t(removed)];
  for (int i = 0; i < list.count(); ++i)
    if (!gone[size_t(list[i])] && matchCount(list[i], edge) == 1) cost += facePlaneDistance(m, m.faces[list[i]], p);
  if (border[edge.first] && border[edge.second]) {
    // Moving along the border costs the area of the edge's face times the edge's length.
    float area = 0.0f;
    const Table<int, -1> &firstList = faceLists[size_t(edge.first)].count() > kMaxMergedValence
                                          ? faceLists[size_t(edge.second)]
                                          : faceLists[size_t(edge.first)];
    for (int i = firstList.count() - 1; i >= 0; --i)
      if (!gone[size_t(firstList[i])] && matchCount(firstList[i], edge) == 2) {
        const Vector &n = m.faces[firstList[i]].normal;
        area = 0.5f * std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        break;
      }
    const Vector d = m.vertices[edge.first] - m.vertices[edge.second];
    const float length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    cost += double(area) * double(length);
  }
  return cost;
}

CollapseEdge EdgeCollapseSimplifier::makeEdge(int a, int b) const {
  CollapseEdge e;
  e.first = a < b ? a : b;
  e.second = a < b ? b : a;
  const bool bf = border[e.first] != 0, bs = border[e.second] != 0;
  const bool hf = liveCount(e.first) > kMaxMergedValence, hs = liveCount(e.second) > kMaxMergedValence;
  if (bf && !bs) {
    e.keep = e.first;
  } else if (bs && !bf) {
    e.keep = e.second;
  } else if (hf != hs) {
    e.keep = hf ? e.first : e.second;
  } else {
    e.keep = e.first;
    const double c1 = edgeCost(e);
    e.keep = e.second;
    const double c2 = edgeCost(e);
    e.keep = c1 < c2 ? e.first : e.second;
    e.cost = c1 < c2 ? c1 : c2;
    return e;
  }
  e.cost = edgeCost(e);
  return e;
}

void EdgeCollapseSimplifier::markFaceEdges(DirtySet &set, int face, int vertex) const {
  const int32_t *c = mesh->faces[face].corners;
  for (const auto &ec : kEdgeCorners) {
    const int a = c[ec[0]], b = c[ec[1]];
    if (vertex != -1 && a != vertex && b != vertex) continue;
    set.push_back(IntPair(a < b ? a : b, a < b ? b : a)); // repeats are dropped after the marking
  }
}

bool EdgeCollapseSimplifier::dropFace(int vertex, int face) {
  Table<int, -1> &list = faceLists[size_t(vertex)];
  if (list.count() <= kMaxMergedValence) {
    removeFirst(list, face);
    return true;
  }
  // Left in place and skipped as gone; the list is rebuilt once half of it is gone, after
  // the collapse (a list may be walked while its faces go).
  if (2 * ++stale[size_t(vertex)] > list.count()) toRebuild.push_back(vertex);
  return false;
}

void EdgeCollapseSimplifier::rebuildLists() {
  for (const int v : toRebuild) {
    Table<int, -1> &list = faceLists[size_t(v)];
    if (stale[size_t(v)] == 0) continue; // named twice
    int kept = 0;
    for (int i = 0; i < list.count(); ++i)
      if (!gone[size_t(list[i])]) list[kept++] = list[i];
    list.setCount(kept);
    stale[size_t(v)] = 0;
  }
  toRebuild.clear();
}

int EdgeCollapseSimplifier::collapseEdge(EdgeHeap &heap, const CollapseEdge &e) {
  SimplifierMesh &m = *mesh;
  const int k = e.keep;
  const int r = k == e.first ? e.second : e.first;
  mergedInto[r] = k;
  border[k] = char(border[e.first] || border[e.second]);

  // The edges whose cost the collapse can change.
  dirty.clear();
  ++stamp;
  for (int i = 0; i < faceLists[size_t(r)].count(); ++i) {
    const int f = faceLists[size_t(r)][i];
    if (gone[size_t(f)]) continue;
    const int mc = matchCount(f, e);
    if (mc != 2) markFaceEdges(dirty, f, -1);
    for (int c = 0; c < 3; ++c) {
      const int w = m.faces[f].corners[c];
      if (w == e.first || w == e.second) continue;
      if (mc == 2) markFaceEdges(dirty, f, w);
      // The faces around a neighbour mark the same edges each time it comes up.
      if (seenAt[size_t(w)] == stamp) continue;
      seenAt[size_t(w)] = stamp;
      const Table<int, -1> &around = faceLists[size_t(w)];
      if (around.count() > kMaxMergedValence) continue;
      for (int g = 0; g < around.count(); ++g)
        if (!gone[size_t(around[g])] && matchCount(around[g], e) != 2) markFaceEdges(dirty, around[g], w);
    }
  }
  // Each edge once, in the order it was first marked.
  order.clear();
  for (size_t i = 0; i < dirty.size(); ++i) order.push_back({dirty[i], int(i)});
  std::sort(order.begin(), order.end(), [](const MarkedEdge &x, const MarkedEdge &y) {
    if (x.key.first != y.key.first) return x.key.first < y.key.first;
    if (x.key.second != y.key.second) return x.key.second < y.key.second;
    return x.index < y.index;
  });
  order.erase(
      std::unique(order.begin(), order.end(), [](const MarkedEdge &x, const MarkedEdge &y) { return x.key == y.key; }),
      order.end());
  std::sort(order.begin(), order.end(), [](const MarkedEdge &x, const MarkedEdge &y) { return x.index < y.index; });
  dirty.clear();
  for (const MarkedEdge &m2 : order) dirty.push_back(m2.key);

  int removed = 0;
  for (const int d : {e.first, e.second}) {
    // The kept vertex's own faces change only where they hold the merged one too, and
    // those are in its list: a long list is not walked.
    if (d == k && faceLists[size_t(d)].count() > kMaxMergedValence) continue;
    for (int j = 0; j < faceLists[size_t(d)].count(); ++j) {
      const int f = faceLists[size_t(d)][j];
      if (gone[size_t(f)]) continue;
      const int mc = matchCount(f, e);
      if (mc == 0) continue;
      int32_t *c = m.faces[f].corners;
      const bool distinct = pairwiseDifferent(c);
      if (distinct && d != k && mc == 1) faceLists[size_t(k)].append(f);
      if (mc == 2 && distinct) {
        ++removed;
        for (int i = 0; i < 3; ++i)
          if (dropFace(c[i], f) && c[i] == d) --j;
        gone[size_t(f)] = 1;
      }
      for (int i = 0; i < 3; ++i)
        if (c[i] == e.first || c[i] == e.second) c[i] = k;
      m.computeFaceNormal(m.faces[f]);
    }
  }

  rebuildLists();

  for (const IntPair &key : dirty) {
    const int position = heap.positionOf(key);
    if (position < 0) continue;
    int a = key.first, b = key.second;
    const bool emptyBefore = liveCount(a) == 0 || liveCount(b) == 0;
    bool changed = false;
    if ((a == e.first || a == e.second) && a != k) {
      a = k;
      changed = true;
    }
    if ((b == e.first || b == e.second) && b != k) {
      b = k;
      changed = true;
    }
    if (a == b || emptyBefore) {
      heap.remove(key);
      continue;
    }
    const CollapseEdge n = makeEdge(a, b);
    if (changed && heap.contains(n.key()))
      heap.remove(key);
    else
      heap.replace(position, n);
  }
  return removed;
}

void CollapseComponent::addFace(int face) {
  const SimplifierMesh &m = *simplifier->mesh;
  const int32_t *c = m.faces[face].corners;
  for (const auto &ec : kEdgeCorners) {
    const int a = c[ec[0]], b = c[ec[1]];
    if (a == b || edges.contains(IntPair(a < b ? a : b, a < b ? b : a))) continue;
    edges.push(simplifier->makeEdge(a, b));
  }
  ++faceCount;
  for (int i = 0; i < 3; ++i) box += m.vertices[c[i]];
}

int CollapseComponent::collapseOne() {
  if (faceCount == 0) {
    edges.makeEmpty();
    return 0;
  }
  if (edges.empty()) return 0;
  const CollapseEdge e = edges.pop();
  Table<int, -1> &merged = simplifier->mergedInto;
  if (findRoot(merged, e.first) != e.first || findRoot(merged, e.second) != e.second) return 0;
  const bool bf = simplifier->border[e.first] != 0, bs = simplifier->border[e.second] != 0;
  if (bf != bs && e.keep != (bf ? e.first : e.second)) return 0;
  const int n = simplifier->collapseEdge(edges, e);
  faceCount -= n;
  return n;
}

void CollapseComponent::reduceTo(int targetFaces) {
  int budget = faceCount - targetFaces;
  while (!edges.empty()) {
    if (budget <= 0 && edges.top().cost != 0.0) break;
    budget -= collapseOne();
  }
}

void EdgeCollapseSimplifier::compact(double extent, const Box &box) {
  SimplifierMesh &m = *mesh;
  border.freeMem();
  const float s = float(extent);
  Table<Vector, -1> kept(-1);
  int next = 0;
  for (int i = 0; i < m.vertices.count(); ++i) {
    if (mergedInto[i] == -1 && liveCount(i) > 0) {
      mergedInto[i] = next++;
      const Vector &v = m.vertices[i];
      kept.append(Vector(v.x * s + box.pmin.x, v.y * s + box.pmin.y, v.z * s + box.pmin.z));
    } else {
      mergedInto[i] = -1;
    }
  }
  int written = 0;
  for (int k = 0; k < m.faces.count(); ++k) {
    SimplifierFace f = m.faces[k];
    if (!pairwiseDifferent(f.corners)) continue;
    bool ok = true;
    for (int c = 0; c < 3; ++c) {
      f.corners[c] = mergedInto[f.corners[c]];
      ok = ok && f.corners[c] >= 0;
    }
    if (ok) m.faces[written++] = f;
  }
  m.faces.setCount(written);
  m.vertices.swap(kept);
  faceLists.clear();
  faceLists.shrink_to_fit();
}

void EdgeCollapseSimplifier::simplify(int t) {
  SimplifierMesh &m = *mesh;
  const Box box = m.computeBox();
  const float extentCheck =
      std::fmax(box.pmax.x - box.pmin.x, std::fmax(box.pmax.y - box.pmin.y, box.pmax.z - box.pmin.z));
  // No vertices, or all of them in one point: nothing can be scaled into the unit box.
  if (!(extentCheck > 0.0f) || !std::isfinite(extentCheck)) return;
  const double extent = m.scaleToUnitBox(box);
  mergedInto = Table<int, -1>(m.vertices.count(), -1, -1);
  gone.assign(size_t(m.faces.count()), 0);
  stale.assign(size_t(m.vertices.count()), 0);
  seenAt.assign(size_t(m.vertices.count()), 0);
  stamp = 0;
  buildTopology();

  // One position map for every component's edge heap: no edge is in two components.
  EdgePositionMap positions;
  HashMap<int, CollapseComponent *> components;
  for (int i = 0; i < m.vertices.count(); ++i)
    if (componentParent[i] == -1) components.insert(i, new CollapseComponent(this, &positions, i));
  for (int f = 0; f < m.faces.count(); ++f) {
    const int root = findRoot(componentParent, m.faces[f].corners[0]);
    components.find(root).value()->addFace(f);
  }

  ComponentHeap<CollapseComponent> heap;
  for (auto it = components.begin(); it != components.end(); ++it) heap.push(it.value());
  components.clear();

  int remaining = m.faces.count() - t;
  while (remaining > 0 && !heap.empty()) {
    CollapseComponent *c = heap.pop();
    if (heap.empty()) {
      c->reduceTo(t);
      delete c;
      break;
    }
    remaining -= c->collapseOne();
    if (c->edges.empty())
      delete c;
    else
      heap.push(c);
  }
  while (!heap.empty()) {
    CollapseComponent *c = heap.pop();
    c->reduceTo(t);
    delete c;
  }
  compact(extent, box);
}

} // namespace KUtils
