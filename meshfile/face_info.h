#pragma once

// The 12-byte element of the face-info channel: one record per triangle. Polygons are
// stored as runs of triangles whose inner edges are hidden through the visibility bits,
// so that a consumer can rebuild the polygons from them.

#include <cstdint>

namespace KUtils {

enum FaceEdgeBits : int32_t {
  EDGE_01 = 1, // the edge from corner 0 to corner 1 is visible
  EDGE_12 = 2,
  EDGE_20 = 4,
  EDGE_ALL = 7,
};

struct FaceInfo {
  int32_t smoothingGroup = 0;
  int32_t edgeVisibility = EDGE_ALL;
  int32_t materialId = 0;
};

static_assert(sizeof(FaceInfo) == 12, "FaceInfo is a file record");

// Even selection of at most `limit` items out of `total`: item i is taken when
// floor(i * limit / total) changes at i. In 64 bits, so no product overflows.
inline bool isEvenlySelected(int64_t i, int64_t limit, int64_t total) {
  if (total <= 0 || limit <= 0) return false;
  return (i * limit) / total != ((i + 1) * limit) / total;
}

} // namespace KUtils
