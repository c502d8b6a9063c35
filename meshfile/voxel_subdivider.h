#pragma once

// Cuts one mesh voxel into pieces of at most a given number of triangles. The split
// only reorders a permutation of the face indices; a piece's own voxel, with its faces
// renumbered to the vertices they use, is built when it is asked for.

#include <cstdint>
#include <vector>

#include "meshfile/mesh_interface.h"
#include "meshfile/voxel_piece.h"
#include "utils/progress_callback.h"
#include "utils/table.h"

namespace KUtils {

class VoxelSubdivider : public MeshInterface {
public:
  explicit VoxelSubdivider(ProgressCallback *progress);
  ~VoxelSubdivider() override;

  // Splits the voxel (which must stay loaded and unchanged until the last piece was
  // built). A voxel without vertices and faces, or whose faces name vertices it does not
  // have, gives no piece.
  void subdivideVoxel(MeshVoxel *voxel, int limit);
  void freeOrder();

  int getNumVoxels() override { return pieces.count(); }
  Box getVoxelBBox(int i) override { return pieces[i].box; }
  uint32_t getVoxelFlags(int) override { return VOXEL_MESH; }
  MeshVoxel *getVoxel(int i, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

private:
  bool isConsistent() const;
  void split(int first, int last, int depth);
  float key(int face, int axis) const;
  Box pieceBox(int first, int last) const;
  void addPiece(int first, int last);

  Table<VoxelPiece, 100> pieces{100};
  MeshChannel *vertexChannel = nullptr;
  MeshChannel *faceChannel = nullptr;
  MeshChannel *velocityChannel = nullptr;
  ProgressCallback *progress = nullptr;
  int hasMotion = 0;
  Transform transform0, transform1;
  MeshVoxel *source = nullptr;
  std::vector<int32_t> order;
  int placed = 0;
  int limit = 1;
  // Reused between pieces: every entry is -1 between two pieces.
  std::vector<int32_t> newIndex;
};

}  // namespace KUtils
