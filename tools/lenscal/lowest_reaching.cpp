#include "tools/lenscal/lowest_reaching.h"

#include <algorithm>

#include <immintrin.h>

using KUtils::DVector2;

namespace {

// The lowest y of the positions in [-1, right) x [-1, bottom), bottom when
// none is (NaN is in none): a minimum, the same whichever order it is taken in.
double lowestReachingPlain(const DVector2 *t, int n, double right, double bottom) {
  double top = bottom;
  for (int i = 0; i < n; ++i) {
    const bool reaches = t[i].x >= -1.0 && t[i].y >= -1.0 && t[i].x < right && t[i].y < bottom;
    top = reaches && t[i].y < top ? t[i].y : top;
  }
  return top;
}

// The lowest of a wider build's lanes and of the positions it left over.
double lowestWithLanes(const double *lanes, int count, const DVector2 *rest, int n, double right, double bottom) {
  double lowest = lowestReachingPlain(rest, n, right, bottom);
  for (int i = 0; i < count; ++i) lowest = std::min(lowest, lanes[i]);
  return lowest;
}

// Eight positions at a time.
__attribute__((target("avx512f"))) double lowestReachingAvx512(const DVector2 *t, int n, double right, double bottom) {
  const __m512i xs = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), ys = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const __m512d low = _mm512_set1_pd(-1.0), limitX = _mm512_set1_pd(right), limitY = _mm512_set1_pd(bottom);
  __m512d top = limitY;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const double *const p = &t[i].x;
    const __m512d a = _mm512_loadu_pd(p), b = _mm512_loadu_pd(p + 8);
    const __m512d x = _mm512_permutex2var_pd(a, xs, b), y = _mm512_permutex2var_pd(a, ys, b);
    const __mmask8 reaches = _mm512_cmp_pd_mask(x, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(y, low, _CMP_GE_OQ) &
                             _mm512_cmp_pd_mask(x, limitX, _CMP_LT_OQ) & _mm512_cmp_pd_mask(y, top, _CMP_LT_OQ);
    top = _mm512_mask_mov_pd(top, reaches, y);
  }
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, top);
  return lowestWithLanes(lanes, 8, t + i, n - i, right, bottom);
}

// Four positions at a time.
__attribute__((target("avx2"))) double lowestReachingAvx2(const DVector2 *t, int n, double right, double bottom) {
  const __m256d low = _mm256_set1_pd(-1.0), limitX = _mm256_set1_pd(right);
  __m256d top = _mm256_set1_pd(bottom);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const double *const p = &t[i].x;
    const __m256d a = _mm256_loadu_pd(p), b = _mm256_loadu_pd(p + 4); // x0 y0 x1 y1, x2 y2 x3 y3
    const __m256d x = _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8);
    const __m256d y = _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8);
    const __m256d reaches =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(x, low, _CMP_GE_OQ), _mm256_cmp_pd(y, low, _CMP_GE_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(x, limitX, _CMP_LT_OQ), _mm256_cmp_pd(y, top, _CMP_LT_OQ)));
    top = _mm256_blendv_pd(top, y, reaches);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, top);
  return lowestWithLanes(lanes, 4, t + i, n - i, right, bottom);
}

} // namespace

double lowestReaching(KUtils::CpuLevel level, const DVector2 *t, int n, double right, double bottom) {
  switch (level) {
  case KUtils::CpuLevel::kAvx512: return lowestReachingAvx512(t, n, right, bottom);
  case KUtils::CpuLevel::kAvx2: return lowestReachingAvx2(t, n, right, bottom);
  default: return lowestReachingPlain(t, n, right, bottom);
  }
}
