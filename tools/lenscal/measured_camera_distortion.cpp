#include "tools/lenscal/measured_camera_distortion.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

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
[[gnu::always_inline]] inline void mapRow(double inv, double r, DVector2 centre, int y, int x0, int count,
                                          DVector2 *__restrict out, const double *params) {
  double k[6];
  for (int i = 0; i < 6; ++i) k[i] = params[i];
  const double ny = (y - centre.y) * inv;
  for (int i = 0; i < count; ++i) {
    const DVector2 u = forwardPolynomial((static_cast<double>(x0 + i) - centre.x) * inv, ny, k);
    out[i] = DVector2(u.x * r + centre.x, u.y * r + centre.y);
  }
}

// Four pixels a step, written out by hand: the compiler leaves mapRow scalar
// at this width (the interleaved x, y stores), and the map is a large share of
// a batch's time. The terms of y are the row's; the others are the same
// operations in the same order, each lane as mapRow's pixel.
__attribute__((target("avx2"))) void mapRowAvx2(double inv, double r, DVector2 centre, int y, int x0, int count,
                                                DVector2 *out, const double *params) {
  double k[6];
  for (int i = 0; i < 6; ++i) k[i] = params[i];
  const double ny = (y - centre.y) * inv;
  const double y2 = ny * ny;
  const __m256d vy2 = _mm256_set1_pd(y2), vny = _mm256_set1_pd(ny);
  const __m256d lambdaX = _mm256_set1_pd((1.0 + k[LAMBDA_X]) * y2), lambdaY = _mm256_set1_pd((1.0 + k[LAMBDA_Y]) * y2);
  const __m256d k0 = _mm256_set1_pd(k[K0]), k1 = _mm256_set1_pd(k[K1]), k2 = _mm256_set1_pd(k[K2]);
  const __m256d squeeze = _mm256_set1_pd(k[SQUEEZE]), vr = _mm256_set1_pd(r), vinv = _mm256_set1_pd(inv);
  const __m256d cx = _mm256_set1_pd(centre.x), cy = _mm256_set1_pd(centre.y), four = _mm256_set1_pd(4.0);
  __m256d px = _mm256_setr_pd(x0, x0 + 1.0, x0 + 2.0, x0 + 3.0); // whole numbers: exact
  int i = 0;
  for (; i + 4 <= count; i += 4, px = _mm256_add_pd(px, four)) {
    const __m256d x = _mm256_mul_pd(_mm256_sub_pd(px, cx), vinv);
    const __m256d x2 = _mm256_mul_pd(x, x);
    const __m256d r2 = _mm256_add_pd(x2, vy2);
    const __m256d q = _mm256_mul_pd(k2, _mm256_mul_pd(r2, r2));
    const __m256d fx = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(lambdaX, x2), k1), k0), q);
    const __m256d fy =
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(x2, lambdaY), k1), q), squeeze), k0);
    const __m256d ox = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(x, fx), vr), cx);
    const __m256d oy = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(vny, fy), vr), cy);
    const __m256d even = _mm256_unpacklo_pd(ox, oy), odd = _mm256_unpackhi_pd(ox, oy); // x0 y0 x2 y2, x1 y1 x3 y3
    double *const d = &out[i].x;
    _mm256_storeu_pd(d, _mm256_permute2f128_pd(even, odd, 0x20));
    _mm256_storeu_pd(d + 4, _mm256_permute2f128_pd(even, odd, 0x31));
  }
  mapRow(inv, r, centre, y, x0 + i, count - i, out + i, params);
}

// What mapRowAvx2 does, eight pixels a step: left to the compiler, the
// interleaved stores made this the slowest part of a batch on these processors.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void
mapRowAvx512(double inv, double r, DVector2 centre, int y, int x0, int count, DVector2 *out, const double *params) {
  double k[6];
  for (int i = 0; i < 6; ++i) k[i] = params[i];
  const double ny = (y - centre.y) * inv;
  const double y2 = ny * ny;
  const __m512d vy2 = _mm512_set1_pd(y2), vny = _mm512_set1_pd(ny);
  const __m512d lambdaX = _mm512_set1_pd((1.0 + k[LAMBDA_X]) * y2), lambdaY = _mm512_set1_pd((1.0 + k[LAMBDA_Y]) * y2);
  const __m512d k0 = _mm512_set1_pd(k[K0]), k1 = _mm512_set1_pd(k[K1]), k2 = _mm512_set1_pd(k[K2]);
  const __m512d squeeze = _mm512_set1_pd(k[SQUEEZE]), vr = _mm512_set1_pd(r), vinv = _mm512_set1_pd(inv);
  const __m512d cx = _mm512_set1_pd(centre.x), cy = _mm512_set1_pd(centre.y), eight = _mm512_set1_pd(8.0);
  // x0 y0 x1 y1 x2 y2 x3 y3 from the lanes of x (0..7) and y (8..15), and the same from lane 4 on.
  const __m512i low = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), high = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
  __m512d px = _mm512_setr_pd(x0, x0 + 1.0, x0 + 2.0, x0 + 3.0, x0 + 4.0, x0 + 5.0, x0 + 6.0, x0 + 7.0); // exact
  int i = 0;
  for (; i + 8 <= count; i += 8, px = _mm512_add_pd(px, eight)) {
    const __m512d x = _mm512_mul_pd(_mm512_sub_pd(px, cx), vinv);
    const __m512d x2 = _mm512_mul_pd(x, x);
    const __m512d r2 = _mm512_add_pd(x2, vy2);
    const __m512d q = _mm512_mul_pd(k2, _mm512_mul_pd(r2, r2));
    const __m512d fx = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(lambdaX, x2), k1), k0), q);
    const __m512d fy =
        _mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_add_pd(x2, lambdaY), k1), q), squeeze), k0);
    const __m512d ox = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(x, fx), vr), cx);
    const __m512d oy = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(vny, fy), vr), cy);
    double *const d = &out[i].x;
    _mm512_storeu_pd(d, _mm512_permutex2var_pd(ox, low, oy));
    _mm512_storeu_pd(d + 8, _mm512_permutex2var_pd(ox, high, oy));
  }
  mapRow(inv, r, centre, y, x0 + i, count - i, out + i, params);
}

void mapRowPlain(double inv, double r, DVector2 centre, int y, int x0, int count, DVector2 *out, const double *params) {
  mapRow(inv, r, centre, y, x0, count, out, params);
}

} // namespace

void MeasuredCameraDistortion::undistortRow(int y, int x0, int count, DVector2 *out, const double *params) const {
  const double inv = invHalfDiagonal;
  const double r = halfDiagonal;
  if (cpuLevel() == CpuLevel::kAvx512)
    mapRowAvx512(inv, r, centre, y, x0, count, out, params);
  else if (cpuLevel() == CpuLevel::kAvx2)
    mapRowAvx2(inv, r, centre, y, x0, count, out, params);
  else
    mapRowPlain(inv, r, centre, y, x0, count, out, params);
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
