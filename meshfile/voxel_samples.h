#pragma once

// The records in which a voxel hands hair and particle geometry to the voxel context:
// positions at a motion sample (moved by the voxel's velocities), widths, texture
// coordinates, and for hair the strand offsets and per-vertex tangents.

#include <cstdint>

#include "scenelang/vector.h"
#include "utils/ref_array.h"
#include "utils/table.h"

namespace KUtils {

struct HairStrandsData {
  double time = 0.0;
  RefArray<int32_t> vertexCounts;
  RefArray<int32_t> firstVertices;
  RefArray<Vector> positions;
  RefArray<float> widths;
  RefArray<Vector> coordinates;
  // For the voxel context's own use.
  RefArray<float> extra[4];
  struct ExtraRecord {
    RefArray<float> a, b, c;
  };
  Table<ExtraRecord> extraRecords;

  // firstVertices[i] = the vertex counts of the strands before strand i.
  void computeOffsets();
};

struct HairSample {
  HairStrandsData *strands = nullptr;
  RefArray<Vector> positions;
  RefArray<Vector> tangents;
  float time = 0.0f;
  int32_t contextValue = 0;
  int32_t contextIndex = -1;

  // Per vertex the strand direction times the vertex's width (at least 1e-6). A strand
  // of one vertex, or a direction too short to normalise, gives the zero tangent.
  void computeTangents();
};

struct ParticleSample {
  double time = 0.0;
  int32_t primitiveKind = 0;
  RefArray<Vector> centres;
  RefArray<float> radii;
  RefArray<Vector> coordinates;
  RefArray<Vector> normals;
};

} // namespace KUtils
