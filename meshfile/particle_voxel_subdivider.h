#pragma once

// Cuts one particle voxel into pieces of at most a given number of particles.

#include <cstdint>
#include <vector>

#include "meshfile/mesh_interface.h"
#include "meshfile/voxel_piece.h"
#include "utils/progress_callback.h"
#include "utils/table.h"

namespace KUtils {

class ParticleVoxelSubdivider : public MeshInterface {
public:
  explicit ParticleVoxelSubdivider(ProgressCallback *progress);
  ~ParticleVoxelSubdivider() override;

  // A voxel without positions and widths for every particle gives no piece.
  void subdivideVoxel(MeshVoxel *voxel, int limit);
  void freeOrder();

  int getNumVoxels() override { return pieces.count(); }
  Box getVoxelBBox(int i) override { return pieces[i].box; }
  uint32_t getVoxelFlags(int) override { return VOXEL_PARTICLES; }
  MeshVoxel *getVoxel(int i, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

private:
  void split(int first, int last, int depth);
  const Vector &position(int p) const { return static_cast<const Vector *>(positionChannel->data)[p]; }
  Box pieceBox(int first, int last) const;
  void addPiece(int first, int last);

  Table<VoxelPiece, 100> pieces{100};
  MeshChannel *positionChannel = nullptr;
  MeshChannel *widthChannel = nullptr;
  MeshChannel *velocityChannel = nullptr;
  ProgressCallback *progress = nullptr;
  int hasMotion = 0;
  Transform transform0, transform1;
  float widthScale = 1.0f;
  MeshVoxel *source = nullptr;
  std::vector<int32_t> order;
  int placed = 0;
  int limit = 1;
};

}  // namespace KUtils
