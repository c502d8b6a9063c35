#pragma once

// Cuts one hair voxel into pieces of at most a given number of segments. Strands stay
// whole: a piece is a run of strands of the split order, with their vertices copied
// strand after strand when the piece is built.

#include <cstdint>
#include <vector>

#include "meshfile/mesh_interface.h"
#include "meshfile/voxel_piece.h"
#include "utils/progress_callback.h"
#include "utils/table.h"

namespace KUtils {

class HairVoxelSubdivider : public MeshInterface {
public:
  explicit HairVoxelSubdivider(ProgressCallback *progress);
  ~HairVoxelSubdivider() override;

  // A voxel without hair vertices and strands, or whose strand counts do not add up to
  // its hair vertices, gives no piece.
  void subdivideVoxel(MeshVoxel *voxel, int limit);
  void freeOrder();

  int getNumVoxels() override { return pieces.count(); }
  Box getVoxelBBox(int i) override { return pieces[i].box; }
  uint32_t getVoxelFlags(int) override { return VOXEL_HAIR; }
  MeshVoxel *getVoxel(int i, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

private:
  void split(int first, int last, int depth);
  float key(int strand, int axis) const;
  Box pieceBox(int first, int last) const;
  void addPiece(int first, int last);
  int strandCount(int s) const { return static_cast<const int32_t *>(strandChannel->data)[s]; }

  Table<VoxelPiece, 100> pieces{100};
  MeshChannel *vertexChannel = nullptr;
  MeshChannel *strandChannel = nullptr;
  MeshChannel *widthChannel = nullptr;
  MeshChannel *velocityChannel = nullptr;
  ProgressCallback *progress = nullptr;
  int hasMotion = 0;
  Transform transform0, transform1;
  float widthScale = 1.0f;
  MeshVoxel *source = nullptr;
  std::vector<int32_t> order;
  std::vector<int64_t> firstVertex;
  int placed = 0;
  int limit = 1;
};

}  // namespace KUtils
