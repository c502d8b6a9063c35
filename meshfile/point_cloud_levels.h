#pragma once

// Point-cloud levels of a mesh voxel: a pyramid of oriented disks that stand in for the
// triangles at coarser and coarser resolutions, so that a consumer far away loads one
// level's disks instead of the mesh. The disks come from an octree over the triangles:
// every cell that a triangle touches yields one disk (the triangle part with the largest
// area in the cell gives its normal and position, half the cell diagonal its radius).

#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/smoothed_normals.h"
#include "scenelang/vector.h"

namespace KUtils {

class MeshVoxel;

// One input triangle: its vertex indices and its position in the face list.
struct TriDataInd {
  int32_t v[3];
  int32_t face;
};

// A disk; level channels store the first 32 bytes.
struct PointCloudDisk {
  Vector normal;
  Vector position;
  float radius;
  int32_t face;
  int32_t level;
};

// The element of channel 10: per level the smallest disk area and the root cube.
struct PointCloudLevel {
  float smallestArea;
  Box cube;
};
static_assert(sizeof(PointCloudLevel) == 28, "PointCloudLevel is a file record");

class PCProcessor {
public:
  virtual ~PCProcessor() = default;
  void getTriangles(std::vector<const TriDataInd *> &out) const;

  std::vector<TriDataInd> triangles;
  Box bounds{0};
  int32_t count = 0;
};

class PCTriProcessor : public PCProcessor {
public:
  // Faces naming a vertex outside the list are left out.
  void init(const IndexTriple *faces, int faceCount, const Vector *vertices, int vertexCount);

  const Vector *vertices = nullptr;
  int vertexCount = 0;
};

class DiskExtractOctree {
public:
  static constexpr int kMaxLevels = 8;

  // 1 when the root cell yields a disk, 0 when no triangle touches it.
  int build(float pointSize, const PCTriProcessor *processor);
  void clear();

  int getNumLevels() const { return levels; }
  int getLevelSize(int level) const {
    return level >= 0 && level < int(levelCounts.size()) ? levelCounts[size_t(level)] : 0;
  }
  const Box &getRootCube() const { return root; }
  // The disks in creation order.
  const std::vector<PointCloudDisk> &getDisks() const { return disks; }

private:
  void extract(const Box &cell, int level, const std::vector<const TriDataInd *> &candidates);

  const PCTriProcessor *processor = nullptr;
  int levels = -1;
  std::vector<int32_t> levelCounts;
  Box root{0};
  std::vector<PointCloudDisk> disks;
};

// Clips a triangle against a box; the clipped polygon's corners in 3D (empty when the
// triangle does not touch the box, fewer than 3 corners counting as not touching).
void clipTriangleToBox(const Vector &v0, const Vector &v1, const Vector &v2, const Box &box,
                       std::vector<Vector> &corners);

} // namespace KUtils
