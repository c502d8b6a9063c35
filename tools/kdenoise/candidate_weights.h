#pragma once

// The weights of a run of neighbouring pixels' candidates at one common
// offset, each lane (pixel) on its own, as the candidate test takes them one by
// one: every value is the same double the per-candidate code gives, because each
// lane does the same operations in the same order (no reassociation, no fused
// multiply-add). Working on whole runs without branches keeps the processor
// from guessing which candidates pass, which it cannot.

// What the pixels of the run bring, lane k being pixel k of the run.
struct PixelLanes {
  const double *reach;        // how far the pixel looks; below 0 when it is left alone
  const double *fireflyLimit; // a candidate brighter than 1 and this is passed over
  const double *sc;           // the pixel's noise floor
  const double *normalPatchScale, *featureScale, *mix;
  const double *position[3], *normal[3];
  const double *feature[3][3]; // [filter][component]: the pixel's features, zeros where the candidate has none
};

// What the candidates bring, lane k being the candidate of pixel k. Absent
// channels are filled as the candidate test reads them: positions and normals
// (0, 0, 1), a filter sum of 1; a filter feature that either frame lacks is
// zeros here and on the pixels' side.
struct CandidateLanes {
  const double *colour[3];
  const double *filterSum; // the sum of the filter's three components
  const double *noise;     // the noise level; read but not used without one
  const double *position[3], *normal[3];
  const double *feature[3][3];
};

// The patch sums of each lane: e the colour error, T the weight of the taps
// inside, N the normal sum (zeros without normals in both frames).
struct LaneSums {
  const double *e, *T, *N;
};

// For lanes 0 .. count-1: pass[k] has every bit set (-1) when the candidate
// counts (its colour error is not above 1.5, it lies within the pixel's reach,
// it is no firefly and its filter is not black), else it is 0. Where it counts, its weight is
// factor[k] * exp(exponent[k]). reachNeeded is the offset's larger coordinate;
// with withNoise the candidate's noise level times strength can raise the
// pixel's noise floor.
void candidateWeights(const PixelLanes &pixels, const CandidateLanes &candidates, const LaneSums &sums, double strength,
                      bool withNoise, double reachNeeded, int count, double *factor, double *exponent, long long *pass);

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

// Adds each candidate whose pass[k] is set (as candidateWeights sets it), of
// weight weight[k] and colour colour[][k], to its pixel's sums, in the order
// and form of the candidate loop: dx = ox / radius, dy = oy / radius (with
// radius null, every pixel's radius is commonRadius), then
// sw += w, sx += w dx, ..., sxx += (w dx) dx, ..., sc += w c, sxc += (w dx) c.
// The other lanes keep their sums as they were, bit for bit. Without
// withTime the sums over dt (st, sxt, syt, stt, stc) are left as they are: a
// single frame does not use them.
void accumulateCandidates(const long long *pass, const double *weight, const double *const colour[3],
                          const double *radius, double commonRadius, double ox, double oy, double dt, bool withTime,
                          int count, double *const sums[kLaneSums]);
