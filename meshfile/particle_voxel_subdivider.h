#pragma once

// Cuts one particle voxel into pieces of at most a given number of particles.

#include <cstdint>
#include <vector>

#include "meshfile/voxel_splitter.h"

namespace KUtils {

class ParticleVoxelSubdivider : public VoxelSplitter {
public:
  explicit ParticleVoxelSubdivider(ProgressCallback *progress);
  ~ParticleVoxelSubdivider() override;

  // A voxel without positions and widths for every particle gives no piece.
  void subdivideVoxel(MeshVoxel *voxel, int limit);
  void freeOrder();

  uint32_t getVoxelFlags(int) override { return VOXEL_PARTICLES; }
  MeshVoxel *getVoxel(int i, uint64_t *memory) override;

private:
  void split(int n);
  const Vector &position(int p) const { return static_cast<const Vector *>(positionChannel->data)[p]; }
  Box pieceBox(int first, int last) const override;

  MeshChannel *positionChannel = nullptr;
  MeshChannel *widthChannel = nullptr;
  MeshChannel *velocityChannel = nullptr;
  float widthScale = 1.0f;
};

} // namespace KUtils
