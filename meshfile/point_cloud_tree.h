#pragma once

// A voxel loaded far away as one point-cloud level answers rays from its disks: a sphere
// tree over the level's disk records, and the ray layouts through which the renderer
// asks. A hit also tells where on the disk it lies, in polar coordinates of the disk's
// plane, so that the renderer can look up the level's map records there.

#include <cstdint>

#include "meshfile/sphere_tree.h"

namespace KUtils {

// The sphere tree over the disks of one point-cloud level, with the arrays it reads.
struct PointCloudTree {
  int32_t numDisks = 0;
  SDSphereTree tree;
  ParticleSample system;
  const void *disks = nullptr; // the level's disk records (32 bytes each)
};

// One ray for MeshVoxel::intersectRay in point-cloud mode: the tree's ray, and on a hit
// the disk, the polar coordinates of the hit point on it (angle, distance from the
// centre, side value) and the primitive identifier (disk record address XOR the
// caller's primitive index shifted left by 16).
struct PointCloudRay {
  SphereTreeRay ray;
  int32_t disk;
  float angle;
  float distance;
  float side;
  uint64_t primitiveId;
};

// A packet for MeshVoxel::intersectRays; the active mask is a uint64_t with one bit per
// ray, and the hit record receives the details unless noDetails is set.
struct PointCloudRayPacket {
  int32_t count;
  SphereTreeRay rays[SDSphereTree::kMaxPacket];
};
struct PointCloudHits {
  int32_t noDetails;
  int32_t disk[SDSphereTree::kMaxPacket];
  float angle[SDSphereTree::kMaxPacket];
  float distance[SDSphereTree::kMaxPacket];
  float side[SDSphereTree::kMaxPacket];
};

// Polar coordinates of a point in a disk's plane: the angle around the normal from a
// reference direction, the distance from the centre, and 1 or -1 for which reference
// direction was used (-1 when the normal lies along y).
void diskPolarCoordinates(const Vector &position, const Vector &normal, const double point[3], float &angle,
                          float &distance, float &side);

} // namespace KUtils
