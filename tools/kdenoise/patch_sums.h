#pragma once

// The weighted 5x5 patch distances of a run of neighbouring pixels against
// their candidates at one common offset.
//
// A candidate's distance is a weighted sum over the 24 offsets around the
// centre of the squared colour (and normal) differences between the pixel's
// patch and the candidate's. For a fixed candidate offset the difference at
// an image position is the same for every pixel whose patch covers it, so the
// caller computes each difference once per offset into rows (`PatchRows`) and
// this sums them per pixel, always in the same tap order, so every sum is the
// same double it would be when taken tap by tap for one pixel alone.

#include <cstdint>

// The weight of the patch offset (i, j), both in -2..2: the further from the
// centre the less it counts.
double patchWeight(int i, int j);

// Five rows of per-position values around the pixels' row (j = -2..2): the
// colour and normal differences, and 1 where the tap lies inside both images
// (0 where it does not, with zero differences there, so that a missing tap
// adds exactly nothing). Entry e of a row belongs to the position of pixel
// e - 2 of the run.
struct PatchRows {
  const double *colour[5];
  const double *normal[5];
  const double *inside[5];
  // Every tap of every pixel lies inside: the inside rows are all 1.
  bool allInside;
};

// For pixels 0 .. count-1 of the run: colour[k] = D, normal[k] = N (only
// when withNormals) and weight[k] = T, the sums of weight x difference and of
// the weights of the taps inside.
void patchSums(const PatchRows &rows, int count, bool withNormals, double *colour, double *normal, double *weight);

// The colour error of each candidate from its sums, as the candidate test
// takes it: e = (T > 0 ? D / (3T) : D) * colourScale / s, where s is the
// pixel's noise floor sc, or strength times the candidate's noise level when
// that is larger (noise null: no level). noise[k] is the candidate's level
// of pixel k; stride is the distance between two of them in floats.
void patchErrors(const double *D, const double *T, const double *colourScale, const double *sc, const float *noise,
                 int stride, double strength, int count, double *e);

// out[k] = the squared distance between pixels k of a and of b, each given as
// three planes of components, summed in double as (r^2 + g^2) + b^2.
void planeDistances(const float *const a[3], const float *const b[3], int count, double *out);
