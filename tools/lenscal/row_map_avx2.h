#pragma once

// The lens model's row map (MeasuredCameraDistortion::undistortRow) four
// pixels at a time in AVX2 registers, for a kernel that uses the positions as
// they are made instead of storing a row of them and loading it back (the
// correction batch's spread). The same operations in the same order as the
// model's own row map, without fused multiply-adds: the same doubles.

#include <immintrin.h>

#include "tools/lenscal/measured_camera_distortion.h"

namespace KUtils {

// The terms all pixels of row y share.
struct RowMapTerms {
  double inv, r, cx, cy, ny, y2, lambdaX, lambdaY, k0, k1, k2, squeeze;
  // params in model order: k0, k1, k2, squeeze, lambda_x, lambda_y.
  RowMapTerms(const MeasuredCameraDistortion &model, int y, const double *params)
      : inv(model.invHalfDiagonal), r(model.halfDiagonal), cx(model.centre.x), cy(model.centre.y),
        ny((y - model.centre.y) * inv), y2(ny * ny), lambdaX((1.0 + params[4]) * y2), lambdaY((1.0 + params[5]) * y2),
        k0(params[0]), k1(params[1]), k2(params[2]), squeeze(params[3]) {}
};

// The corrected positions (ox, oy) of the pixels at columns px of the row.
__attribute__((target("avx2"))) inline void mapFourAvx2(const RowMapTerms &t, __m256d px, __m256d &ox, __m256d &oy) {
  const __m256d x = _mm256_mul_pd(_mm256_sub_pd(px, _mm256_set1_pd(t.cx)), _mm256_set1_pd(t.inv));
  const __m256d x2 = _mm256_mul_pd(x, x);
  const __m256d r2 = _mm256_add_pd(x2, _mm256_set1_pd(t.y2));
  const __m256d q = _mm256_mul_pd(_mm256_set1_pd(t.k2), _mm256_mul_pd(r2, r2));
  const __m256d k0 = _mm256_set1_pd(t.k0), k1 = _mm256_set1_pd(t.k1), vr = _mm256_set1_pd(t.r);
  const __m256d fx =
      _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(t.lambdaX), x2), k1), k0), q);
  const __m256d fy =
      _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(x2, _mm256_set1_pd(t.lambdaY)), k1), q),
                                  _mm256_set1_pd(t.squeeze)),
                    k0);
  ox = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(x, fx), vr), _mm256_set1_pd(t.cx));
  oy = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(t.ny), fy), vr), _mm256_set1_pd(t.cy));
}

// Four positions interleaved, x y x y ..., as a row of DVector2 holds them.
__attribute__((target("avx2"))) inline void storeFourPositionsAvx2(__m256d ox, __m256d oy, double *d) {
  const __m256d even = _mm256_unpacklo_pd(ox, oy), odd = _mm256_unpackhi_pd(ox, oy); // x0 y0 x2 y2, x1 y1 x3 y3
  _mm256_storeu_pd(d, _mm256_permute2f128_pd(even, odd, 0x20));
  _mm256_storeu_pd(d + 4, _mm256_permute2f128_pd(even, odd, 0x31));
}

} // namespace KUtils
