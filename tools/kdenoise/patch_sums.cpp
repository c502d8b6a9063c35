#include "tools/kdenoise/patch_sums.h"

#include <algorithm>

#include "tools/kdenoise/cpu_clones.h"

namespace {

struct Weights {
  double w[5][5];
  // T of a pixel whose taps all lie inside, summed in the taps' order as
  // colourSums sums it (a weight times 1 is the weight).
  double whole;
  Weights() {
    for (int j = -2; j <= 2; ++j)
      for (int i = -2; i <= 2; ++i) w[j + 2][i + 2] = 1.0 / ((i * i + j * j) * 16.0 + 0.01);
    whole = 0.0;
    for (int j = 0; j < 5; ++j)
      for (int i = 0; i < 5; ++i)
        if (i != 2 || j != 2) whole += w[j][i] * 1.0;
  }
};
const Weights kWeights;

// The taps are written out one by one in their fixed order (rows top to
// bottom, each left to right, the centre left out) so that the loop over the
// pixels is the one the compiler vectorises: every lane is one pixel and keeps
// its own sums in that order. The AVX2 clone uses no fused multiply-add, so it
// gives the same doubles as the plain one.
KELO_CPU_CLONES void colourSums(const PatchRows &rows, int count, double *__restrict colour,
                                double *__restrict weight) {
  double w[5][5]; // a local copy: the stores below cannot alias it
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) w[j][i] = kWeights.w[j][i];
  const double *c0 = rows.colour[0], *c1 = rows.colour[1], *c2 = rows.colour[2], *c3 = rows.colour[3],
               *c4 = rows.colour[4];
  const double *m0 = rows.inside[0], *m1 = rows.inside[1], *m2 = rows.inside[2], *m3 = rows.inside[3],
               *m4 = rows.inside[4];
  for (int k = 0; k < count; ++k) {
    double d = 0.0, t = 0.0;
    d += w[0][0] * c0[k + 0];
    t += w[0][0] * m0[k + 0];
    d += w[0][1] * c0[k + 1];
    t += w[0][1] * m0[k + 1];
    d += w[0][2] * c0[k + 2];
    t += w[0][2] * m0[k + 2];
    d += w[0][3] * c0[k + 3];
    t += w[0][3] * m0[k + 3];
    d += w[0][4] * c0[k + 4];
    t += w[0][4] * m0[k + 4];
    d += w[1][0] * c1[k + 0];
    t += w[1][0] * m1[k + 0];
    d += w[1][1] * c1[k + 1];
    t += w[1][1] * m1[k + 1];
    d += w[1][2] * c1[k + 2];
    t += w[1][2] * m1[k + 2];
    d += w[1][3] * c1[k + 3];
    t += w[1][3] * m1[k + 3];
    d += w[1][4] * c1[k + 4];
    t += w[1][4] * m1[k + 4];
    d += w[2][0] * c2[k + 0];
    t += w[2][0] * m2[k + 0];
    d += w[2][1] * c2[k + 1];
    t += w[2][1] * m2[k + 1];
    d += w[2][3] * c2[k + 3];
    t += w[2][3] * m2[k + 3];
    d += w[2][4] * c2[k + 4];
    t += w[2][4] * m2[k + 4];
    d += w[3][0] * c3[k + 0];
    t += w[3][0] * m3[k + 0];
    d += w[3][1] * c3[k + 1];
    t += w[3][1] * m3[k + 1];
    d += w[3][2] * c3[k + 2];
    t += w[3][2] * m3[k + 2];
    d += w[3][3] * c3[k + 3];
    t += w[3][3] * m3[k + 3];
    d += w[3][4] * c3[k + 4];
    t += w[3][4] * m3[k + 4];
    d += w[4][0] * c4[k + 0];
    t += w[4][0] * m4[k + 0];
    d += w[4][1] * c4[k + 1];
    t += w[4][1] * m4[k + 1];
    d += w[4][2] * c4[k + 2];
    t += w[4][2] * m4[k + 2];
    d += w[4][3] * c4[k + 3];
    t += w[4][3] * m4[k + 3];
    d += w[4][4] * c4[k + 4];
    t += w[4][4] * m4[k + 4];
    colour[k] = d;
    weight[k] = t;
  }
}

// colourSums for runs whose taps all lie inside: the same colour sums, and no
// weight sums, as they are all the same.
KELO_CPU_CLONES void colourSumsInside(const PatchRows &rows, int count, double *__restrict colour) {
  double w[5][5]; // a local copy: the stores below cannot alias it
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) w[j][i] = kWeights.w[j][i];
  const double *c0 = rows.colour[0], *c1 = rows.colour[1], *c2 = rows.colour[2], *c3 = rows.colour[3],
               *c4 = rows.colour[4];
  for (int k = 0; k < count; ++k) {
    double d = 0.0;
    d += w[0][0] * c0[k + 0];
    d += w[0][1] * c0[k + 1];
    d += w[0][2] * c0[k + 2];
    d += w[0][3] * c0[k + 3];
    d += w[0][4] * c0[k + 4];
    d += w[1][0] * c1[k + 0];
    d += w[1][1] * c1[k + 1];
    d += w[1][2] * c1[k + 2];
    d += w[1][3] * c1[k + 3];
    d += w[1][4] * c1[k + 4];
    d += w[2][0] * c2[k + 0];
    d += w[2][1] * c2[k + 1];
    d += w[2][3] * c2[k + 3];
    d += w[2][4] * c2[k + 4];
    d += w[3][0] * c3[k + 0];
    d += w[3][1] * c3[k + 1];
    d += w[3][2] * c3[k + 2];
    d += w[3][3] * c3[k + 3];
    d += w[3][4] * c3[k + 4];
    d += w[4][0] * c4[k + 0];
    d += w[4][1] * c4[k + 1];
    d += w[4][2] * c4[k + 2];
    d += w[4][3] * c4[k + 3];
    d += w[4][4] * c4[k + 4];
    colour[k] = d;
  }
}

KELO_CPU_CLONES void normalSums(const PatchRows &rows, int count, double *__restrict normal) {
  double w[5][5]; // a local copy: the stores below cannot alias it
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) w[j][i] = kWeights.w[j][i];
  const double *n0 = rows.normal[0], *n1 = rows.normal[1], *n2 = rows.normal[2], *n3 = rows.normal[3],
               *n4 = rows.normal[4];
  for (int k = 0; k < count; ++k) {
    double n = 0.0;
    n += w[0][0] * n0[k + 0];
    n += w[0][1] * n0[k + 1];
    n += w[0][2] * n0[k + 2];
    n += w[0][3] * n0[k + 3];
    n += w[0][4] * n0[k + 4];
    n += w[1][0] * n1[k + 0];
    n += w[1][1] * n1[k + 1];
    n += w[1][2] * n1[k + 2];
    n += w[1][3] * n1[k + 3];
    n += w[1][4] * n1[k + 4];
    n += w[2][0] * n2[k + 0];
    n += w[2][1] * n2[k + 1];
    n += w[2][3] * n2[k + 3];
    n += w[2][4] * n2[k + 4];
    n += w[3][0] * n3[k + 0];
    n += w[3][1] * n3[k + 1];
    n += w[3][2] * n3[k + 2];
    n += w[3][3] * n3[k + 3];
    n += w[3][4] * n3[k + 4];
    n += w[4][0] * n4[k + 0];
    n += w[4][1] * n4[k + 1];
    n += w[4][2] * n4[k + 2];
    n += w[4][3] * n4[k + 3];
    n += w[4][4] * n4[k + 4];
    normal[k] = n;
  }
}

KELO_CPU_CLONES void errorsWithNoise(const double *D, const double *T, const double *colourScale, const double *sc,
                                     const float *noise, int stride, double strength, int count, double *__restrict e) {
  for (int k = 0; k < count; ++k) {
    const double s = std::max(sc[k], strength * noise[static_cast<long>(k) * stride]);
    e[k] = (T[k] > 0.0 ? D[k] / (3.0 * T[k]) : D[k]) * colourScale[k] / s;
  }
}

KELO_CPU_CLONES void errorsWithoutNoise(const double *D, const double *T, const double *colourScale, const double *sc,
                                        int count, double *__restrict e) {
  for (int k = 0; k < count; ++k) e[k] = (T[k] > 0.0 ? D[k] / (3.0 * T[k]) : D[k]) * colourScale[k] / sc[k];
}

KELO_CPU_CLONES void distances(const float *a0, const float *a1, const float *a2, const float *b0, const float *b1,
                               const float *b2, int count, double *__restrict out) {
  for (int k = 0; k < count; ++k) {
    const double r = static_cast<double>(a0[k]) - b0[k], g = static_cast<double>(a1[k]) - b1[k],
                 b = static_cast<double>(a2[k]) - b2[k];
    out[k] = r * r + g * g + b * b;
  }
}

} // namespace

void planeDistances(const float *const a[3], const float *const b[3], int count, double *out) {
  distances(a[0], a[1], a[2], b[0], b[1], b[2], count, out);
}

void patchErrors(const double *D, const double *T, const double *colourScale, const double *sc, const float *noise,
                 int stride, double strength, int count, double *e) {
  if (noise)
    errorsWithNoise(D, T, colourScale, sc, noise, stride, strength, count, e);
  else
    errorsWithoutNoise(D, T, colourScale, sc, count, e);
}

double patchWeight(int i, int j) { return kWeights.w[j + 2][i + 2]; }

void patchSums(const PatchRows &rows, int count, bool withNormals, double *colour, double *normal, double *weight) {
  if (rows.allInside) {
    colourSumsInside(rows, count, colour);
    for (int k = 0; k < count; ++k) weight[k] = kWeights.whole;
  } else {
    colourSums(rows, count, colour, weight);
  }
  if (withNormals) normalSums(rows, count, normal);
}
