/*
 * Builds sorted edge tables for a mesh or one of its map channels, duplicates the vertices where
 * the surface is non-manifold, and fills the lists of sharp corners and creases.
 * TopologyDescriptor holds the shared tables and the remapping; GeometryDescriptor feeds it from
 * the mesh, and MapChannelDescriptor from polygons rebuilt in map vertex numbers. The half edges
 * come first, and border counts and edge records are both derived from them. The build flags make
 * repeated calls cheap, so the tables go stale when vertices are renumbered until clearEdgeTables
 * resets them. Sharpness found on the geometry reaches a map channel through the triangles and
 * polygon corners the two have in common.
 */
#include "meshfile/subdivision_topology.h"

#include <algorithm>

using KUtils::RefArray;
using KUtils::Vector;

namespace {

template <typename T> RefArray<T> toRefArray(const std::vector<T> &values) {
  RefArray<T> out;
  out.allocate(int(values.size()));
  std::copy(values.begin(), values.end(), out.data);
  return out;
}

template <typename T> std::vector<T> toVector(const RefArray<T> &a) {
  // A null array gives an empty vector, which keeps the pointer arithmetic off a null pointer.
  return a.data ? std::vector<T>(a.data, a.data + a.size) : std::vector<T>();
}

// The lists are rebuilt through vectors into new arrays, so the arrays the list held before are
// not written to. Entries already present stay, and a vertex may end up named twice with different
// weights.
void appendCorners(SharpnessList &list, const std::vector<int> &vertices, float weight) {
  if (vertices.empty()) return;
  std::vector<int> indices = toVector(list.indices);
  std::vector<float> weights = toVector(list.weights);
  indices.insert(indices.end(), vertices.begin(), vertices.end());
  weights.insert(weights.end(), vertices.size(), weight);
  list.indices = toRefArray(indices);
  list.weights = toRefArray(weights);
}

// Later code uses crease and corner indices directly as positions in splitFlags, firstCopy and the
// sharpness tables, so this range check has to come before any of them.
bool indicesBelow(const RefArray<int> &indices, int limit) {
  for (int i = 0; i < indices.size; ++i)
    if (indices[i] < 0 || indices[i] >= limit) return false;
  return true;
}

// The polygon sides sorted by (smaller vertex, larger vertex): a counting pass over the
// smaller vertex, then each group sorted by the larger one.
std::vector<HalfEdgeRecord> sortedSides(PolygonRecord *polygons, int numPolygons, int numVertices) {
  // One slot more than there are vertices: counts go in at vertex + 1, so after the running sum
  // group v spans groupStart[v] to groupStart[v + 1].
  std::vector<int> groupStart(size_t(numVertices) + 1, 0);
  int64_t total = 0;
  for (int p = 0; p < numPolygons; ++p) {
    const PolygonRecord &poly = polygons[p];
    for (int k = 0; k < poly.numCorners; ++k) {
      const int a = poly.corners[k], b = poly.corners[(k + 1) % poly.numCorners];
      ++groupStart[size_t(std::min(a, b)) + 1];
      ++total;
    }
  }
  for (int v = 0; v < numVertices; ++v) groupStart[size_t(v) + 1] += groupStart[size_t(v)];
  std::vector<HalfEdgeRecord> sides(static_cast<size_t>(total));
  // The cursors are a copy because filling the groups advances them, while the group bounds are
  // needed again for the sort below.
  std::vector<int> cursor(groupStart.begin(), groupStart.end() - 1);
  for (int p = 0; p < numPolygons; ++p) {
    const PolygonRecord &poly = polygons[p];
    for (int k = 0; k < poly.numCorners; ++k) {
      const int a = poly.corners[k], b = poly.corners[(k + 1) % poly.numCorners];
      // Both the polygon and the corner k where the side starts are kept, so its direction can be
      // recovered although lo and hi are ordered. Corners 5, 2, 7 of polygon p give (2, 5, p, 0),
      // (2, 7, p, 1) and (5, 7, p, 2).
      sides[size_t(cursor[size_t(std::min(a, b))]++)] = {std::min(a, b), std::max(a, b), p, k};
    }
  }
  for (int v = 0; v < numVertices; ++v)
    if (groupStart[size_t(v) + 1] - groupStart[size_t(v)] > 1)
      std::sort(sides.begin() + groupStart[size_t(v)], sides.begin() + groupStart[size_t(v) + 1],
                [](const HalfEdgeRecord &x, const HalfEdgeRecord &y) { return x.hi < y.hi; });
  return sides;
}

} // namespace

TopologyDescriptor::TopologyDescriptor(MeshInfoSubdiv *m) : mesh(m) {
  const int n = mesh->getNumPolygons();
  const PolygonRecord *polys = mesh->getPolygons();
  // The sum sizes the corner storage of a map channel, which must be allocated in one piece.
  for (int p = 0; p < n; ++p) cornerTotal += polys[p].numCorners;
}

void TopologyDescriptor::buildHalfEdges() {
  if (halfEdgesBuilt) return;
  halfEdges = sortedSides(polygons(), numPolygons(), numVertices());
  halfEdgesBuilt = true;
}

// Needs buildHalfEdges first. A run of equal (lo, hi) pairs is one edge, and a run of length one
// is a border edge that counts at both its ends. A vertex inside a closed surface gets 0, one on a
// simple border 2, and one where two separate fans touch 4.
void TopologyDescriptor::countBorderEdges() {
  if (bordersCounted) return;
  borderEdges.assign(size_t(numVertices()), 0);
  for (size_t i = 0; i < halfEdges.size();) {
    size_t j = i + 1;
    while (j < halfEdges.size() && halfEdges[j].lo == halfEdges[i].lo && halfEdges[j].hi == halfEdges[i].hi) ++j;
    if (j - i == 1) {
      ++borderEdges[size_t(halfEdges[i].lo)];
      ++borderEdges[size_t(halfEdges[i].hi)];
    }
    i = j;
  }
  bordersCounted = true;
}

// Two conditions count: more than two border edges at a vertex, or more than two polygon sides on
// an edge. It reads borderEdges and halfEdges as they are, so with unbuilt tables it answers
// false.
bool TopologyDescriptor::isNonManifold() const {
  for (int count : borderEdges)
    if (count > 2) return true;
  for (size_t i = 0; i < halfEdges.size();) {
    size_t j = i + 1;
    while (j < halfEdges.size() && halfEdges[j].lo == halfEdges[i].lo && halfEdges[j].hi == halfEdges[i].hi) ++j;
    if (j - i > 2) return true;
    i = j;
  }
  return false;
}

void TopologyDescriptor::buildEdges() {
  if (edgesBuilt) return;
  edges.clear();
  for (size_t i = 0; i < halfEdges.size();) {
    size_t j = i + 1;
    while (j < halfEdges.size() && halfEdges[j].lo == halfEdges[i].lo && halfEdges[j].hi == halfEdges[i].hi) ++j;
    // Stores the number of sides and the position of the first one; the others follow directly
    // after it in halfEdges, which is how pinMapBorders finds the second side.
    edges.push_back({int32_t(j - i), int32_t(i)});
    i = j;
  }
  edgesBuilt = true;
}

void TopologyDescriptor::clearEdgeTables() {
  halfEdges.clear();
  edges.clear();
  borderEdges.clear();
  halfEdgesBuilt = edgesBuilt = bordersCounted = false;
}

// Requires edges and borderEdges. An edge with three or more sides marks both its ends, while too
// many border edges mark just the vertex itself.
void TopologyDescriptor::markNonManifoldVertices() {
  splitFlags.assign(size_t(numVertices()), 0);
  for (const EdgeRecord &e : edges)
    if (e.sides > 2) {
      splitFlags[size_t(halfEdges[size_t(e.first)].lo)] = 1;
      splitFlags[size_t(halfEdges[size_t(e.first)].hi)] = 1;
    }
  for (size_t v = 0; v < borderEdges.size(); ++v)
    if (borderEdges[v] > 2) splitFlags[v] = 1;
}

// Splitting a vertex opens every two-sided edge at it into two border edges, which can
// make the vertex at the other end non-manifold in turn.
void TopologyDescriptor::propagateSplits() {
  const int n = numVertices();
  // Lists the edges at each vertex in one flat array, with the same counting scheme as
  // sortedSides; each edge is entered at both ends.
  std::vector<int> start(size_t(n) + 1, 0);
  for (const EdgeRecord &e : edges) {
    ++start[size_t(halfEdges[size_t(e.first)].lo) + 1];
    ++start[size_t(halfEdges[size_t(e.first)].hi) + 1];
  }
  for (int v = 0; v < n; ++v) start[size_t(v) + 1] += start[size_t(v)];
  std::vector<int> incident(static_cast<size_t>(start[size_t(n)]));
  std::vector<int> cursor(start.begin(), start.end() - 1);
  for (size_t i = 0; i < edges.size(); ++i) {
    const HalfEdgeRecord &h = halfEdges[size_t(edges[i].first)];
    incident[size_t(cursor[size_t(h.lo)]++)] = int(i);
    incident[size_t(cursor[size_t(h.hi)]++)] = int(i);
  }
  // Works on a copy, so borderEdges keeps the counts from before any split.
  std::vector<int> counts = borderEdges;
  std::vector<int> queue;
  for (int v = 0; v < n; ++v)
    if (splitFlags[size_t(v)]) queue.push_back(v);
  for (size_t q = 0; q < queue.size(); ++q) {
    const int v = queue[q];
    for (int k = start[size_t(v)]; k < start[size_t(v) + 1]; ++k) {
      const EdgeRecord &e = edges[size_t(incident[size_t(k)])];
      if (e.sides != 2) continue;
      const HalfEdgeRecord &h = halfEdges[size_t(e.first)];
      const int other = h.lo == v ? h.hi : h.lo;
      if (splitFlags[size_t(other)]) continue;
      // The opened edge becomes two border edges at the far vertex. From 0 that gives 2, a plain
      // border, and the vertex stays whole; a second split neighbour, or a border it already had,
      // brings it to 4 and it is split too.
      counts[size_t(other)] += 2;
      if (counts[size_t(other)] > 2) {
        // The flag is set before queueing, so a vertex enters the queue once and the loop ends.
        splitFlags[size_t(other)] = 1;
        queue.push_back(other);
      }
    }
  }
}

// An earlier corner weight moves to the first copy of its vertex. In addition, each copy of a
// split vertex is pinned, so the first copy can appear twice, with its old weight and the pinned
// one.
void TopologyDescriptor::remapCorners() {
  std::vector<int> indices;
  std::vector<float> weights;
  for (int i = 0; i < corners.size(); ++i) {
    indices.push_back(firstCopy[size_t(corners.indices[i])]);
    weights.push_back(corners.weights[i]);
  }
  const int n = numVertices();
  for (int v = 0; v < n; ++v)
    if (splitFlags[size_t(v)])
      for (int c = firstCopy[size_t(v)]; c < firstCopy[size_t(v) + 1]; ++c) {
        indices.push_back(c);
        weights.push_back(kPinnedSharpness);
      }
  corners.indices = toRefArray(indices);
  corners.weights = toRefArray(weights);
}

// With one end split, the crease is repeated for each copy of that end: copies 4, 5 and 6 of one
// vertex and plain vertex 9 give (4, 9), (5, 9) and (6, 9), all with the old weight. With both
// ends split it is dropped, since those copies are pinned as corners anyway.
void TopologyDescriptor::remapCreases() {
  std::vector<int> indices;
  std::vector<float> weights;
  for (int i = 0; i < creases.size(); ++i) {
    const int a = creases.indices[2 * i], b = creases.indices[2 * i + 1];
    const float w = creases.weights[i];
    const bool ma = splitFlags[size_t(a)] != 0, mb = splitFlags[size_t(b)] != 0;
    if (ma && mb) continue;
    if (!ma && !mb) {
      indices.insert(indices.end(), {firstCopy[size_t(a)], firstCopy[size_t(b)]});
      weights.push_back(w);
      continue;
    }
    const int marked = ma ? a : b, plain = ma ? b : a;
    for (int c = firstCopy[size_t(marked)]; c < firstCopy[size_t(marked) + 1]; ++c) {
      indices.insert(indices.end(), {c, firstCopy[size_t(plain)]});
      weights.push_back(w);
    }
  }
  creases.indices = toRefArray(indices);
  creases.weights = toRefArray(weights);
}

// Leaves a manifold mesh untouched. Otherwise each polygon corner at a marked vertex gets its own
// copy at the same position. The edge tables are not renewed here and still hold the old numbers,
// so clearEdgeTables must come before they are built for the new topology.
void splitNonManifoldVertices(TopologyDescriptor &d) {
  d.buildHalfEdges();
  d.countBorderEdges();
  if (!d.isNonManifold()) return;
  d.buildEdges();
  d.markNonManifoldVertices();
  d.propagateSplits();

  const int n = d.numVertices();
  const int numPolygons = d.numPolygons();
  PolygonRecord *polys = d.polygons();
  d.polygonUses.assign(size_t(n), 0);
  for (int p = 0; p < numPolygons; ++p)
    for (int k = 0; k < polys[p].numCorners; ++k) ++d.polygonUses[size_t(polys[p].corners[k])];
  // Running start of each vertex's copies in the new numbering. With four vertices, of which
  // vertex 1 is marked and used by three corners, it holds 0, 1, 4, 5, 6 and newCount is 6. A
  // marked vertex without uses still keeps one copy.
  d.firstCopy.assign(size_t(n) + 1, 0);
  for (int v = 0; v < n; ++v)
    d.firstCopy[size_t(v) + 1] =
        d.firstCopy[size_t(v)] + (d.splitFlags[size_t(v)] ? std::max(d.polygonUses[size_t(v)], 1) : 1);
  const int newCount = d.firstCopy[size_t(n)];

  const Vector *positions = d.positions();
  const Vector *velocities = d.numVelocities() > 0 ? d.velocities() : nullptr;
  d.splitPositions.allocate(newCount);
  if (velocities) d.splitVelocities.allocate(newCount);
  for (int v = 0; v < n; ++v)
    for (int c = d.firstCopy[size_t(v)]; c < d.firstCopy[size_t(v) + 1]; ++c) {
      d.splitPositions[c] = positions[v];
      if (velocities) d.splitVelocities[c] = velocities[v];
    }
  const int numTriangles = d.numTriangles();
  const int *triangles = d.triangles();
  d.splitTriangles.allocate(numTriangles * 3);
  std::vector<int> cursor(d.firstCopy.begin(), d.firstCopy.end() - 1);
  // A copy of a marked vertex is used by one polygon corner; the cursor never runs past
  // the vertex's own copies, even for a triangle vertex that its polygon lost in a cut.
  auto current = [&](int v) { return std::min(cursor[size_t(v)], d.firstCopy[size_t(v) + 1] - 1); };
  for (int p = 0; p < numPolygons; ++p) {
    // A polygon owns the triangles from its firstTriangle up to that of the next polygon, so the
    // polygons must be in triangle order.
    const int end = p + 1 < numPolygons ? polys[p + 1].firstTriangle : numTriangles;
    // The triangles are renumbered before the corners, because the corner loop moves the cursors
    // on to the copies meant for the next polygon.
    for (int t = polys[p].firstTriangle; t < end; ++t)
      for (int c = 0; c < 3; ++c) d.splitTriangles[3 * t + c] = current(triangles[3 * t + c]);
    for (int k = 0; k < polys[p].numCorners; ++k) {
      const int v = polys[p].corners[k];
      polys[p].corners[k] = current(v);
      if (d.splitFlags[size_t(v)]) ++cursor[size_t(v)];
    }
  }
  // Both remaps look up old vertex numbers in splitFlags and firstCopy, so they run before
  // storeSplitTopology replaces the vertices.
  d.remapCorners();
  d.remapCreases();
  d.storeSplitTopology();
}

// Takes vertices with exactly two border edges, those that a single border passes through, and
// adds them to the corners already listed.
void pinBorderVertices(TopologyDescriptor &d) {
  d.buildHalfEdges();
  d.countBorderEdges();
  std::vector<int> border;
  for (size_t v = 0; v < d.borderEdges.size(); ++v)
    if (d.borderEdges[v] == 2) border.push_back(int(v));
  appendCorners(d.corners, border, kPinnedSharpness);
}

GeometryDescriptor::GeometryDescriptor(MeshInfoSubdiv *m) : TopologyDescriptor(m) {
  const int n = mesh->getNumVertices();
  corners.indices = mesh->getCornerVertices();
  corners.weights = mesh->getCornerWeights();
  // Lists that do not pair up, or that name vertices the mesh does not have, are dropped.
  if (corners.indices.size != corners.weights.size || !indicesBelow(corners.indices, n)) corners = SharpnessList();
  // Creases hold two vertex indices per weight, so 3 weights need 6 indices; one bad index drops
  // the whole list.
  creases.indices = mesh->getCreaseEdges();
  creases.weights = mesh->getCreaseWeights();
  if (creases.indices.size != 2 * creases.weights.size || !indicesBelow(creases.indices, n)) creases = SharpnessList();
  velocityArray = mesh->getVelocities();
}

// Velocities count only when there is one per vertex; any other number is treated as having none.
// The array is fetched again on each call, since the mesh may have been given a new one.
int GeometryDescriptor::numVelocities() {
  velocityArray = mesh->getVelocities();
  return velocityArray.size == numVertices() ? velocityArray.size : 0;
}

Vector *GeometryDescriptor::velocities() {
  velocityArray = mesh->getVelocities();
  return velocityArray.size == numVertices() ? velocityArray.data : nullptr;
}

void GeometryDescriptor::storeSplitTopology() {
  // Asked before setVertices, because the test compares the number of velocities with the number
  // of vertices, which the split raises.
  const bool hasVelocities = numVelocities() > 0;
  mesh->setVertices(splitPositions);
  mesh->setFaces(splitTriangles);
  if (hasVelocities) mesh->setVelocities(splitVelocities);
  mesh->freeNormals();
}

// Rebuilds the mesh polygons in map vertex numbers. The map triangles run parallel to the mesh
// triangles, so a mesh triangle (4, 7, 9) with map triangle (1, 0, 3) turns polygon corner 7 into
// map vertex 0. Polygon and corner numbers match those of the mesh, which the crease and border
// transfers rely on.
MapChannelDescriptor::MapChannelDescriptor(MeshInfoSubdiv *m, int position)
    : TopologyDescriptor(m), channel(m->getMapChannel(position)), channelIndex(position) {
  const int numPolys = mesh->getNumPolygons();
  const PolygonRecord *meshPolys = mesh->getPolygons();
  const int numMeshTriangles = mesh->getNumFaces();
  const int *meshTriangles = mesh->getFaces();
  const int *mapTriangles = channel->getFaces();
  // Sized once, before the loop: the polygons keep pointers into this array, which growing it
  // would invalidate.
  mapCorners.resize(size_t(cornerTotal));
  mapPolygons.resize(size_t(numPolys));
  // One table serves all polygons and is not cleared between them. Each polygon's triangles
  // overwrite the entries it reads, which requires its corners to occur in its own triangles.
  std::vector<int> mapOf(size_t(std::max(mesh->getNumVertices(), 0)), 0);
  size_t used = 0;
  for (int p = 0; p < numPolys; ++p) {
    const PolygonRecord &poly = meshPolys[p];
    const int end = p + 1 < numPolys ? meshPolys[p + 1].firstTriangle : numMeshTriangles;
    for (int t = poly.firstTriangle; t < end; ++t)
      for (int c = 0; c < 3; ++c) mapOf[size_t(meshTriangles[3 * t + c])] = mapTriangles[3 * t + c];
    PolygonRecord &mp = mapPolygons[size_t(p)];
    mp.numCorners = poly.numCorners;
    mp.firstTriangle = poly.firstTriangle;
    mp.corners = mapCorners.data() + used;
    for (int k = 0; k < poly.numCorners; ++k) mp.corners[k] = mapOf[size_t(poly.corners[k])];
    used += size_t(poly.numCorners);
  }
}

void MapChannelDescriptor::storeSplitTopology() {
  channel->setVertices(splitPositions);
  channel->setFaces(splitTriangles);
}

// Gives each map vertex the largest weight among its own and those of the mesh vertices it is used
// with. If mesh vertex 3 is listed with 2 and 5 and appears as map vertices 8 and 11, both get at
// least 5. meshTriangles must match the map triangles one for one and use the same numbering as
// geometryCorners.
void MapChannelDescriptor::transferCorners(const SharpnessList &geometryCorners, const int *meshTriangles,
                                           int numMeshVertices) {
  if (geometryCorners.size() == 0) return;
  std::vector<float> meshSharpness(size_t(numMeshVertices), 0.0f);
  for (int i = 0; i < geometryCorners.size(); ++i) {
    float &s = meshSharpness[size_t(geometryCorners.indices[i])];
    s = std::max(s, geometryCorners.weights[i]);
  }
  const int n = numVertices();
  std::vector<float> sharpness(size_t(n), 0.0f);
  for (int i = 0; i < corners.size(); ++i) {
    float &s = sharpness[size_t(corners.indices[i])];
    s = std::max(s, corners.weights[i]);
  }
  const int numTri = numTriangles();
  const int *mapTriangles = triangles();
  for (int t = 0; t < numTri; ++t)
    for (int c = 0; c < 3; ++c) {
      float &s = sharpness[size_t(mapTriangles[3 * t + c])];
      s = std::max(s, meshSharpness[size_t(meshTriangles[3 * t + c])]);
    }
  std::vector<int> indices;
  std::vector<float> weights;
  // The list is written anew with one entry per vertex, which merges duplicates and leaves out
  // weights of practically zero.
  for (int v = 0; v < n; ++v)
    if (sharpness[size_t(v)] > 1e-6f) {
      indices.push_back(v);
      weights.push_back(sharpness[size_t(v)]);
    }
  corners.indices = toRefArray(indices);
  corners.weights = toRefArray(weights);
}

// Replaces the channel's creases. Each polygon side on a creased mesh edge yields an entry in map
// numbers, so an edge between two polygons gives two, which differ where the map is cut. A crease
// that no polygon side matches yields none.
void MapChannelDescriptor::transferCreases(const SharpnessList &geometryCreases, PolygonRecord *meshPolygons,
                                           int numMeshPolygons) {
  if (geometryCreases.size() == 0) return;
  int numMeshVertices = 0;
  // The largest corner number plus one is enough for sortedSides, which needs a group for each
  // vertex the polygons use.
  for (int p = 0; p < numMeshPolygons; ++p)
    for (int k = 0; k < meshPolygons[p].numCorners; ++k)
      numMeshVertices = std::max(numMeshVertices, meshPolygons[p].corners[k] + 1);
  const std::vector<HalfEdgeRecord> sides = sortedSides(meshPolygons, numMeshPolygons, numMeshVertices);
  std::vector<int> indices;
  std::vector<float> weights;
  for (int i = 0; i < geometryCreases.size(); ++i) {
    const EdgeKey key(geometryCreases.indices[2 * i], geometryCreases.indices[2 * i + 1]);
    // The binary search depends on the order sortedSides leaves, by lo and then by hi.
    auto it = std::lower_bound(sides.begin(), sides.end(), key, [](const HalfEdgeRecord &h, const EdgeKey &k) {
      return h.lo < k.lo || (h.lo == k.lo && h.hi < k.hi);
    });
    for (; it != sides.end() && it->lo == key.lo && it->hi == key.hi; ++it) {
      const PolygonRecord &mp = mapPolygons[size_t(it->polygon)];
      indices.push_back(mp.corners[it->corner]);
      indices.push_back(mp.corners[(it->corner + 1) % mp.numCorners]);
      weights.push_back(geometryCreases.weights[i]);
    }
  }
  creases.indices = toRefArray(indices);
  creases.weights = toRefArray(weights);
}

// Mode 1 reads the geometry's edges and half edges, which must have been built beforehand; with
// empty tables it pins nothing. Modes other than 1 and 2 leave the corners as they are.
void MapChannelDescriptor::pinMapBorders(GeometryDescriptor &geometry, int mode) {
  std::vector<int> pinned;
  if (mode == 1) {
    // Interior mesh edges along which the map is cut: the map vertices on both sides.
    std::vector<char> marked(size_t(numVertices()), 0);
    for (const EdgeRecord &e : geometry.edges) {
      if (e.sides != 2) continue;
      const HalfEdgeRecord &s1 = geometry.halfEdges[size_t(e.first)];
      const HalfEdgeRecord &s2 = geometry.halfEdges[size_t(e.first) + 1];
      const PolygonRecord &p = mapPolygons[size_t(s1.polygon)];
      const PolygonRecord &q = mapPolygons[size_t(s2.polygon)];
      const int pk = p.corners[s1.corner], pk1 = p.corners[(s1.corner + 1) % p.numCorners];
      const int qj = q.corners[s2.corner], qj1 = q.corners[(s2.corner + 1) % q.numCorners];
      // Neighbours with the same orientation run along a shared side in opposite directions, so an
      // uncut map has the start of one equal to the end of the other. Sides 10 to 11 and 11 to 10
      // match; 10 to 11 and 25 to 10 do not, and 10, 11 and 25 are pinned.
      if (pk != qj1 || pk1 != qj)
        marked[size_t(pk)] = marked[size_t(pk1)] = marked[size_t(qj)] = marked[size_t(qj1)] = 1;
    }
    for (size_t v = 0; v < marked.size(); ++v)
      if (marked[v]) pinned.push_back(int(v));
  } else if (mode == 2) {
    // The channel's own tables may date from before a split, so they are dropped and rebuilt from
    // the current map polygons. A side used by one map polygon is then a border, whether at the
    // mesh's edge or along a cut.
    clearEdgeTables();
    buildHalfEdges();
    buildEdges();
    for (const EdgeRecord &e : edges)
      if (e.sides == 1) {
        pinned.push_back(halfEdges[size_t(e.first)].lo);
        pinned.push_back(halfEdges[size_t(e.first)].hi);
      }
  }
  appendCorners(corners, pinned, kPinnedSharpness);
}

void MapChannelDescriptor::pinAllVertices() {
  std::vector<int> all(size_t(std::max(numVertices(), 0)));
  for (size_t v = 0; v < all.size(); ++v) all[v] = int(v);
  // The old list is emptied first, so each vertex appears once, with the pinned weight.
  corners = SharpnessList();
  appendCorners(corners, all, kPinnedSharpness);
}
