#include "tools/lenscal/measured_camera_distortion.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <immintrin.h>

#include "utils/cpu_level.h"
#include "utils/debug_output.h"
#include "utils/format_text.h"

namespace KUtils {

namespace {

enum { K0, K1, K2, SQUEEZE, LAMBDA_X, LAMBDA_Y };

// The forward polynomial; inline, so that a row of pixels is mapped without a
// call per pixel.
inline DVector2 forwardPolynomial(double x, double y, const double *k) {
  const double x2 = x * x, y2 = y * y;
  const double r2 = x2 + y2;
  const double q = k[K2] * (r2 * r2);
  // lambda_x weights y^2 in the horizontal term; squeeze scales only the
  // radial terms of the vertical axis, not k0.
  const double fx = ((1.0 + k[LAMBDA_X]) * y2 + x2) * k[K1] + k[K0] + q;
  const double fy = ((x2 + (1.0 + k[LAMBDA_Y]) * y2) * k[K1] + q) * k[SQUEEZE] + k[K0];
  return DVector2(x * fx, y * fy);
}

} // namespace

void MeasuredCameraDistortion::setImageSize(int width, int height) {
  centre = DVector2(0.5 * width, 0.5 * height);
  const double r = std::sqrt(centre.x * centre.x + centre.y * centre.y);
  halfDiagonal = static_cast<float>(r);
  invHalfDiagonal = 1.0f / halfDiagonal;
}

DVector2 MeasuredCameraDistortion::undistortNormalized(const DVector2 &p, const double *k) {
  return forwardPolynomial(p.x, p.y, k);
}

DVector2 MeasuredCameraDistortion::undistortPoint(const DVector2 &p, const double *params) const {
  const double inv = invHalfDiagonal;
  const double r = halfDiagonal;
  const DVector2 n((p.x - centre.x) * inv, (p.y - centre.y) * inv);
  const DVector2 u = undistortNormalized(n, params);
  return DVector2(u.x * r + centre.x, u.y * r + centre.y);
}

namespace {

// The same steps as undistortPoint, pixel for pixel, over a row; the
// parameters are copied first, so that the loop is vectorised (the same
// operations on each lane, no fused multiply-add: the same doubles).
template <class Out>
[[gnu::always_inline]] inline void mapRow(double inv, double r, DVector2 centre, int y, int x0, int count, Out out,
                                          const double *params) {
  double k[6];
  for (int i = 0; i < 6; ++i) k[i] = params[i];
  const double ny = (y - centre.y) * inv;
  for (int i = 0; i < count; ++i) {
    const DVector2 u = forwardPolynomial((static_cast<double>(x0 + i) - centre.x) * inv, ny, k);
    out.set(i, DVector2(u.x * r + centre.x, u.y * r + centre.y));
  }
}

// Where a row's positions go: a row of DVector2 (x y x y), or the x of every
// pixel in one row of doubles and the y in another.
struct PairsOut {
  DVector2 *__restrict pairs;
  PairsOut at(long long i) const { return {pairs + i}; }
  void set(int i, DVector2 v) const { pairs[i] = v; }
};
struct SplitOut {
  double *__restrict xs, *__restrict ys;
  SplitOut at(long long i) const { return {xs + i, ys + i}; }
  void set(int i, DVector2 v) const {
    xs[i] = v.x;
    ys[i] = v.y;
  }
};

// Lanes all holding v.
template <class V> [[gnu::always_inline]] inline void splat(V &lanes, double v) {
  for (size_t l = 0; l < sizeof(V) / sizeof(double); ++l) lanes[l] = v;
}

// The positions of a register of pixels from out.at(i) on: x y x y, as a row
// of DVector2 holds them, or each in its own row.
template <class V> [[gnu::always_inline]] inline void storePositions(V ox, V oy, SplitOut out) {
  std::memcpy(out.xs, &ox, sizeof ox);
  std::memcpy(out.ys, &oy, sizeof oy);
}
template <class V> [[gnu::always_inline]] inline void storePositions(V ox, V oy, PairsOut at) {
  DVector2 *const out = at.pairs;
  V first, second;
  if constexpr (sizeof(V) / sizeof(double) == 4) {
    first = __builtin_shufflevector(ox, oy, 0, 4, 1, 5);
    second = __builtin_shufflevector(ox, oy, 2, 6, 3, 7);
  } else {
    first = __builtin_shufflevector(ox, oy, 0, 8, 1, 9, 2, 10, 3, 11);
    second = __builtin_shufflevector(ox, oy, 4, 12, 5, 13, 6, 14, 7, 15);
  }
  std::memcpy(&out->x, &first, sizeof first);
  std::memcpy(&out->x + sizeof(V) / sizeof(double), &second, sizeof second);
}

// The lanes put in the other order.
template <class V> [[gnu::always_inline]] inline void reverse(V &v) {
  if constexpr (sizeof(V) / sizeof(double) == 4)
    v = __builtin_shufflevector(v, v, 3, 2, 1, 0);
  else
    v = __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// mapRow on the lanes of V (__m256d, __m512d: GCC's vectors, so the operators
// are the lanes' own) a register of pixels at a time, written out by hand:
// left to the compiler, the interleaved x, y stores leave it scalar at one
// width and slow at the other, and the map is a large share of a batch's
// time. The terms of y are the row's; the others are the same operations in
// the same order, each lane as mapRow's pixel. The pixels left over are
// mapRow's.
//
// A pixel and its mirror about the centre's column (centre.x - d and
// centre.x + d) have offsets of opposite sign and otherwise the same terms:
// x is negated exactly, so x * fx * r is too, and the row's y is the same.
// With kMirrored each register of pixels left of the centre also gives its
// mirrors (-(x * fx * r) + centre.x, the very sum their own lanes would make)
// at the cost of a negation, so that half the row's polynomial is evaluated.
template <class V, bool kMirrored, class Out>
[[gnu::always_inline]] inline void mapRowLanes(double inv, double r, DVector2 centre, int y, int x0, int count, Out out,
                                               const double *params, Out mirrorEnd = {}) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  double k[6];
  for (int i = 0; i < 6; ++i) k[i] = params[i];
  const double ny = (y - centre.y) * inv;
  const double y2 = ny * ny;
  V vy2, vny, lambdaX, lambdaY, k0, k1, k2, squeeze, vr, vinv, cx, cy, step, px;
  splat(vy2, y2);
  splat(vny, ny);
  splat(lambdaX, (1.0 + k[LAMBDA_X]) * y2);
  splat(lambdaY, (1.0 + k[LAMBDA_Y]) * y2);
  splat(k0, k[K0]);
  splat(k1, k[K1]);
  splat(k2, k[K2]);
  splat(squeeze, k[SQUEEZE]);
  splat(vr, r);
  splat(vinv, inv);
  splat(cx, centre.x);
  splat(cy, centre.y);
  splat(step, kLanes);
  for (int l = 0; l < kLanes; ++l) px[l] = x0 + static_cast<double>(l); // whole numbers: exact
  int i = 0;
  for (; i + kLanes <= count; i += kLanes, px += step) {
    const V x = (px - cx) * vinv;
    const V x2 = x * x;
    const V r2 = x2 + vy2;
    const V q = k2 * (r2 * r2);
    const V fx = ((lambdaX + x2) * k1 + k0) + q;
    const V fy = (((x2 + lambdaY) * k1 + q) * squeeze) + k0;
    const V sx = (x * fx) * vr;
    const V ox = sx + cx, oy = (vny * fy) * vr + cy;
    storePositions(ox, oy, out.at(i));
    if constexpr (kMirrored) {
      // The mirrors lie the other way round, the last lane's first.
      V mx = -sx + cx, my = oy;
      reverse(mx);
      reverse(my);
      storePositions(mx, my, mirrorEnd.at(-i - kLanes));
    }
  }
  if constexpr (!kMirrored) mapRow(inv, r, centre, y, x0 + i, count - i, out.at(i), params);
}

// mapRowLanes over pixels x0 .. x0 + count - 1, the pixels whose mirrors about
// the centre's column are among them taken a register at a time with those
// mirrors (the centre at a whole or half pixel, as setImageSize puts it).
template <class V, class Out>
[[gnu::always_inline]] inline void mapRowHalves(double inv, double r, DVector2 centre, int y, int x0, int count,
                                                Out out, const double *params) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  const double twice = 2.0 * centre.x; // pixel p's mirror: twice - p
  const long long end = static_cast<long long>(x0) + count;
  if (!(twice >= 0.0 && twice < 1e9 && twice == std::floor(twice))) {
    mapRowLanes<V, false>(inv, r, centre, y, x0, count, out, params);
    return;
  }
  const long long w = static_cast<long long>(twice);
  // Pixels lo .. lo + n - 1, all left of the centre, with their mirrors
  // w - lo - n + 1 .. w - lo, all of them between x0 and end.
  const long long lo = std::max<long long>(x0, w - end + 1), mid = (w + 1) / 2;
  const long long n = lo < mid ? (mid - lo) / kLanes * kLanes : 0;
  if (n == 0) {
    mapRowLanes<V, false>(inv, r, centre, y, x0, count, out, params);
    return;
  }
  const auto plain = [&](long long from, long long to) {
    if (to > from)
      mapRowLanes<V, false>(inv, r, centre, y, static_cast<int>(from), static_cast<int>(to - from), out.at(from - x0),
                            params);
  };
  plain(x0, lo);
  mapRowLanes<V, true>(inv, r, centre, y, static_cast<int>(lo), static_cast<int>(n), out.at(lo - x0), params,
                       out.at(w - lo + 1 - x0));
  plain(lo + n, w - lo - n + 1);
  plain(w - lo + 1, end);
}

template <class Out>
__attribute__((target("avx2"))) void mapRowAvx2(double inv, double r, DVector2 centre, int y, int x0, int count,
                                                Out out, const double *params) {
  mapRowHalves<__m256d>(inv, r, centre, y, x0, count, out, params);
}

template <class Out>
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void
mapRowAvx512(double inv, double r, DVector2 centre, int y, int x0, int count, Out out, const double *params) {
  mapRowHalves<__m512d>(inv, r, centre, y, x0, count, out, params);
}

template <class Out>
void mapRowPlain(double inv, double r, DVector2 centre, int y, int x0, int count, Out out, const double *params) {
  mapRow(inv, r, centre, y, x0, count, out, params);
}

template <class Out>
void mapRowAtLevel(const MeasuredCameraDistortion &m, int y, int x0, int count, Out out, const double *params) {
  const double inv = m.invHalfDiagonal;
  const double r = m.halfDiagonal;
  if (cpuLevel() == CpuLevel::kAvx512)
    mapRowAvx512(inv, r, m.centre, y, x0, count, out, params);
  else if (cpuLevel() == CpuLevel::kAvx2)
    mapRowAvx2(inv, r, m.centre, y, x0, count, out, params);
  else
    mapRowPlain(inv, r, m.centre, y, x0, count, out, params);
}

} // namespace

void MeasuredCameraDistortion::undistortRow(int y, int x0, int count, DVector2 *out, const double *params) const {
  mapRowAtLevel(*this, y, x0, count, PairsOut{out}, params);
}

void MeasuredCameraDistortion::undistortRow(int y, int x0, int count, double *xs, double *ys,
                                            const double *params) const {
  mapRowAtLevel(*this, y, x0, count, SplitOut{xs, ys}, params);
}

namespace {

// The lens's terms as Newton's steps use them.
struct NewtonLens {
  double k0, k1, k2, sq, lx1, ly1;
  explicit NewtonLens(const double *k)
      : k0(k[K0]), k1(k[K1]), k2(k[K2]), sq(k[SQUEEZE]), lx1(1.0 + k[LAMBDA_X]), ly1(1.0 + k[LAMBDA_Y]) {}
};

// One step of Newton's method from (x, y) towards the point whose distorted
// position is (a, b), in units of the half diagonal; a determinant too close
// to 0 is taken as 1e-12.
[[gnu::always_inline]] inline void newtonStep(const NewtonLens &l, double a, double b, double &x, double &y) {
  const double x2 = x * x, y2 = y * y;
  const double r2 = x2 + y2;
  const double q = l.k2 * (r2 * r2);
  const double fx = (l.lx1 * y2 + x2) * l.k1 + l.k0 + q;
  const double fy = ((x2 + l.ly1 * y2) * l.k1 + q) * l.sq + l.k0;
  const double radial = 2.0 * l.k1 + 4.0 * l.k2 * r2;
  const double j11 = fx + radial * x2;
  const double j12 = x * y * (2.0 * l.k1 * l.lx1 + 4.0 * l.k2 * r2);
  const double j21 = x * y * l.sq * radial;
  const double j22 = fy + y2 * l.sq * (2.0 * l.k1 * l.ly1 + 4.0 * l.k2 * r2);
  const double ex = x * fx - a;
  const double ey = y * fy - b;
  const double d = j11 * j22 - j12 * j21;
  const double det = std::fabs(d) < 1e-12 ? 1e-12 : d;
  const double nx = x - (j22 * ex - j12 * ey) / det;
  y = y - (j11 * ey - j21 * ex) / det;
  x = nx;
}

// distortPoint's steps for a run of points side by side, each step over the
// whole run, so that the loops are vectorised (the same operations on each
// lane, no fused multiply-add: the same doubles).
[[gnu::always_inline]] inline void distortRun(double inv, double r, DVector2 centre, const DVector2 *in, int count,
                                              DVector2 *out, const double *k) {
  const NewtonLens lens(k);
  constexpr int kRun = 64;
  double as[kRun], bs[kRun], xs[kRun], ys[kRun];
  for (int first = 0; first < count; first += kRun) {
    const int n = std::min(kRun, count - first);
    for (int i = 0; i < n; ++i) {
      as[i] = (in[first + i].x - centre.x) * inv;
      bs[i] = (in[first + i].y - centre.y) * inv;
      xs[i] = ys[i] = 0.0;
    }
    for (int step = 0; step < MeasuredCameraDistortion::kNewtonSteps; ++step)
      for (int i = 0; i < n; ++i) newtonStep(lens, as[i], bs[i], xs[i], ys[i]);
    for (int i = 0; i < n; ++i) out[first + i] = DVector2(xs[i] * r + centre.x, ys[i] * r + centre.y);
  }
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,prefer-vector-width=512"))) void
distortRunAvx512(double inv, double r, DVector2 centre, const DVector2 *in, int count, DVector2 *out, const double *k) {
  distortRun(inv, r, centre, in, count, out, k);
}

__attribute__((target("avx2"))) void distortRunAvx2(double inv, double r, DVector2 centre, const DVector2 *in,
                                                    int count, DVector2 *out, const double *k) {
  distortRun(inv, r, centre, in, count, out, k);
}

void distortRunPlain(double inv, double r, DVector2 centre, const DVector2 *in, int count, DVector2 *out,
                     const double *k) {
  distortRun(inv, r, centre, in, count, out, k);
}

} // namespace

void MeasuredCameraDistortion::distortPoints(const DVector2 *in, int count, DVector2 *out) const {
  const double inv = invHalfDiagonal;
  const double r = halfDiagonal;
  const ParamArray params = currentParams(); // held here: k points into it
  const double *k = params.v;
  if (cpuLevel() == CpuLevel::kAvx512)
    distortRunAvx512(inv, r, centre, in, count, out, k);
  else if (cpuLevel() == CpuLevel::kAvx2)
    distortRunAvx2(inv, r, centre, in, count, out, k);
  else
    distortRunPlain(inv, r, centre, in, count, out, k);
}

DVector2 MeasuredCameraDistortion::distortPoint(const DVector2 &p, const double *k) const {
  const double inv = invHalfDiagonal;
  const double r = halfDiagonal;
  const double a = (p.x - centre.x) * inv;
  const double b = (p.y - centre.y) * inv;
  const NewtonLens lens(k);
  // Newton from the origin with a fixed number of steps: exact wherever it
  // converges that fast, which covers the image for realistic lenses. Far
  // outside, the last step is returned as it is and callers test it against
  // the image bounds like any other position.
  double x = 0.0, y = 0.0;
  for (int i = 0; i < kNewtonSteps; ++i) newtonStep(lens, a, b, x, y);
  return DVector2(x * r + centre.x, y * r + centre.y);
}

void MeasuredCameraDistortion::getParamArray(double *out) const {
  out[K0] = k0;
  out[K1] = k1;
  out[K2] = k2;
  out[SQUEEZE] = squeeze;
  out[LAMBDA_X] = lambda_x;
  out[LAMBDA_Y] = lambda_y;
}

void MeasuredCameraDistortion::setParamArray(const double *in) {
  k0 = in[K0];
  k1 = in[K1];
  k2 = in[K2];
  squeeze = in[SQUEEZE];
  lambda_x = in[LAMBDA_X];
  lambda_y = in[LAMBDA_Y];
}

void MeasuredCameraDistortion::getParams(CalibrationEntry &e) const {
  e.k0 = k0;
  e.k1 = k1;
  e.k2 = k2;
  e.squeeze = squeeze;
  e.lambda_x = lambda_x;
  e.lambda_y = lambda_y;
}

void MeasuredCameraDistortion::setParams(const CalibrationEntry &e) {
  k0 = e.k0;
  k1 = e.k1;
  k2 = e.k2;
  squeeze = e.squeeze;
  lambda_x = e.lambda_x;
  lambda_y = e.lambda_y;
}

void MeasuredCameraDistortion::selectParamsForFocalLength(float f) {
  const int n = entries.count();
  // Any entry at exactly this length wins, fitted or not: the user may have
  // typed parameters for the one focal length a zoom is used at.
  for (int i = 0; i < n; ++i) {
    if (entries[i].focalLength == f) {
      setParams(entries[i]);
      return;
    }
  }
  int below = -1, above = -1;
  for (int i = 0; i < n; ++i) {
    const CalibrationEntry &e = entries[i];
    if (!(e.flags & CalibrationEntry::kFitted)) continue;
    if (e.focalLength < f && (below < 0 || e.focalLength > entries[below].focalLength)) below = i;
    if (e.focalLength > f && (above < 0 || e.focalLength < entries[above].focalLength)) above = i;
  }
  if (below >= 0 && above >= 0) {
    const CalibrationEntry &lo = entries[below];
    const CalibrationEntry &hi = entries[above];
    const float t = (f - lo.focalLength) / (hi.focalLength - lo.focalLength);
    const double wt = t;
    const double ws = 1.0f - t;
    k0 = lo.k0 * ws + hi.k0 * wt;
    k1 = lo.k1 * ws + hi.k1 * wt;
    k2 = lo.k2 * ws + hi.k2 * wt;
    squeeze = lo.squeeze * ws + hi.squeeze * wt;
    lambda_x = lo.lambda_x * ws + hi.lambda_x * wt;
    lambda_y = lo.lambda_y * ws + hi.lambda_y * wt;
  } else if (below >= 0) {
    setParams(entries[below]);
  } else if (above >= 0) {
    setParams(entries[above]);
  }
}

void MeasuredCameraDistortion::log(const char *format, ...) const {
  if (!verbose) return;
  char buffer[1024];
  va_list args;
  va_start(args, format);
  formatStringV(buffer, sizeof buffer, format, args);
  va_end(args);
  debugOutput(buffer);
  std::fputs(buffer, stdout);
}

} // namespace KUtils
