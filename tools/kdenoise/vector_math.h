#pragma once

// Doubles side by side, as the denoiser's kernels take the pixels of a run:
// GCC's vector types of W lanes, each build of a kernel (see denoise_kernels.h)
// taking the width of its processor's registers. Every function here is
// inlined into the kernel that calls it, so the wide types never cross a call.
//
// The exponential and the inverse square root are computed with plain
// multiplications and additions (no fused multiply-add, no table, no
// instruction that only some processors have), so every build gives the same
// doubles.
//
// Only the kernels' own files include this, each built for one processor
// level: everything has internal linkage, so no copy built for a wider
// processor is shared with another file.

#include <cstring>

#include <immintrin.h>

namespace kdenoise {
namespace {

template <int W> struct Vectors {
  typedef double Doubles __attribute__((vector_size(8 * W)));
  typedef long long Mask __attribute__((vector_size(8 * W)));
};

template <class V> [[gnu::always_inline]] inline V load(const double *p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V> [[gnu::always_inline]] inline void store(const V &v, double *p) { std::memcpy(p, &v, sizeof v); }

// std::max and std::min lane by lane: the same choice, also for NaNs and signed zeros.
// The processor's own maximum and minimum make the same choice with the
// operands swapped (the second one is taken unless the first is larger, or
// smaller), in one instruction where the selection takes a comparison and a
// blend. (The 512-bit forms are the masked ones with every lane chosen: GCC 12
// warns about the unmasked ones' undefined source.)
template <class V> [[gnu::always_inline]] inline V maxOf(V a, V b) {
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64) return (V)_mm512_mask_max_pd((__m512d)b, (__mmask8)-1, (__m512d)b, (__m512d)a);
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) return (V)_mm256_max_pd((__m256d)b, (__m256d)a);
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16) return (V)_mm_max_pd((__m128d)b, (__m128d)a);
#endif
  return a < b ? b : a;
}
template <class V> [[gnu::always_inline]] inline V minOf(V a, V b) {
#if defined(__AVX512F__)
  if constexpr (sizeof(V) == 64) return (V)_mm512_mask_min_pd((__m512d)b, (__mmask8)-1, (__m512d)b, (__m512d)a);
#endif
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) return (V)_mm256_min_pd((__m256d)b, (__m256d)a);
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(V) == 16) return (V)_mm_min_pd((__m128d)b, (__m128d)a);
#endif
  return b < a ? b : a;
}

template <class V> [[gnu::always_inline]] inline V absolute(V v) {
  typedef decltype(v < v) M;
  return (V)((M)v & 0x7fffffffffffffffLL);
}

// Whether any lane of a mask is set: one test of the whole register where
// the processor has one (the loop over the lanes takes each lane out to a
// general register first).
template <class M> [[gnu::always_inline]] inline bool any(M m) {
#if defined(__AVX512F__)
  if constexpr (sizeof(M) == 64) return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) != 0;
#endif
#if defined(__AVX__)
  if constexpr (sizeof(M) == 32) return !_mm256_testz_si256((__m256i)m, (__m256i)m);
#endif
#if defined(__SSE4_1__)
  if constexpr (sizeof(M) == 16) return !_mm_testz_si128((__m128i)m, (__m128i)m);
#endif
  long long bits = 0;
  for (unsigned i = 0; i < sizeof m / sizeof bits; ++i) bits |= m[i];
  return bits != 0;
}

// exp(x) for x up to 0 (and a little above); below -708 it is 0. The
// argument is split as x = k ln 2 + r with |r| <= ln 2 / 2, exp(r) is its
// Taylor polynomial of degree 12 (relative error below 2e-16), and 2^k goes
// into the exponent bits.
template <class V> [[gnu::always_inline]] inline V expOf(V x) {
  typedef decltype(x < x) M;
  const V zero = {};
  // Lanes below -708 are set to 0 at the end; what they compute on the way
  // does not matter.
  const M under = x < -708.0;
  x = minOf(x, zero + 700.0);
  // Rounding to the nearest integer by adding 1.5 * 2^52: the integer lands in the low bits.
  const V shifter = zero + 6755399441055744.0;
  const V shifted = x * 1.4426950408889634 + shifter;
  const V k = shifted - shifter;
  // ln 2 in two parts, the first with enough trailing zero bits that k times it is exact.
  const V r = (x - k * 0.6931471803691238) - k * 1.9082149292705877e-10;
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  // Estrin's scheme: pairs, then quadruples, for more at once in flight.
  const V p01 = 1.0 + r, p23 = 1.0 / 2 + r * (1.0 / 6), p45 = 1.0 / 24 + r * (1.0 / 120),
          p67 = 1.0 / 720 + r * (1.0 / 5040), p89 = 1.0 / 40320 + r * (1.0 / 362880),
          pab = 1.0 / 3628800 + r * (1.0 / 39916800), pc = zero + 1.0 / 479001600;
  const V p03 = p01 + r2 * p23, p47 = p45 + r2 * p67, p8b = p89 + r2 * pab;
  const V p07 = p03 + r4 * p47, p8c = p8b + r4 * pc;
  const V p = p07 + r8 * p8c;
  const M exponent = ((M)shifted - (M)shifter + 1023) << 52;
  const V result = p * (V)exponent;
  return under ? zero : result;
}

// 1 / sqrt(x) for normal x > 0, to a relative 2e-16, and 0 for x infinite:
// a first guess from the bits of x (within 4 %), refined by four Newton
// steps, each of which about squares the relative error.
template <class V> [[gnu::always_inline]] inline V inverseSqrt(V x) {
  typedef decltype(x < x) M;
  const M bits = (M)x;
  V y = (V)(0x5fe6eb50c7b537a9LL - (bits >> 1));
  const V half = x * 0.5;
  for (int i = 0; i < 4; ++i) y = y * (1.5 - half * y * y);
  const V zero = {};
  return x < zero + __builtin_inf() ? y : zero;
}

} // namespace
} // namespace kdenoise
