#pragma once

// One static triangle mesh held in memory (vertices, faces, normals, material IDs,
// velocities and map channels, the lists of a "GeomStaticMesh"), offered as two voxels:
// the mesh and an even sample of its triangles as the preview. The scene-file reader
// fills it frame by frame; the renderer stand-in fills it from a renderer's mesh plugins.
// Either way subdivideMeshToFile writes it as a .klmesh file.

#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "scenelang/transform.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/ref_array.h"

namespace KUtils {

struct StaticMapChannel {
  int32_t number = 0;
  RefArray<Vector> vertices;
  RefArray<int32_t> faces; // three per triangle
};

struct StaticMeshData {
  Box box{0};
  // With applyTransform the normals are turned by the transform's matrix when the mesh
  // voxel is made (the vertices are the filler's to move).
  Transform transform{Matrix::identity(), 0, 0, 0};
  int32_t applyTransform = 0;
  RefArray<Vector> vertices;
  RefArray<Vector> normals;
  RefArray<int32_t> faces;
  RefArray<int32_t> faceNormals;
  RefArray<int32_t> materialIDs;
  std::vector<StaticMapChannel> mapChannels;
  RefArray<CharString> mapChannelNames;
  RefArray<Vector> velocities;
  // The preview names every material ID the triangles use ("mtl1" for 0, ...), so that a
  // merge with other inputs gives them IDs of their own; otherwise it names no shader.
  int32_t nameMaterials = 0;
  std::vector<Vector> previewVertices;
  std::vector<int32_t> previewFaces;
  int32_t previewLimit = 10000;
};

// Normals follow the inverse transpose of a matrix, so that a rotated or scaled mesh keeps
// its shading (the matrix itself when it is singular).
Matrix normalMatrix(const Matrix &m);
Vector normalised(const Vector &v);

class StaticMeshSource : public MeshInterface {
public:
  // The data is the caller's (a member of a derived reader, filled before the voxels are
  // asked for) and must outlive the source.
  explicit StaticMeshSource(StaticMeshData &data) : data_(data) {}
  ~StaticMeshSource() override;

  // Every face, normal-face and map-face index must point into its list, or a consumer of
  // the file reads outside it: code -6 naming the first one that does not, "Frame <time>:".
  ErrorChain checkIndices(const char *context, double time) const;
  // Frees both voxels and the preview arrays (after a frame was written).
  void freeVoxels();

  int getNumVoxels() override { return 2; }
  Box getVoxelBBox(int) override { return data_.box; }
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

private:
  MeshVoxel *buildPreview(MeshVoxel *voxel);
  MeshVoxel *buildMesh(MeshVoxel *voxel);

  StaticMeshData &data_;
  MeshVoxel voxels_[2];
};

} // namespace KUtils
