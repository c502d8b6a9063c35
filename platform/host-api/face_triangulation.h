#pragma once
// Triangulation of a planar polygon with holes: the holes are bridged into the outline and the
// resulting single ring is cut into triangles by ear clipping.

#include <cstddef>
#include <vector>

namespace host_standin {

struct Point2 {
  double x = 0, y = 0;
};

// `outer` runs counter-clockwise; holes run either way (they are turned clockwise here). Vertex
// indices count the outline first and then each hole in order. Writes three indices per
// triangle, counter-clockwise; false when the polygon cannot be cut (degenerate or
// self-intersecting input).
bool triangulatePolygon(const std::vector<Point2> &outer, const std::vector<std::vector<Point2>> &holes,
                        std::vector<size_t> &triangles);

} // namespace host_standin
