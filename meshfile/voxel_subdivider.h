#pragma once

// Cuts one mesh voxel into pieces of at most a given number of triangles. The split
// only reorders a permutation of the face indices; a piece's own voxel, with its faces
// renumbered to the vertices they use, is built when it is asked for.

#include <cstdint>
#include <vector>

#include "meshfile/voxel_splitter.h"

namespace KUtils {

class VoxelSubdivider : public VoxelSplitter {
public:
  explicit VoxelSubdivider(ProgressCallback *progress);
  ~VoxelSubdivider() override;

  // Splits the voxel (which must stay loaded and unchanged until the last piece was
  // built). A voxel without vertices and faces, or whose faces name vertices it does not
  // have, gives no piece.
  void subdivideVoxel(MeshVoxel *voxel, int limit);
  void freeOrder();

  uint32_t getVoxelFlags(int) override { return VOXEL_MESH; }
  MeshVoxel *getVoxel(int i, uint64_t *memory) override;

private:
  bool isConsistent() const;
  void split(int n);
  float key(int face, int axis) const;
  Box pieceBox(int first, int last) const override;

  MeshChannel *vertexChannel = nullptr;
  MeshChannel *faceChannel = nullptr;
  MeshChannel *velocityChannel = nullptr;
  // Reused between pieces: every entry is -1 between two pieces.
  std::vector<int32_t> newIndex;
};

} // namespace KUtils
