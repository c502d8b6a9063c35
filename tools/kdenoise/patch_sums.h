#pragma once

// The weighted 5x5 patch distances of the pixels of a block (a few rows of a
// run of neighbouring pixels) against their candidates at one common offset.
//
// A candidate's distance is a weighted sum over the 24 offsets around the
// centre of the squared colour (and normal) differences between the pixel's
// patch and the candidate's. For a fixed candidate offset the difference at
// an image position is the same for every pixel whose patch covers it, so
// each difference is computed once per offset for the whole block, with its
// neighbours' sums one and two positions to the left and right; a patch sum
// then adds up the taps of equal weight and weighs each group once.

#include "tools/kdenoise/candidate_weights.h"

namespace kdenoise {

// A block: kBlockRows rows of kRunLanes pixels. A block's patches read four
// difference rows more than it has, and its candidates reach as many rows above
// and below: sixteen rows make those a quarter of the rows worked, not a half.
constexpr int kBlockRows = 16;
constexpr int kRunLanes = 64;
// The positions a difference row holds: the run's columns and two on either
// side, rounded up to whole groups of lanes.
constexpr int kEntries = kRunLanes + kLanes;

// The weight of the patch offset (i, j), both in -2..2, the centre left out:
// the further from the centre the less it counts.
double patchWeight(int i, int j);
// The sum of the 24 weights: the taps of a patch that lies inside both images.
double patchWeightSum();

// Where one offset's differences come from. Difference row t is image row
// yFirst - 2 + t of frame 0 against the candidate frame's row oy below it;
// entry e of it is image column x0 - 2 + e against column + ox. Each pointer
// is entry 0 of its row, the candidate's at ox = 0: kEntries values are read
// from pixel[..][t] and from candidate[..][t] + ox.
struct PatchInput {
  // [0 colour, 1 normals][component][difference row].
  const double *pixel[2][3][kBlockRows + 4];
  const double *candidate[2][3][kBlockRows + 4];
  // Both image rows of difference row t exist.
  bool rowInside[kBlockRows + 4];
  // The block rows to sum; they read difference rows rFirst .. rLast + 4.
  int rFirst, rLast;
  // Image column x0 - 2, and the widths of frame 0 and of the candidate frame:
  // an entry counts where both its columns lie inside their images.
  int firstColumn, width, candidateWidth;
  bool withNormals;
};

// Row r of each is kRunLanes values from r * kRunLanes on.
struct PatchOutput {
  double *D;    // the colour sums
  double *N;    // the normal sums (with normals)
  double *taps; // 1 / (3 T), T the weight of the taps inside both images (1 where none is)
  // Row r's 1 / (3 T): taps + r * kRunLanes, or wholeTaps where every tap is inside.
  const double **tapRows;
  const double *wholeTaps;
};

// The sums of the block rows rFirst .. rLast at offset ox, for all kRunLanes
// lanes of each.
void offsetPatchSums(const PatchInput &in, int ox, const PatchOutput &out);
// The same with the build for a processor level, as addCandidateRow.
void offsetPatchSums(CpuLevel level, const PatchInput &in, int ox, const PatchOutput &out);
// The sums at offsets ox and ox + 1 into out[0] and out[1], the same doubles
// as two calls of offsetPatchSums in less time.
void offsetPatchSumPair(const PatchInput &in, int ox, const PatchOutput out[2]);
void offsetPatchSumPair(CpuLevel level, const PatchInput &in, int ox, const PatchOutput out[2]);

} // namespace kdenoise
