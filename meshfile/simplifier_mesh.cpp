/*
 * Keeps an indexed triangle mesh that can be filled from voxel channels, reduced to fewer faces
 * and written back. Appending shifts indices so that several voxels can share one mesh; storing
 * does the reverse with unshared vertices, three per face, and recomputes the normals.
 * Simplification picks a clustering pass, an edge-collapse pass or both in turn, after checking
 * the indices. The remaining helpers serve geometry queries on faces, grouping by parent links,
 * and the hand-over of arrays to and from the normal smoothing.
 */
#include "meshfile/simplifier_mesh.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "meshfile/clustering_simplifier.h"
#include "meshfile/edge_collapse_simplifier.h"
#include "meshfile/mesh_voxel.h"

namespace KUtils {

// Raises each count to the wanted size and sets it straight back, so the mesh holds the same
// vertices and faces afterwards. A request no larger than the current count does nothing.
void SimplifierMesh::reserve(int vertexCount, int faceCount) {
  const int nv = vertices.count(), nf = faces.count();
  if (vertexCount > nv) {
    vertices.setCount(vertexCount, true);
    vertices.setCount(nv);
  }
  if (faceCount > nf) {
    faces.setCount(faceCount, true);
    faces.setCount(nf);
  }
}

int SimplifierMesh::addVertex(const Vector &v) {
  vertices.append(v);
  return vertices.count() - 1;
}

int SimplifierMesh::addFace(int a, int b, int c, int offset) {
  SimplifierFace *f = faces.newElement();
  const int in[3] = {a, b, c};
  // A corner of -1 names no vertex and must stay recognisable, so it is not shifted: with offset
  // 100, (0, 1, -1) becomes (100, 101, -1).
  for (int i = 0; i < 3; ++i) f->corners[i] = in[i] == -1 ? -1 : in[i] + offset;
  return faces.count() - 1;
}

// On success the caller owns both arrays and frees them with delete[]. On failure both pointers
// are null and both counts zero.
bool SimplifierMesh::getArrays(Vector *&vertexArray, IndexTriple *&faceArray, int &vertexCount, int &faceCount,
                               bool unshare) const {
  const int nf = faces.count();
  // Counted in 64 bits because three corners per face can exceed an int: 800 million faces would
  // need 2.4 billion vertices, which the check below turns down.
  const int64_t nv = unshare ? int64_t(3) * nf : vertices.count();
  vertexArray = nullptr;
  faceArray = nullptr;
  vertexCount = faceCount = 0;
  if (nv > INT32_MAX) return false;
  vertexArray = new (std::nothrow) Vector[size_t(nv > 0 ? nv : 1)];
  faceArray = new (std::nothrow) IndexTriple[size_t(nf > 0 ? nf : 1)];
  if (!vertexArray || !faceArray) {
    delete[] vertexArray;
    delete[] faceArray;
    vertexArray = nullptr;
    faceArray = nullptr;
    return false;
  }
  for (int j = 0; j < nf; ++j) {
    const SimplifierFace &f = faces[j];
    for (int c = 0; c < 3; ++c) {
      if (unshare) {
        // Each corner gets a vertex of its own: corner 1 of face 2 becomes vertex 7, whatever
        // other faces share that position.
        vertexArray[3 * j + c] = vertices[f.corners[c]];
        faceArray[j][c] = 3 * j + c;
      } else {
        faceArray[j][c] = f.corners[c];
      }
    }
  }
  if (!unshare && nv > 0) memcpy(static_cast<void *>(vertexArray), vertices.data(), sizeof(Vector) * size_t(nv));
  vertexCount = int(nv);
  faceCount = nf;
  return true;
}

Box SimplifierMesh::computeBox() const {
  Box box(0);
  for (int i = 0; i < vertices.count(); ++i) box += vertices[i];
  return box;
}

// Moves the box's lower corner to the origin and divides by the longest side, one factor for all
// axes so that shapes keep their proportions. A 4 by 2 by 1 box becomes 1 by 0.5 by 0.25, and 4 is
// returned. The longest side must be above zero.
double SimplifierMesh::scaleToUnitBox(const Box &box) {
  const float sx = box.pmax.x - box.pmin.x, sy = box.pmax.y - box.pmin.y, sz = box.pmax.z - box.pmin.z;
  float extent = sx;
  if (sy > extent) extent = sy;
  if (sz > extent) extent = sz;
  const float r = 1.0f / extent;
  for (int i = 0; i < vertices.count(); ++i) {
    Vector &v = vertices[i];
    v = Vector((v.x - box.pmin.x) * r, (v.y - box.pmin.y) * r, (v.z - box.pmin.z) * r);
  }
  return double(extent);
}

// Undoes scaleToUnitBox when given the same box and the extent it returned: with a lower corner at
// x = 10 and extent 4, x = 0.5 goes back to 12.
void SimplifierMesh::scaleFromUnitBox(const Box &box, double extent) {
  const float s = float(extent);
  for (int i = 0; i < vertices.count(); ++i) {
    Vector &v = vertices[i];
    v = Vector(v.x * s + box.pmin.x, v.y * s + box.pmin.y, v.z * s + box.pmin.z);
  }
}

// The normal is stored in the face and does not follow its corners, so it has to be computed again
// after one of them moves to a new plane.
void SimplifierMesh::computeFaceNormal(SimplifierFace &face) {
  face.normal = triangleNormal(vertices[face.corners[0]], vertices[face.corners[1]], vertices[face.corners[2]]);
}

void SimplifierMesh::appendVoxel(MeshVoxel *voxel) {
  const MeshChannel *v = voxel ? voxel->getChannel(CH_VERTICES) : nullptr;
  const MeshChannel *f = v ? voxel->getChannel(v->depId) : nullptr;
  if (!v || !f || !v->data || !f->data || v->numElements == 0 || f->numElements == 0) return;
  // Taken before any vertex is added, because the voxel's indices count from its own first vertex.
  // With 100 vertices already present, its index 5 becomes 105.
  const int base = vertices.count();
  const Vector *vv = v->as<Vector>();
  for (uint32_t i = 0; i < v->numElements; ++i) addVertex(vv[i]);
  const int32_t *ff = f->as<int32_t>();
  for (uint32_t i = 0; i < f->numElements; ++i) addFace(ff[3 * i], ff[3 * i + 1], ff[3 * i + 2], base);
}

bool SimplifierMesh::storeToVoxel(MeshVoxel *voxel) const {
  MeshChannel *v = voxel ? voxel->getChannel(CH_VERTICES) : nullptr;
  MeshChannel *f = v ? voxel->getChannel(v->depId) : nullptr;
  if (!v || !f) return false;
  Vector *va = nullptr;
  IndexTriple *fa = nullptr;
  int nv = 0, nf = 0;
  // The arrays are complete copies made before any channel is freed, so a failure here leaves the
  // voxel as it was.
  if (!getArrays(va, fa, nv, nf, true)) return false;
  // Normals are optional: a voxel without that channel gets none. They are computed from the
  // unshared arrays, so they match the vertices stored below.
  if (MeshChannel *n = voxel->getChannel(CH_NORMALS)) {
    Vector *normals = nullptr;
    int count = 0;
    MeshInfoArrays info(va, nv, fa, nf, 0.0f, true);
    ArrayNormalsCreator creator(&normals, &count);
    computeSmoothedNormals(creator, info);
    n->freeData();
    n->numElements = uint32_t(count);
    // The normals were made with new[]; the channel frees with free(), so they are
    // copied into a buffer of its own.
    n->data = nullptr;
    if (n->allocData() && count > 0) memcpy(n->data, normals, sizeof(Vector) * size_t(count));
    delete[] normals;
  }
  v->freeData();
  f->freeData();
  v->elementSize = f->elementSize = 12;
  v->numElements = uint32_t(nv);
  f->numElements = uint32_t(nf);
  // The element sizes and counts above must be set before allocating. If either allocation fails
  // nothing is copied and false is returned, but the old vertex and face data are already gone.
  const bool ok = v->allocData() && f->allocData();
  if (ok) {
    if (nv) memcpy(v->data, va, sizeof(Vector) * size_t(nv));
    if (nf) memcpy(f->data, fa, sizeof(IndexTriple) * size_t(nf));
  }
  delete[] va;
  delete[] fa;
  return ok;
}

// Both passes work on the same mesh, so the collapse starts from what clustering left. For a
// target of 1000, clustering aims at 4000; targets above 536870911 would overflow when multiplied
// and use INT32_MAX instead.
void CombinedSimplifier::simplify(int targetFaces) {
  // Clustering is cheap and cuts a large mesh down fast; edge collapse then finishes
  // with better shape. Four times the target leaves the collapse room to choose.
  const int clusterTarget = targetFaces > INT32_MAX / 4 ? INT32_MAX : 4 * targetFaces;
  {
    ClusteringSimplifier clustering(mesh);
    clustering.simplify(clusterTarget);
  }
  EdgeCollapseSimplifier collapse(mesh);
  collapse.simplify(targetFaces);
}

// The caller owns the result. An unknown type gives null, which simplifyMesh reports as false.
Simplifier *newSimplifier(SimplifierMesh *mesh, int previewType) {
  switch (previewType) {
  case PREVIEW_CLUSTERING: return new ClusteringSimplifier(mesh);
  case PREVIEW_EDGE_COLLAPSE: return new EdgeCollapseSimplifier(mesh);
  case PREVIEW_COMBINED: return new CombinedSimplifier(mesh);
  default: return nullptr;
  }
}

bool simplifyMesh(SimplifierMesh &mesh, int previewType, int targetFaces) {
  Simplifier *s = newSimplifier(&mesh, previewType);
  if (!s) return false;
  // The simplifiers follow every index; a face that names no vertex gets no preview.
  const int nv = mesh.vertices.count();
  // One corner out of range rejects the whole mesh, before simplify is called. That includes the
  // -1 corners that addFace lets through.
  for (int k = 0; k < mesh.faces.count(); ++k)
    for (int c = 0; c < 3; ++c)
      if (mesh.faces[k].corners[c] < 0 || mesh.faces[k].corners[c] >= nv) {
        delete s;
        return false;
      }
  s->simplify(targetFaces);
  delete s;
  return true;
}

// Projects the offset from the face's first corner onto its stored normal, so that normal must be
// up to date and of unit length for the result to be a distance. The sign is dropped: both sides
// of the plane count alike.
double facePlaneDistance(const SimplifierMesh &mesh, const SimplifierFace &face, const Vector &p) {
  const Vector &q = mesh.vertices[face.corners[0]];
  const Vector &n = face.normal;
  const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
  return std::fabs(double(dx) * n.x + double(dy) * n.y + double(dz) * n.z);
}

Vector averageFaceNormal(const SimplifierMesh &mesh, const Table<int, -1> &faceIndices) {
  Vector sum(0.0f, 0.0f, 0.0f);
  for (int i = 0; i < faceIndices.count(); ++i) {
    const Vector &n = mesh.faces[faceIndices[i]].normal;
    sum = Vector(sum.x + n.x, sum.y + n.y, sum.z + n.z);
  }
  // Opposite normals can cancel out, and so does an empty list; the zero vector is returned then
  // instead of dividing by zero.
  if (sum.x == 0.0f && sum.y == 0.0f && sum.z == 0.0f) return sum;
  return sum * (1.0f / std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z));
}

// A parent of -1 marks a root, and the links must not form a cycle. The second loop points the
// nodes on the path directly at the root to shorten later searches: with 5 to 3 to 2 to 1, a
// search from 5 returns 1 and leaves 5 and 3 linked to 1, as 2 already was.
int findRoot(Table<int, -1> &parents, int index) {
  int root = index;
  while (parents[root] != -1) root = parents[root];
  while (parents[index] != -1 && parents[index] != root) {
    const int next = parents[index];
    parents[index] = root;
    index = next;
  }
  return root;
}

// Keeps the pointers without copying, so both arrays must outlive this object.
MeshInfoArrays::MeshInfoArrays(const Vector *v, int vertexCount, const IndexTriple *f, int faceCount, float angle,
                               bool useAngle)
    : vertexArray(v), faceArray(f) {
  numVertices = vertexCount;
  numFaces = faceCount;
  smoothAngle = angle;
  useSmoothAngle = useAngle;
}

// Frees the previous result, so the caller's pointer must be null or come from new[] beforehand.
void ArrayNormalsCreator::begin(int count) {
  delete[] * normals;
  *normals = new Vector[size_t(count > 0 ? count : 1)];
  *numNormals = count > 0 ? count : 0;
  // The sums have to start at zero, since add accumulates into them and end normalizes the totals.
  for (int i = 0; i < *numNormals; ++i) (*normals)[i] = Vector(0.0f, 0.0f, 0.0f);
}

// Indices outside the array are ignored.
void ArrayNormalsCreator::add(int vertex, const Vector &normal) {
  if (vertex >= 0 && vertex < *numNormals) (*normals)[vertex] += normal;
}

void ArrayNormalsCreator::end() {
  for (int i = 0; i < *numNormals; ++i) (*normals)[i] = normalizeOrZero((*normals)[i]);
}

// Takes a finished list in place of the begin, add, end sequence: the normals are copied in list
// order and are not normalized again.
void ArrayNormalsCreator::setResult(SequencePool<Vector> &list, SequencePool<IndexTriple> &) {
  begin(list.count());
  list.reset();
  int i = 0;
  for (const Vector *v = list.next(); v; v = list.next()) (*normals)[i++] = *v;
}

} // namespace KUtils
