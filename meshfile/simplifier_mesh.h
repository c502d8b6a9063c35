#pragma once

// The array mesh that the preview simplifiers read and rewrite in place, the simplifier
// interface and its factory by preview type, and the geometric helpers the simplifiers
// share. Readers fill a SimplifierMesh with their vertices and triangles, call
// simplifyMesh with the preview type and the target face count, and read the result back
// with getArrays.

#include <cstdint>

#include "meshfile/box.h"
#include "meshfile/smoothed_normals.h"
#include "utils/table.h"

namespace KUtils {

class MeshVoxel;

enum PreviewType {
  PREVIEW_FACE_SAMPLING = 0, // no simplifier: the reader samples faces itself
  PREVIEW_CLUSTERING = 1,
  PREVIEW_EDGE_COLLAPSE = 2,
  PREVIEW_COMBINED = 3,
};

struct SimplifierFace {
  int32_t corners[3];
  Vector normal; // unnormalised, set by computeFaceNormal; length = twice the area
};

class SimplifierMesh {
public:
  SimplifierMesh() = default;
  SimplifierMesh(const SimplifierMesh &) = delete;
  SimplifierMesh &operator=(const SimplifierMesh &) = delete;

  // Room for that many vertices and faces, so that filling the mesh does not move it.
  void reserve(int vertexCount, int faceCount);
  int addVertex(const Vector &v);
  // The indices plus offset; -1 stays -1. The normal is left unset.
  int addFace(int a, int b, int c, int offset);

  // New arrays that the caller frees with delete[]. Unshared: three vertices per face,
  // copied from its corners, and faces (3j, 3j+1, 3j+2); otherwise the tables as they are.
  // false when the arrays cannot be had (nothing is allocated then).
  bool getArrays(Vector *&vertexArray, IndexTriple *&faceArray, int &vertexCount, int &faceCount, bool unshare) const;

  // Moves the vertices into the unit box (longest axis 0..1); returns the extent, which
  // scaleFromUnitBox takes to move them back.
  double scaleToUnitBox(const Box &box);
  void scaleFromUnitBox(const Box &box, double extent);
  Box computeBox() const;

  void computeFaceNormal(SimplifierFace &face);

  // Exchange with a mesh voxel: append its vertices and triangles; or replace its
  // vertices, triangles (unshared) and, when it has them, its normals.
  void appendVoxel(MeshVoxel *voxel);
  bool storeToVoxel(MeshVoxel *voxel) const;

  Table<Vector, -1> vertices{-1};
  Table<Vector, -1> vertexNormals{-1};
  Table<Vector, -1> extraVectors{-1};
  Table<SimplifierFace, -1> faces{-1};
};

class Simplifier {
public:
  explicit Simplifier(SimplifierMesh *m) : mesh(m) {}
  virtual ~Simplifier() = default;
  virtual void simplify(int targetFaces) { (void)targetFaces; }

protected:
  SimplifierMesh *mesh;
  int32_t numThreads = 0; // 0: one thread per processor
};

// Clustering to four times the target, then edge collapse to the target.
class CombinedSimplifier : public Simplifier {
public:
  using Simplifier::Simplifier;
  void simplify(int targetFaces) override;
};

// The simplifier of a preview type (1 clustering, 2 edge collapse, 3 combined); null for
// every other code, face sampling included.
Simplifier *newSimplifier(SimplifierMesh *mesh, int previewType);
// false (mesh untouched) when the type has no simplifier.
bool simplifyMesh(SimplifierMesh &mesh, int previewType, int targetFaces);

// |(p - q) . n| with q the face's first vertex and n its stored normal: the distance to
// the face's plane times twice its area.
double facePlaneDistance(const SimplifierMesh &mesh, const SimplifierFace &face, const Vector &p);
Vector averageFaceNormal(const SimplifierMesh &mesh, const Table<int, -1> &faceIndices);
// Union-find root with path compression.
int findRoot(Table<int, -1> &parents, int index);

// Smoothing adapters over plain arrays.
class MeshInfoArrays : public SmoothedNormalsMeshInfo {
public:
  MeshInfoArrays(const Vector *v, int vertexCount, const IndexTriple *f, int faceCount, float angle, bool useAngle);
  const Vector *getVertex(int index) override { return &vertexArray[index]; }
  IndexTriple getFace(int index) override { return faceArray[index]; }

private:
  const Vector *vertexArray;
  const IndexTriple *faceArray;
};

class ArrayNormalsCreator : public SmoothedNormalsMeshCreator {
public:
  ArrayNormalsCreator(Vector **array, int *count) : normals(array), numNormals(count) {}
  void begin(int count) override;
  void add(int vertex, const Vector &normal) override;
  void end() override;
  void setResult(SequencePool<Vector> &list, SequencePool<IndexTriple> &faceNormals) override;

private:
  Vector **normals;
  int *numNormals;
};

} // namespace KUtils
