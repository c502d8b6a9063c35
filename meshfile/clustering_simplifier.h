#pragma once

// Preview simplification by vertex clustering on a uniform grid over the mesh's unit box:
// the vertices of one cell become one output vertex and a face survives only when its
// corners lie in three different cells. The cells per axis are searched so that the
// surviving faces land near the target. Each cell's output vertex is one of its own
// vertices, the one nearest to the planes of the cell's faces among up to 27 candidates
// (one per third of the cell along each axis); the cells are worked on in parallel.

#include <cstdint>

#include "meshfile/simplifier_mesh.h"
#include "utils/hash_map.h"

namespace KUtils {

struct ClusterCell {
  Table<int, -1> faces{-1}; // faces with a corner in the cell, each once, in face order
  int32_t id = 0;           // order of first appearance = index of the output vertex
  int32_t spare = -1;
};

using ClusterCellMap = HashMap<int, ClusterCell>;

class ClusteringSimplifier : public Simplifier {
public:
  explicit ClusteringSimplifier(SimplifierMesh *m) : Simplifier(m) {}
  void simplify(int targetFaces) override;

  // Cells per axis for the target (the mesh in unit-box coordinates), 0 when the mesh is
  // to be left as it is.
  int computeGridSize(int targetFaces);
  int cellIndex(const Vector &p) const;

private:
  int64_t wideCellIndex(const Vector &p) const;
  int64_t countSurvivingFaces();

  int32_t gridSize = 0;
  int32_t gridSizeSq = 0;
};

} // namespace KUtils
