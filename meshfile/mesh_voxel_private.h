#pragma once

// The part of a voxel that its users never see: the lock that guards the geometry users
// count, the voxel context, the records handed to it, and the single block that holds
// every loaded channel.

#include <cstdint>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "utils/locks.h"

namespace KUtils {

struct MeshVoxelPrivate {
  SpinLock lock;
  // Disks per point-cloud level of the last buildPointCloud (the octree itself is not kept).
  std::vector<int32_t> pointCloudLevelSizes;
  VoxelGeometry *geometry = nullptr;
  VoxelContext *context = nullptr;
  StaticMeshRecord staticMesh{nullptr, nullptr};
  MovingMeshRecord movingMesh{nullptr, nullptr, nullptr, nullptr, 1};
  HairStrandsData strands[2];
  HairSample hairSamples[2];
  ParticleSample particleSamples[2];
  void *loadedBlock = nullptr;

  MeshVoxelPrivate() {
    hairSamples[0].strands = &strands[0];
    hairSamples[1].strands = &strands[1];
  }
  MeshVoxelPrivate(const MeshVoxelPrivate &) = delete;
  MeshVoxelPrivate &operator=(const MeshVoxelPrivate &) = delete;

  void deleteGeometry() {
    if (!geometry) return;
    if (VoxelAccel *accel = geometry->getAccel()) accel->free();
    delete geometry;
    geometry = nullptr;
  }
};

} // namespace KUtils
