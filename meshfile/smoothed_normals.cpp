/*
 * Computes vertex normals for a triangle mesh that is read through an info object and hands them
 * to a creator object. computeSmoothedNormals picks one of two paths from useSmoothAngle: the
 * per-vertex path calls begin, add and end on the creator, while the corner-group path builds an
 * edge table, walks over the smooth edges around a vertex and calls setResult once. The adapters
 * for plain arrays and mesh channels follow, and computeVoxelNormals joins them for one mesh.
 * Triangles with an index out of range add nothing to other normals, but on the corner-group path
 * they keep their place in the output, so face numbers still match.
 */
#include "meshfile/smoothed_normals.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace KUtils {

// The product of two floats is exact in double, so nearly equal products can be subtracted without
// first losing digits. The corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1): counter-clockwise order
// points the normal at the viewer.
Vector triangleNormal(const Vector &p0, const Vector &p1, const Vector &p2) {
  const Vector e1 = p1 - p0, e2 = p2 - p0;
  return Vector(float(double(e1.y) * e2.z - double(e1.z) * e2.y), float(double(e1.z) * e2.x - double(e1.x) * e2.z),
                float(double(e1.x) * e2.y - double(e1.y) * e2.x));
}

Vector safeNormalize(const Vector &n) {
  const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  const float largest = std::fmax(std::fabs(n.x), std::fmax(std::fabs(n.y), std::fabs(n.z)));
  // Fails for a zero vector and for one so small that its squares underflow: with components near
  // 1e-25 the length comes out as 0, and the division would give infinity.
  if (largest < 1e18f * length) return n * (1.0f / length);
  return n;
}

Vector normalizeOrZero(const Vector &n) {
  const float sq = n.x * n.x + n.y * n.y + n.z * n.z;
  // The negated comparison also sends a NaN sum to the zero vector.
  if (!(sq > 0.0f)) return Vector(0.0f, 0.0f, 0.0f);
  return n * (1.0f / std::sqrt(sq));
}

namespace {

bool validTriangle(const IndexTriple &t, int vertexCount) {
  for (int c = 0; c < 3; ++c)
    if (t[c] < 0 || t[c] >= vertexCount) return false;
  return true;
}

// One normal per vertex: every triangle adds its area-weighted normal to its corners.
void perVertexNormals(SmoothedNormalsMeshCreator &creator, SmoothedNormalsMeshInfo &info) {
  creator.begin(info.numVertices);
  for (int k = 0; k < info.numFaces; ++k) {
    const IndexTriple t = info.getFace(k);
    // Readers check their indices; a triangle that names no vertex adds nothing here
    // rather than reaching outside the mesh.
    if (!validTriangle(t, info.numVertices)) continue;
    const Vector n = triangleNormal(*info.getVertex(t[0]), *info.getVertex(t[1]), *info.getVertex(t[2]));
    for (int c = 0; c < 3; ++c) creator.add(t[c], n);
  }
  creator.end();
}

// One undirected edge and the first two triangles found on it. face1 stays -1 until a second
// triangle arrives, and smooth can be true only while faceCount is exactly 2.
struct EdgeRecord {
  int32_t a, b; // in the order the first triangle lists them
  int32_t face0, face1;
  int32_t faceCount;
  bool smooth;
};

// Link of a list that starts at heads[lo], lo being the edge's smaller vertex index. hi is the
// larger index, next the following link or -1, and edge the position in the edge table.
struct ChainEntry {
  int32_t hi;
  int32_t next;
  int32_t edge;
};

// Corner groups: a walk from each corner that has no normal yet crosses the smooth edges
// around its vertex and gathers the triangles it reaches into one normal.
void cornerGroupNormals(SmoothedNormalsMeshCreator &creator, SmoothedNormalsMeshInfo &info) {
  const int nf = info.numFaces;
  const int nv = info.numVertices;
  // Unit normals are compared by their dot product, so the angle becomes a lower bound: 60 degrees
  // gives 0.5, and an edge with a dot product of 0.5 or more is smooth.
  const float cosine = std::cos(info.smoothAngle * 3.1415927f / 180.0f);

  std::vector<Vector> faceNormals(size_t(nf > 0 ? nf : 0));
  std::vector<IndexTriple> tris(faceNormals.size());
  std::vector<char> valid(faceNormals.size(), 0);
  for (int k = 0; k < nf; ++k) {
    tris[k] = info.getFace(k);
    if (!validTriangle(tris[k], nv)) {
      faceNormals[k] = Vector();
      continue;
    }
    valid[k] = 1;
    const IndexTriple &t = tris[k];
    // Unit length is needed for the dot product test below. It also means that a group's sum
    // weights its triangles equally, unlike the per-vertex path, where larger triangles count for
    // more.
    faceNormals[k] = safeNormalize(triangleNormal(*info.getVertex(t[0]), *info.getVertex(t[1]), *info.getVertex(t[2])));
  }

  // Edges, found through a chain per smaller vertex index.
  std::vector<EdgeRecord> edges;
  edges.reserve(size_t(3) * faceNormals.size());
  std::vector<int32_t> heads(size_t(nv > 0 ? nv : 0), -1);
  std::vector<ChainEntry> chain;
  chain.reserve(edges.capacity());
  std::vector<int32_t> faceEdges(size_t(3) * faceNormals.size(), -1);
  for (int k = 0; k < nf; ++k) {
    if (!valid[k]) continue;
    for (int l = 0; l < 3; ++l) {
      const int a = tris[k][l], b = tris[k][(l + 1) % 3];
      // Sorting the two ends makes both directions meet in one record: triangles (0,1,2) and
      // (2,1,3) list 1-2 and 2-1, and both look up lo 1, hi 2.
      const int lo = a < b ? a : b, hi = a < b ? b : a;
      int found = -1;
      for (int e = heads[lo]; e >= 0; e = chain[e].next)
        if (chain[e].hi == hi) {
          found = chain[e].edge;
          break;
        }
      if (found < 0) {
        found = int(edges.size());
        // A new edge starts out hard, so a border edge, which gets no second triangle, stays hard
        // without further work.
        edges.push_back(EdgeRecord{a, b, k, -1, 1, false});
        chain.push_back(ChainEntry{hi, heads[lo], found});
        heads[lo] = int(chain.size()) - 1;
      } else {
        EdgeRecord &r = edges[found];
        ++r.faceCount;
        // The second triangle decides on smoothness. A third or later one takes the other branch
        // and makes the edge hard for good, since no later step sets smooth again.
        if (r.faceCount == 2) {
          r.face1 = k;
          const Vector &n0 = faceNormals[r.face0], &n1 = faceNormals[k];
          const double dot = double(n0.x) * n1.x + double(n0.y) * n1.y + double(n0.z) * n1.z;
          r.smooth = double(cosine) <= dot;
        } else {
          r.smooth = false;
        }
      }
      faceEdges[size_t(3) * k + l] = found;
    }
  }
  // The chains serve only the edge search, so their memory is given back before the pools below
  // are filled.
  chain.clear();
  chain.shrink_to_fit();
  heads.clear();
  heads.shrink_to_fit();

  // One mark per (edge, endpoint, slot); a triangle's slot is 1 on the edge's face 0.
  std::vector<unsigned char> marks(edges.size() * 4, 0);
  SequencePool<Vector> normals(20000);
  SequencePool<IndexTriple> cornerNormals(100000);
  std::vector<IndexTriple *> corners(faceNormals.size());
  for (int k = 0; k < nf; ++k) {
    IndexTriple *t = cornerNormals.newItem();
    (*t)[0] = (*t)[1] = (*t)[2] = -1;
    corners[k] = t;
  }
  // Each triangle joins a group at most once, even when the walk reaches it around the
  // vertex from both sides.
  std::vector<int32_t> visited(faceNormals.size(), -1);
  std::deque<int32_t> queue;
  int walk = 0;

  // Queues the triangles that share a smooth edge at vertex k with triangle t. The mark index is
  // edge * 4 + endpoint * 2 + slot, so edge 5 at its larger vertex for face 1 uses 5 * 4 + 2 + 0 =
  // 22.
  auto cross = [&](int t, int k) {
    for (int l = 0; l < 3; ++l) {
      const int e = faceEdges[size_t(3) * t + l];
      if (e < 0) continue;
      const EdgeRecord &r = edges[e];
      if ((r.a != k && r.b != k) || r.faceCount < 2 || !r.smooth) continue;
      const int lo = r.a < r.b ? r.a : r.b;
      const int endpoint = k == lo ? 0 : 1;
      const int slotT = t == r.face0 ? 1 : 0;
      if (marks[size_t(e) * 4 + endpoint * 2 + slotT]) continue;
      const int other = t == r.face0 ? r.face1 : r.face0;
      const int slotOther = other == r.face0 ? 1 : 0;
      queue.push_back(other);
      // Marks the neighbour's side as entered over this edge, so that its own turn does not cross
      // straight back. Marks outlive the walk, while visited is compared with the number of the
      // current walk.
      marks[size_t(e) * 4 + endpoint * 2 + slotOther] = 1;
    }
  };

  for (int i = 0; i < nf; ++i) {
    for (int c = 0; c < 3; ++c) {
      if ((*corners[i])[c] != -1) continue;
      if (!valid[i]) {
        // A triangle that names no vertex gets a zero normal of its own per corner.
        (*corners[i])[c] = normals.count();
        *normals.newItem() = Vector();
        continue;
      }
      const int k = tris[i][c];
      const int index = normals.count();
      Vector *sum = normals.newItem();
      *sum = faceNormals[i];
      (*corners[i])[c] = index;
      ++walk;
      visited[i] = walk;
      cross(i, k);
      while (!queue.empty()) {
        const int f = queue.front();
        queue.pop_front();
        // Limits the walk: with more than 100 triangles still waiting, the one just taken and the
        // waiting ones are left out of this sum. Those of their corners that have no normal yet
        // start groups when the outer loop reaches them.
        if (queue.size() > 100) {
          queue.clear();
          break;
        }
        if (visited[f] == walk) continue;
        visited[f] = walk;
        *sum += faceNormals[f];
        // A corner that already belongs to a group keeps it. The triangle's normal has gone into
        // the sum either way.
        for (int cc = 0; cc < 3; ++cc)
          if (tris[f][cc] == k && (*corners[f])[cc] == -1) {
            (*corners[f])[cc] = index;
            break;
          }
        cross(f, k);
      }
    }
  }
  creator.setResult(normals, cornerNormals);
}

} // namespace

void computeSmoothedNormals(SmoothedNormalsMeshCreator &creator, SmoothedNormalsMeshInfo &info) {
  if (info.useSmoothAngle)
    cornerGroupNormals(creator, info);
  else
    perVertexNormals(creator, info);
}

// Keeps the two pointers without copying, so the arrays must outlive the object. Corner groups are
// switched on here; computeVoxelNormals overwrites that flag from the angle.
SmoothMeshInfoBuffer::SmoothMeshInfoBuffer(const float *vertexData, int vertexCount, const int32_t *faceData,
                                           int faceCount, float angle)
    : vertices(vertexData), faces(faceData) {
  numVertices = vertexCount;
  numFaces = faceCount;
  smoothAngle = angle;
  useSmoothAngle = true;
}

// Relies on Vector being laid out as three packed floats. The index is widened first so that the
// multiplication by 3 cannot overflow an int.
const Vector *SmoothMeshInfoBuffer::getVertex(int index) {
  return reinterpret_cast<const Vector *>(vertices + size_t(3) * size_t(index));
}

IndexTriple SmoothMeshInfoBuffer::getFace(int index) {
  IndexTriple t;
  memcpy(t.v, faces + size_t(3) * size_t(index), sizeof(t.v));
  return t;
}

MeshVoxelSmoothMeshCreator::MeshVoxelSmoothMeshCreator(MeshChannel *normalsChannel, MeshChannel *normalFacesChannel)
    : normals(normalsChannel), normalFaces(normalFacesChannel) {}

// Replaces earlier channel data with 12 bytes, three floats, per vertex. The zero fill matters
// because add accumulates onto what is there.
void MeshVoxelSmoothMeshCreator::begin(int count) {
  normals->freeData();
  if (!normals->init(12, uint32_t(count > 0 ? count : 0), CH_NORMALS, CH_FACES, CHANNEL_PER_VERTEX, true))
    throw ExceptionMsg("[MeshVoxelSmoothMeshCreator] Could not allocate memory");
  memset(normals->data, 0, size_t(normals->byteSize()));
}

void MeshVoxelSmoothMeshCreator::add(int vertex, const Vector &normal) {
  if (vertex < 0 || uint32_t(vertex) >= normals->numElements) return;
  normals->as<Vector>()[vertex] += normal;
}

void MeshVoxelSmoothMeshCreator::end() {
  Vector *n = normals->as<Vector>();
  for (uint32_t i = 0; i < normals->numElements; ++i) n[i] = normalizeOrZero(n[i]);
}

// Copies both pools in order of creation, because the indices in the triples are positions in that
// order. Old data of both channels is released before either is allocated, and normals are brought
// to unit length on the way.
void MeshVoxelSmoothMeshCreator::setResult(SequencePool<Vector> &list, SequencePool<IndexTriple> &faceNormals) {
  normals->freeData();
  normalFaces->freeData();
  if (!normals->init(12, uint32_t(list.count()), CH_NORMALS, CH_NORMAL_FACES, CHANNEL_PER_VERTEX, true) ||
      !normalFaces->init(12, uint32_t(faceNormals.count()), CH_NORMAL_FACES, CH_VERTICES, CHANNEL_INDEX, true))
    throw ExceptionMsg("[MeshVoxelSmoothMeshCreator] Could not allocate memory");
  Vector *out = normals->as<Vector>();
  list.reset();
  for (const Vector *v = list.next(); v; v = list.next()) *out++ = safeNormalize(*v);
  IndexTriple *faces = normalFaces->as<IndexTriple>();
  faceNormals.reset();
  for (const IndexTriple *t = faceNormals.next(); t; t = faceNormals.next()) *faces++ = *t;
}

void computeVoxelNormals(const float *vertices, int vertexCount, const int32_t *faces, int faceCount, float angle,
                         MeshChannel &normals, MeshChannel &normalFaces) {
  SmoothMeshInfoBuffer info(vertices, vertexCount, faces, faceCount, angle);
  info.useSmoothAngle = SmoothMeshInfoBuffer::usesCornerGroups(angle);
  MeshVoxelSmoothMeshCreator creator(&normals, &normalFaces);
  // The per-vertex path does not touch this channel, so it is emptied here; otherwise indices from
  // an earlier run would remain beside the new normals.
  normalFaces.freeData();
  normalFaces.numElements = 0;
  computeSmoothedNormals(creator, info);
}

} // namespace KUtils
