#pragma once

// The polygon topology handed to the refiner, for the mesh and for each of its UV map
// channels: polygons, sharp corners and crease edges, and the edge tables that find
// borders and non-manifold places. Non-manifold vertices are split into one vertex per
// polygon use (each a sharp corner), so that the refiner only ever sees manifold
// surfaces; map channels take the mesh's corners and creases over and pin their borders.
// A pinned vertex gets the sharpness 100, which the refiner treats as infinitely sharp.

#include <cstdint>
#include <vector>

#include "meshfile/mesh_info_subdiv.h"

constexpr float kPinnedSharpness = 100.0f;

// One vertex index per weight for corners, two for creases.
struct SharpnessList {
  KUtils::RefArray<int> indices;
  KUtils::RefArray<float> weights;
  int size() const { return weights.size; }
};

// One polygon side, from corner `corner` to the next corner of `polygon`.
struct HalfEdgeRecord {
  int32_t lo, hi, polygon, corner;
};

struct EdgeRecord {
  int32_t sides;
  int32_t first; // index of its first side in the sorted half-edge table
};

class TopologyDescriptor {
public:
  explicit TopologyDescriptor(MeshInfoSubdiv *mesh);
  virtual ~TopologyDescriptor() = default;

  PolygonRecord *getPolygons() { return polygons(); }
  virtual PolygonRecord *polygons() = 0;
  virtual int *triangles() = 0;
  virtual KUtils::Vector *positions() = 0;
  virtual int numPolygons() = 0;
  virtual int numVertices() = 0;
  virtual int numTriangles() = 0;
  virtual int numVelocities() { return 0; }
  virtual KUtils::Vector *velocities() { return nullptr; }
  virtual int refinesSecondMesh() { return 0; }
  virtual int numExtraVertices() { return 0; }
  virtual void storeSplitTopology() = 0;

  // The sorted half-edge table and the edges over it; each is built once and kept.
  void buildHalfEdges();
  void countBorderEdges();
  bool isNonManifold() const;
  void buildEdges();
  void markNonManifoldVertices();
  void propagateSplits();
  void remapCorners();
  void remapCreases();
  // Forgets the tables so that they are built again from the current polygons.
  void clearEdgeTables();

  SharpnessList corners;
  SharpnessList creases;
  KUtils::RefArray<KUtils::Vector> splitPositions;
  KUtils::RefArray<KUtils::Vector> splitVelocities;
  KUtils::RefArray<int> splitTriangles;
  int64_t cornerTotal = 0;
  std::vector<HalfEdgeRecord> halfEdges;
  std::vector<EdgeRecord> edges;
  std::vector<int> borderEdges;
  std::vector<int> splitFlags;
  std::vector<int> firstCopy;
  std::vector<int> polygonUses;
  MeshInfoSubdiv *mesh;

protected:
  bool halfEdgesBuilt = false;
  bool edgesBuilt = false;
  bool bordersCounted = false;
};

class GeometryDescriptor : public TopologyDescriptor {
public:
  explicit GeometryDescriptor(MeshInfoSubdiv *mesh);
  PolygonRecord *polygons() override { return mesh->getPolygons(); }
  int *triangles() override { return mesh->getFaces(); }
  KUtils::Vector *positions() override { return mesh->getVertices(); }
  int numPolygons() override { return mesh->getNumPolygons(); }
  int numVertices() override { return mesh->getNumVertices(); }
  int numTriangles() override { return mesh->getNumFaces(); }
  // Velocities count only when there is one per vertex.
  int numVelocities() override;
  KUtils::Vector *velocities() override;
  int refinesSecondMesh() override { return 1; }
  void storeSplitTopology() override;

private:
  KUtils::RefArray<KUtils::Vector> velocityArray;
};

class MapChannelDescriptor : public TopologyDescriptor {
public:
  MapChannelDescriptor(MeshInfoSubdiv *mesh, int position);
  PolygonRecord *polygons() override { return mapPolygons.data(); }
  int *triangles() override { return channel->getFaces(); }
  KUtils::Vector *positions() override { return channel->getVertices(); }
  int numPolygons() override { return int(mapPolygons.size()); }
  int numVertices() override { return channel->getNumVertices(); }
  int numTriangles() override { return channel->getNumFaces(); }
  int numExtraVertices() override { return 1; }
  void storeSplitTopology() override;

  // Sharpness of the mesh's corners, carried to the map vertices at the same triangle
  // corners.
  void transferCorners(const SharpnessList &geometryCorners, const int *meshTriangles, int numMeshVertices);
  // A mesh crease gives a map crease on every polygon side that lies on it.
  void transferCreases(const SharpnessList &geometryCreases, PolygonRecord *meshPolygons, int numMeshPolygons);
  // mode 0 none, 1 internal (where the map is cut along a mesh edge), 2 all map borders.
  void pinMapBorders(GeometryDescriptor &geometry, int mode);
  void pinAllVertices();

  std::vector<PolygonRecord> mapPolygons;
  std::vector<int32_t> mapCorners;
  MapChannelBase *channel;
  int32_t channelIndex;
};

void pinBorderVertices(TopologyDescriptor &d);
void splitNonManifoldVertices(TopologyDescriptor &d);
