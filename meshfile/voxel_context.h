#pragma once

// What a renderer that loads proxy meshes gives the voxels: the context that turns a
// voxel's channels into render geometry, and the geometry it hands back. The mesh code
// only passes these along; it never owns the context and never looks inside rays.

#include <cstdint>

namespace KUtils {

class ThreadManager;

// The acceleration structure of a geometry.
class VoxelAccel {
public:
  virtual ~VoxelAccel() = default;
  virtual void build(int reserved, ThreadManager *threads, int flags, int levels) = 0;
  virtual int64_t getMemUsage() = 0;
  virtual void free() = 0;
};

class VoxelGeometry {
public:
  virtual ~VoxelGeometry() = default;
  virtual void setFaceData(int faceCount, const int *faceInfo) = 0;
  virtual VoxelAccel *getAccel() = 0;
  virtual int intersectRay(void *ray) = 0;
  virtual void intersectRays(void *packet, void *hits, const void *activeMask) = 0;
};

// Records handed to the context for a triangle mesh.
struct StaticMeshRecord {
  const float *vertices;
  const int *faces;
};
struct MovingMeshRecord {
  const float *vertices;
  const float *velocities;
  const int *faces;
  const int *faces2;
  int32_t one;
};

enum VoxelGeometryKind { GEOMETRY_MESH = 1, GEOMETRY_HAIR = 2, GEOMETRY_PARTICLES = 3 };

class VoxelContext {
public:
  virtual ~VoxelContext() = default;
  virtual VoxelGeometry *buildStatic(const void *record, int kind) = 0;
  virtual VoxelGeometry *buildMoving(const void *record, float t0, float t1, int kind) = 0;
};

} // namespace KUtils
