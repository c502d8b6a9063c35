#pragma once

// Bilinear resampling both ways: reading a source at a position between its
// pixels (the four pixels around it, weighted by nearness), and spreading a
// source pixel over the four destination pixels around its corrected
// position. Shared by the whole-image distorter and the batch's row-by-row
// correction, so both give the same bytes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "utils/dvector2.h"

namespace bilinear_resampling {

// The source at (x, y) into out; transparent black outside the source.
// Source: inside(x, y) and fetch(x, y, float[4]).
template <class Source> void sample(const Source &source, double x, double y, float out[4]) {
  const double fxf = std::floor(x), fyf = std::floor(y);
  const long long ix = static_cast<long long>(std::max(-1e15, std::min(1e15, fxf)));
  const long long iy = static_cast<long long>(std::max(-1e15, std::min(1e15, fyf)));
  const float fx = static_cast<float>(x - fxf), fy = static_cast<float>(y - fyf);
  const long long xs[4] = {ix, ix + 1, ix, ix + 1}, ys[4] = {iy, iy, iy + 1, iy + 1};
  float p[4][4];
  for (int k = 0; k < 4; ++k) {
    if (source.inside(xs[k], ys[k]))
      source.fetch(static_cast<int>(xs[k]), static_cast<int>(ys[k]), p[k]);
    else
      std::memset(p[k], 0, sizeof p[k]);
  }
  const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
  for (int c = 0; c < 4; ++c) out[c] = w00 * p[0][c] + w10 * p[1][c] + w01 * p[2][c] + w11 * p[3][c];
}

// Where a source pixel spreads to: the destination pixel (ix, iy), its right,
// lower and lower-right neighbours, and their weights in that order.
struct Spread {
  int ix, iy;
  float ws[4];
};

// The spread of a source pixel whose corrected position is t; false when no
// pixel of a w x h destination is near it.
inline bool spreadAt(const KUtils::DVector2 &t, int w, int h, Spread &s) {
  const double fxf = std::floor(t.x), fyf = std::floor(t.y);
  if (!(fxf > -2.0 && fyf > -2.0 && fxf < w + 1.0 && fyf < h + 1.0)) return false;
  s.ix = static_cast<int>(fxf);
  s.iy = static_cast<int>(fyf);
  const float fx = static_cast<float>(t.x - fxf), fy = static_cast<float>(t.y - fyf);
  s.ws[0] = (1 - fx) * (1 - fy);
  s.ws[1] = fx * (1 - fy);
  s.ws[2] = (1 - fx) * fy;
  s.ws[3] = fx * fy;
  return true;
}

// Adds the colour c, weighted, to the pixels of a spread that lie inside the
// w x h destination, and the weights to their weight sums. r0 and r1 are the
// destination rows iy and iy + 1 (four floats a pixel), w0 and w1 their rows
// of weight sums; a row with no pixel inside is never touched (it may be null).
inline void addSpread(const float c[4], const Spread &s, int w, int h, float *r0, float *r1, float *w0, float *w1) {
  const int ix = s.ix, iy = s.iy;
  const float *ws = s.ws;
  if (ix >= 0 && iy >= 0 && ix + 1 < w && iy + 1 < h) {
    // All four inside, as for nearly every pixel: no test per target.
    float *d0 = r0 + 4 * static_cast<size_t>(ix), *d1 = r1 + 4 * static_cast<size_t>(ix);
    for (int ch = 0; ch < 4; ++ch) {
      d0[ch] += c[ch] * ws[0];
      d0[4 + ch] += c[ch] * ws[1];
      d1[ch] += c[ch] * ws[2];
      d1[4 + ch] += c[ch] * ws[3];
    }
    w0[ix] += ws[0];
    w0[ix + 1] += ws[1];
    w1[ix] += ws[2];
    w1[ix + 1] += ws[3];
    return;
  }
  for (int k = 0; k < 4; ++k) {
    const int px = ix + (k & 1), py = iy + (k >> 1);
    if (!(px >= 0 && py >= 0 && px < w && py < h)) continue;
    float *d = (k >> 1 ? r1 : r0) + 4 * static_cast<size_t>(px);
    for (int ch = 0; ch < 4; ++ch) d[ch] += c[ch] * ws[k];
    (k >> 1 ? w1 : w0)[px] += ws[k];
  }
}

} // namespace bilinear_resampling
