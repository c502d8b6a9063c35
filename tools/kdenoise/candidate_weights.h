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

// For lanes 0 .. count-1: pass[k] = 1 when the candidate counts (its colour
// error is not above 1.5, it lies within the pixel's reach, it is no firefly and
// its filter is not black), else 0. Where it counts, its weight is
// factor[k] * exp(exponent[k]). reachNeeded is the offset's larger coordinate;
// with withNoise the candidate's noise level times strength can raise the
// pixel's noise floor.
void candidateWeights(const PixelLanes &pixels, const CandidateLanes &candidates, const LaneSums &sums, double strength,
                      bool withNoise, double reachNeeded, int count, double *factor, double *exponent, long long *pass);
