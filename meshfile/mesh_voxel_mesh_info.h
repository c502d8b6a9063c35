#pragma once

// The subdivider's view of a proxy mesh voxel: MeshVoxelMeshInfo presents the voxel's
// channels as a MeshInfoSubdiv (wrapping their data, not copying it), one
// MeshVoxelMapChannel per UV map channel, and writes the refined mesh back as new
// channels of the voxel.

#include <memory>
#include <vector>

#include "meshfile/mesh_info_subdiv.h"

namespace KUtils {
class MeshVoxel;
}

class MeshVoxelMapChannel : public MapChannelBase {
public:
  void setVertices(const KUtils::RefArray<KUtils::Vector> &v) override { vertices = v; }
  int getNumVertices() override { return vertices.size; }
  KUtils::Vector *getVertices() override { return vertices.data; }
  void setFaces(const KUtils::RefArray<int> &f) override { faces = f; }
  int getNumFaces() override { return faces.size / 3; }
  int *getFaces() override { return faces.data; }
  int getChannelIndex() override { return channelIndex; }

  KUtils::RefArray<KUtils::Vector> vertices;
  KUtils::RefArray<int> faces;
  int32_t channelIndex = 0;
  int32_t sharesMeshFaces = 0;
};

class MeshVoxelMeshInfo : public MeshInfoSubdiv {
public:
  MeshVoxelMeshInfo() = default;
  ~MeshVoxelMeshInfo() override;

  // Wraps the voxel's channels. 0 (and the adaptor left empty) when the voxel has no
  // triangle mesh, or when its faces name vertices it does not have.
  int initFromVoxel(KUtils::MeshVoxel &voxel);
  // Replaces the voxel's mesh channels by copies of what the adaptor holds; plain data
  // channels (texts, transforms) are kept, every other old channel is dropped.
  void writeToVoxel(KUtils::MeshVoxel &voxel);

  int getNumVertices() override { return vertices.size; }
  int getNumFaces() override { return faces.size / 3; }
  int getNumNormals() override { return vertices.size; }
  KUtils::Vector *getVertices() override { return vertices.data; }
  KUtils::Vector *getNormals() override { return normals.data; }
  int *getFaces() override { return faces.data; }
  int *getNormalFaces() override { return faces.data; }
  int getNumMapChannels() override { return int(mapChannels.size()); }
  MapChannelBase *getMapChannel(int i) override { return mapChannels[size_t(i)].get(); }

  int getNumPolygons() override { return polygons.count; }
  PolygonRecord *getPolygons() override { return polygons.polygons; }
  void freePolygons() override { polygons.freeMem(); }
  void setVertices(const KUtils::RefArray<KUtils::Vector> &v) override { vertices = v; }
  void setFaces(const KUtils::RefArray<int> &f) override { faces = f; }
  void updateDone() override {}
  // Area-weighted: each triangle adds its unnormalised cross product to its corners. A
  // vertex of no triangle keeps the zero normal.
  void computeNormals() override;
  void normalsDone() override {}
  void freeNormals() override { normals.release(); }
  int *getMaterialIDs() override { return materialIDs.data; }
  void setMaterialIDs(const KUtils::RefArray<int> &ids) override { materialIDs = ids; }
  int isEdgeVisible(int triangle, int edge) override;
  void setEdgeVisibility(const KUtils::RefArray<int> &words) override { edgeVisibility = words; }
  void clearEdgeVisibility() override { edgeVisibility.release(); }
  void freeMapChannels() override { mapChannels.clear(); }
  KUtils::RefArray<int> getCreaseEdges() override { return creaseEdges; }
  KUtils::RefArray<float> getCreaseWeights() override { return creaseWeights; }
  KUtils::RefArray<int> getCornerVertices() override { return cornerVertices; }
  KUtils::RefArray<float> getCornerWeights() override { return cornerWeights; }
  KUtils::RefArray<KUtils::Vector> getVelocities() override { return velocities; }
  void setVelocities(const KUtils::RefArray<KUtils::Vector> &v) override { velocities = v; }
  KUtils::RefArray<int> getPolygonStartHints() override { return polygonStarts; }

  KUtils::RefArray<KUtils::Vector> vertices;
  KUtils::RefArray<int> faces;
  KUtils::RefArray<KUtils::Vector> normals;
  KUtils::RefArray<KUtils::Vector> velocities;
  KUtils::RefArray<int> materialIDs;
  KUtils::RefArray<int> edgeVisibility;
  KUtils::RefArray<int> creaseEdges;
  KUtils::RefArray<float> creaseWeights;
  KUtils::RefArray<int> cornerVertices;
  KUtils::RefArray<float> cornerWeights;
  KUtils::RefArray<int> polygonStarts;
  std::vector<std::unique_ptr<MeshVoxelMapChannel>> mapChannels;
  PolygonList polygons;
};
