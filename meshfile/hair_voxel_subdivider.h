#pragma once

// Cuts one hair voxel into pieces of at most a given number of segments. Strands stay
// whole: a piece is a run of strands of the split order, with their vertices copied
// strand after strand when the piece is built.

#include <cstdint>
#include <vector>

#include "meshfile/voxel_splitter.h"

namespace KUtils {

class HairVoxelSubdivider : public VoxelSplitter {
public:
  explicit HairVoxelSubdivider(ProgressCallback *progress);
  ~HairVoxelSubdivider() override;

  // A voxel without hair vertices and strands, or whose strand counts do not add up to
  // its hair vertices, gives no piece.
  void subdivideVoxel(MeshVoxel *voxel, int limit);
  void freeOrder();

  uint32_t getVoxelFlags(int) override { return VOXEL_HAIR; }
  MeshVoxel *getVoxel(int i, uint64_t *memory) override;

private:
  void split(int n);
  float key(int strand, int axis) const;
  Box pieceBox(int first, int last) const override;
  int strandCount(int s) const { return static_cast<const int32_t *>(strandChannel->data)[s]; }

  MeshChannel *vertexChannel = nullptr;
  MeshChannel *strandChannel = nullptr;
  MeshChannel *widthChannel = nullptr;
  MeshChannel *velocityChannel = nullptr;
  float widthScale = 1.0f;
  std::vector<int64_t> firstVertex;
};

} // namespace KUtils
