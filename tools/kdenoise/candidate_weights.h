#pragma once

// The candidate test and the weights of the candidates that pass it, for the
// pixels of one row of a run, over one row of candidate offsets (oy fixed, ox
// from one end of the window to the other), added to each pixel's sums.
//
// Lane k is pixel k of the run. Each pixel's candidate at offset ox is lane
// k + ox of the candidate row's planes, so the planes hold the run's columns
// and the window's reach on either side. All arrays are read in groups of
// kLanes lanes: the pixel arrays hold `lanes` entries rounded up to that,
// the planes as many again beyond the last candidate column.

namespace KUtils {
enum class CpuLevel;
}

namespace kdenoise {

using KUtils::CpuLevel;

// How many lanes the kernels take at once.
constexpr int kLanes = 8;

// The pixels' side of the test, lane by lane.
struct PixelLanes {
  const double *reach;          // how far the pixel looks; below 0 when it is left alone
  const double *fireflyLimit;   // a candidate brighter than 1 and this is passed over
  const double *sc, *inverseSc; // the pixel's noise floor, and 1 / it
  const double *colourScale, *normalPatchScale, *featureScale, *mix;
  const double *inverseRadius; // 1 / the pixel's radius, which offsets are measured in
  const double *position[3], *normal[3];
  const double *unitNormal[3]; // the normal scaled to length 1 (0 when it has none)
  const double *normalLength2; // the normal's squared length
  const double *feature[3][3]; // [filter][component]: only the filters both frames have
};

// The candidates' side: absent channels come as the test reads them (positions
// and normals (0, 0, 1), a filter sum of 1).
struct CandidateLanes {
  const double *colour[3];
  const double *brightest;    // the largest colour component
  const double *filterSum;    // the sum of the filter's components
  const double *noise;        // strength times the noise level (read only with a noise level)
  const double *inverseNoise; // 1 / it
  const double *position[3], *normal[3], *unitNormal[3], *normalLength2;
  const double *feature[3][3];
};

// One offset of the row: the patch distances of colour (D) and normals (N)
// of every lane, and 1 / (3 T) of the tap weights T inside both images (or 1
// where no tap is inside). N may be null: no normals in one of the frames.
struct OffsetSums {
  const double *D, *N, *inverseTaps;
};

// The sums a pixel keeps over the candidates that count, each a lane array:
// the weight, its moments in dx, dy and dt, the weighted colours and their
// moments, and the colours' lowest and highest components.
enum LaneSum {
  kSw,
  kSx,
  kSy,
  kSxx,
  kSxy,
  kSyy,
  kSt,
  kSxt,
  kSyt,
  kStt,
  kSc = kStt + 1,   // three, one per component
  kSxc = kSc + 3,   // three
  kSyc = kSxc + 3,  // three
  kStc = kSyc + 3,  // three
  kLow = kStc + 3,  // three
  kHigh = kLow + 3, // three
  kLaneSums = kHigh + 3
};

struct CandidateRow {
  PixelLanes pixels;
  CandidateLanes candidates;
  const OffsetSums *offsets; // offsets[ox - oxFirst]
  int oxFirst, oxLast, oy;
  // The lanes' image columns are firstColumn + k; a candidate column must
  // lie in 0 .. lastCandidateColumn. Lanes from `lanes` on are not pixels.
  int firstColumn, lastCandidateColumn, lanes;
  int features;   // how many filters the feature arrays hold (0 to 3)
  bool withNoise; // the candidates have a noise level
  double strength;
  // Time: the frame's distance dt, and whether the sums over it are kept.
  double dt;
  bool withTime;
};

// Adds the candidates of the row that pass the test to sums[kSw ..][lane]:
// each of weight w = factor exp(-E), at dx = ox / radius, dy = oy / radius,
// as sw += w, sx += w dx, ..., sxx += w dx dx, ..., sc += w c, sxc += w dx c,
// and the lowest and highest components of the colours. A candidate counts
// when its colour error is not above 1.5, it lies within the pixel's reach,
// it is no firefly and its filter is not black.
void addCandidateRow(const CandidateRow &row, double *const sums[kLaneSums]);

// The same with the build for a processor level (see utils/cpu_level.h), which the
// processor must have: the builds give the same doubles, which the tests check.
void addCandidateRow(CpuLevel level, const CandidateRow &row, double *const sums[kLaneSums]);

} // namespace kdenoise
