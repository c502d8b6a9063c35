#pragma once

// How a mesh is subdivided: the converter's subdivision options, handed through the mesh
// files to KUtils::MeshVoxel::subdivide.

#include <cstdint>

namespace KUtils {

struct SubdivisionParams {
  int32_t scheme = 0; // 0 Catmull-Clark, 1 Loop
  int32_t level = 1;
  int32_t mapBordersMode = 1; // 0 none, 1 internal, 2 all
  int32_t preserveGeomBorders = 0;
  int32_t subdivideUVs = 1;
};

} // namespace KUtils
