#pragma once

// The interfaces through which the subdivider reads a triangle mesh and hands its result
// back: MeshInfoBase (vertices, triangles, normals, map channels), MeshInfoSubdiv (adds
// polygons, creases, corners, velocities, material IDs, edge visibility and the store
// operations) and MapChannelBase (one UV map channel, one map triangle per mesh triangle).
//
// Meshes are stored as triangles; a polygon of n corners is n - 2 consecutive triangles
// whose inner edges are hidden in the edge-visibility words. buildPolygonsFromTriangles
// gets the polygons back from the triangles and those bits.

#include <cstdint>

#include "scenelang/vector.h"
#include "utils/plugin_base.h"
#include "utils/ref_array.h"

// Edge visibility: one word per ten triangles; triangle t uses the three bits from bit
// 3 * (t % 10) of word t / 10, bit k set = edge k (corner k to corner k + 1) visible.
inline int edgeVisibilityWords(int numTriangles) { return numTriangles / 10 + 1; }
inline int edgeVisibilityBits(const int32_t *words, int triangle) {
  return (words[triangle / 10] >> (3 * (triangle % 10))) & 7;
}

struct PolygonRecord {
  int32_t numCorners = 0;
  int32_t *corners = nullptr; // inside the list's corner storage
  int32_t firstTriangle = 0;
};

struct PolygonList {
  int32_t count = 0;
  PolygonRecord *polygons = nullptr;
  int32_t *cornerStorage = nullptr; // triangles + 2 * count entries

  void freeMem();
};

struct EdgeKey {
  int32_t lo = 0, hi = 0;
  EdgeKey() = default;
  EdgeKey(int a, int b) : lo(a < b ? a : b), hi(a < b ? b : a) {}
  bool operator==(const EdgeKey &o) const { return lo == o.lo && hi == o.hi; }
};

class MapChannelBase {
public:
  virtual ~MapChannelBase() = default;
  virtual void setVertices(const KUtils::RefArray<KUtils::Vector> &vertices) = 0;
  virtual int getNumVertices() = 0;
  virtual KUtils::Vector *getVertices() = 0;
  virtual void setFaces(const KUtils::RefArray<int> &faces) = 0;
  virtual int getNumFaces() = 0; // triangles
  virtual int *getFaces() = 0;
  virtual int getChannelIndex() = 0;
  virtual int reserved() { return 0; }
};

class MeshInfoBase : public PluginBase {
public:
  virtual int getNumVertices() = 0;
  virtual int getNumFaces() = 0; // triangles
  virtual int getNumNormals() = 0;
  virtual KUtils::Vector *getVertices() = 0;
  virtual KUtils::Vector *getNormals() = 0;
  virtual int *getFaces() = 0;
  virtual int *getNormalFaces() = 0;
  virtual int getNumMapChannels() = 0;
  virtual MapChannelBase *getMapChannel(int position) = 0;
  virtual void reservedBase() {}
};

class MeshInfoSubdiv : public MeshInfoBase {
public:
  virtual int getNumPolygons() = 0;
  virtual PolygonRecord *getPolygons() = 0;
  virtual void freePolygons() = 0;
  virtual void setVertices(const KUtils::RefArray<KUtils::Vector> &vertices) = 0;
  virtual void setFaces(const KUtils::RefArray<int> &faces) = 0;
  // Called last when a result has been stored.
  virtual void updateDone() = 0;
  virtual void computeNormals() = 0;
  virtual void normalsDone() = 0;
  virtual void freeNormals() = 0;
  // One ID per triangle, null when the mesh has none.
  virtual int *getMaterialIDs() = 0;
  virtual void setMaterialIDs(const KUtils::RefArray<int> &ids) = 0;
  virtual int isEdgeVisible(int triangle, int edge) = 0;
  virtual void setEdgeVisibility(const KUtils::RefArray<int> &words) = 0;
  // Drops the words: every edge is visible afterwards.
  virtual void clearEdgeVisibility() = 0;
  virtual void freeMapChannels() = 0;
  // Two vertex indices per crease edge.
  virtual KUtils::RefArray<int> getCreaseEdges() { return {}; }
  virtual KUtils::RefArray<float> getCreaseWeights() { return {}; }
  virtual KUtils::RefArray<int> getCornerVertices() { return {}; }
  virtual KUtils::RefArray<float> getCornerWeights() { return {}; }
  // One per vertex, empty when the mesh has none.
  virtual KUtils::RefArray<KUtils::Vector> getVelocities() { return {}; }
  virtual void setVelocities(const KUtils::RefArray<KUtils::Vector> &) {}
  // The wanted first vertex of each polygon of five or more corners, in polygon order.
  virtual KUtils::RefArray<int> getPolygonStartHints() { return {}; }
  virtual void reservedSubdiv1() {}
  virtual void reservedSubdiv2() {}
};

// Rebuilds the polygons of a triangle mesh from its hidden edges into out (which must be
// empty) and returns it. Triangle vertex indices must lie below the mesh's vertex count.
PolygonList &buildPolygonsFromTriangles(PolygonList &out, MeshInfoSubdiv &mesh);
