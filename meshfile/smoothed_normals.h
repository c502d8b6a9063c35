#pragma once

// Vertex normals for triangle meshes that carry none. Two modes:
//  - without a smoothing angle every vertex gets the sum of the (area-weighted) normals
//    of the triangles that use it;
//  - with an angle the corners around a vertex are split into groups across hard edges
//    (edges whose two triangles meet at more than the angle, border edges and edges of
//    three or more triangles), and each group shares one normal.
// The algorithm sees the mesh only through SmoothedNormalsMeshInfo and hands its result
// to a SmoothedNormalsMeshCreator, so every caller keeps its own storage.

#include <cstdint>

#include "meshfile/mesh_channel.h"
#include "scenelang/vector.h"
#include "utils/sequence_pool.h"

namespace KUtils {

// Three vertex (or normal) indices of one triangle.
struct IndexTriple {
  int32_t v[3];
  int32_t &operator[](int i) { return v[i]; }
  int32_t operator[](int i) const { return v[i]; }
};

class SmoothedNormalsMeshInfo {
public:
  virtual ~SmoothedNormalsMeshInfo() = default;
  // The position of a vertex; the address stays valid while the mesh is unchanged.
  virtual const Vector *getVertex(int index) = 0;
  virtual IndexTriple getFace(int index) = 0;

  int32_t numVertices = 0;
  int32_t numFaces = 0;
  float smoothAngle = 0.0f; // degrees
  bool useSmoothAngle = false;
};

class SmoothedNormalsMeshCreator {
public:
  virtual ~SmoothedNormalsMeshCreator() = default;
  // One normal per vertex: begin(count) with all normals zero, add per triangle corner,
  // end to normalise.
  virtual void begin(int count) = 0;
  virtual void add(int vertex, const Vector &normal) = 0;
  virtual void end() = 0;
  // Normals per corner group (unnormalised sums of unit face normals, in order of
  // creation) and, per triangle, the normal index of each corner. The creator may take
  // the pools' contents; both are destroyed after the call.
  virtual void setResult(SequencePool<Vector> &normals, SequencePool<IndexTriple> &faceNormals) = 0;
};

void computeSmoothedNormals(SmoothedNormalsMeshCreator &creator, SmoothedNormalsMeshInfo &info);

// The unnormalised face normal (p1 - p0) x (p2 - p0): float differences, double
// products, stored as float. Its length is twice the triangle's area.
Vector triangleNormal(const Vector &p0, const Vector &p1, const Vector &p2);
// n / |n| unless n is too small to divide by safely; then n unchanged (zero stays zero).
Vector safeNormalize(const Vector &n);
// n / |n|; a zero vector stays zero, so a vertex no triangle uses never becomes NaN.
Vector normalizeOrZero(const Vector &n);

// Mesh info over plain arrays: three floats per vertex, three int32 per triangle.
class SmoothMeshInfoBuffer : public SmoothedNormalsMeshInfo {
public:
  SmoothMeshInfoBuffer(const float *vertices, int vertexCount, const int32_t *faces, int faceCount, float angle);
  const Vector *getVertex(int index) override;
  IndexTriple getFace(int index) override;

  // At 179.999 degrees or more one normal per vertex is made; below, corner groups.
  static bool usesCornerGroups(float angle) { return !(179.999f <= angle); }

private:
  const float *vertices;
  const int32_t *faces;
};

// Writes the result as the normal channels of a mesh voxel: channel 4 per vertex
// (dependent on the faces, 1) in the one-normal-per-vertex mode, else channel 4 indexed
// by channel 5. The descriptors belong to the caller; their data is owned (flag set).
class MeshVoxelSmoothMeshCreator : public SmoothedNormalsMeshCreator {
public:
  MeshVoxelSmoothMeshCreator(MeshChannel *normals, MeshChannel *normalFaces);
  void begin(int count) override;
  void add(int vertex, const Vector &normal) override;
  void end() override;
  void setResult(SequencePool<Vector> &normals, SequencePool<IndexTriple> &faceNormals) override;

private:
  MeshChannel *normals;
  MeshChannel *normalFaces;
};

// The normals of a voxel-shaped mesh at a smoothing angle, as the voxel importers make
// them: corner groups below 179.999 degrees, one normal per vertex at or above it.
// normalFaces is filled only in the corner-group mode (else its element count is 0).
void computeVoxelNormals(const float *vertices, int vertexCount, const int32_t *faces, int faceCount, float angle,
                         MeshChannel &normals, MeshChannel &normalFaces);

} // namespace KUtils
