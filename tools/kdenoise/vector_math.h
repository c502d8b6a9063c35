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

// v where the mask is clear and +0 where it is set (its lanes all bits set or
// none): one instruction that reads v from memory where the processor has it
// (~m & v alone takes the mask's complement first, and GCC keeps that).
template <class V, class M> [[gnu::always_inline]] inline V clearedWhere(M m, V v) {
#if defined(__AVX__)
  if constexpr (sizeof(V) == 32) return (V)_mm256_andnot_pd((__m256d)m, (__m256d)v);
#endif
  return (V)(~m & (M)v);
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

// Whether every lane of a mask is set, for masks whose lanes have all bits
// set or none.
template <class M> [[gnu::always_inline]] inline bool all(M m) {
#if defined(__AVX512F__)
  if constexpr (sizeof(M) == 64) return _mm512_test_epi64_mask((__m512i)m, (__m512i)m) == 0xff;
#endif
#if defined(__AVX__)
  if constexpr (sizeof(M) == 32) return _mm256_testc_si256((__m256i)m, _mm256_set1_epi64x(-1));
#endif
#if defined(__SSE4_1__)
  if constexpr (sizeof(M) == 16) return _mm_testc_si128((__m128i)m, _mm_set1_epi64x(-1));
#endif
  long long bits = -1;
  for (unsigned i = 0; i < sizeof m / sizeof bits; ++i) bits &= m[i];
  return bits == -1;
}

// The constants of expOf and inverseSqrt, one vector each. With sixteen
// registers a kernel cannot keep them all in registers, and GCC then builds
// each one again with a broadcast of its own wherever it is used: an
// instruction more for most of the arithmetic. A kernel that takes them from
// hiddenMathTerms reads them from memory instead, as operands of the
// arithmetic itself (AVX-512's operands broadcast a literal at no cost, so
// its kernels take the literals).
template <class V> struct MathTerms {
  typedef decltype(V{} < V{}) M;
  V expLow, expHigh, shifter, log2e, ln2High, ln2Low;
  V taylor[13]; // 1 / n!
  M exponentBias;
  V half, threeHalves, infinity;
  M guess;
};

template <class V> [[gnu::always_inline]] inline MathTerms<V> mathTerms() {
  typedef typename MathTerms<V>::M M;
  const V zero = {};
  const M none = {};
  MathTerms<V> t;
  t.expLow = zero - 708.0;
  t.expHigh = zero + 700.0;
  // Rounding to the nearest integer by adding 1.5 * 2^52: the integer lands in the low bits.
  t.shifter = zero + 6755399441055744.0;
  t.log2e = zero + 1.4426950408889634;
  // ln 2 in two parts, the first with enough trailing zero bits that k times it is exact.
  t.ln2High = zero + 0.6931471803691238;
  t.ln2Low = zero + 1.9082149292705877e-10;
  const double taylor[13] = {
      1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,      1.0 / 720,
      1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600};
  for (int i = 0; i < 13; ++i) t.taylor[i] = zero + taylor[i];
  // The bits of the shifter, less the exponent's bias: what is left of the
  // shifted argument is k + 1023.
  t.exponentBias = (M)t.shifter - 1023;
  t.half = zero + 0.5;
  t.threeHalves = zero + 1.5;
  t.infinity = zero + __builtin_inf();
  t.guess = none + 0x5fe6eb50c7b537a9LL;
  return t;
}

// The terms in memory whose contents the compiler no longer knows, for a
// kernel with sixteen registers (see MathTerms).
template <class V> [[gnu::always_inline]] inline void hideMathTerms(MathTerms<V> &t) { asm("" : "+m"(t)); }

// exp(x) for x up to 0 (and a little above); below -708 it is 0. The
// argument is split as x = k ln 2 + r with |r| <= ln 2 / 2, exp(r) is its
// Taylor polynomial of degree 12 (relative error below 2e-16), and 2^k goes
// into the exponent bits.
//
// expsOf takes G vectors at once, each step on all of them before the next.
// The polynomial is one long chain of dependent multiplications and additions;
// with four lanes a register the processor's window holds too few of one
// vector's steps to fill the time each waits for the one before, and G
// independent chains side by side fill it. The operations on each vector are
// the same as on its own, in the same order: each lane gets the same double
// whatever G is.
template <int G, class V>
[[gnu::always_inline]] inline void expsOf(const V (&x)[G], V (&out)[G], const MathTerms<V> &t) {
  typedef decltype(x[0] < x[0]) M;
  const V zero = {};
  const V *c = t.taylor;
  V xg[G], shifted[G], r[G], r2[G], r4[G], p03[G], p47[G], p8b[G];
  for (int g = 0; g < G; ++g) {
    xg[g] = minOf(x[g], t.expHigh);
    shifted[g] = xg[g] * t.log2e + t.shifter;
  }
  for (int g = 0; g < G; ++g) {
    const V k = shifted[g] - t.shifter;
    r[g] = (xg[g] - k * t.ln2High) - k * t.ln2Low;
  }
  // Estrin's scheme: pairs, then quadruples, for more at once in flight.
  for (int g = 0; g < G; ++g) {
    r2[g] = r[g] * r[g];
    const V p01 = c[0] + r[g], p23 = c[2] + r[g] * c[3];
    p03[g] = p01 + r2[g] * p23;
  }
  for (int g = 0; g < G; ++g) {
    const V p45 = c[4] + r[g] * c[5], p67 = c[6] + r[g] * c[7];
    p47[g] = p45 + r2[g] * p67;
  }
  for (int g = 0; g < G; ++g) {
    const V p89 = c[8] + r[g] * c[9], pab = c[10] + r[g] * c[11];
    p8b[g] = p89 + r2[g] * pab;
    r4[g] = r2[g] * r2[g];
  }
  for (int g = 0; g < G; ++g) {
    const V p07 = p03[g] + r4[g] * p47[g], p8c = p8b[g] + r4[g] * c[12];
    const V p = p07 + (r4[g] * r4[g]) * p8c;
    const M exponent = ((M)shifted[g] - t.exponentBias) << 52;
    // Lanes below -708 are set to 0; what they computed on the way does not
    // matter.
    out[g] = x[g] < t.expLow ? zero : p * (V)exponent;
  }
}

template <class V> [[gnu::always_inline]] inline V expOf(V x, const MathTerms<V> &t) {
  const V in[1] = {x};
  V out[1];
  expsOf<1>(in, out, t);
  return out[0];
}

template <class V> [[gnu::always_inline]] inline V expOf(V x) { return expOf(x, mathTerms<V>()); }

// 1 / sqrt(x) for normal x > 0, to a relative 2e-16, and 0 for x infinite:
// a first guess from the bits of x (within 4 %), refined by four Newton
// steps, each of which about squares the relative error. G vectors at once,
// as expsOf, and for the same reason (the four steps are one chain).
template <int G, class V>
[[gnu::always_inline]] inline void inverseSqrtsOf(const V (&x)[G], V (&out)[G], const MathTerms<V> &t) {
  typedef decltype(x[0] < x[0]) M;
  // The bits of an x > 0 have their sign bit clear, so shifting them as
  // unsigned gives the same as a signed shift (which AVX2 lacks for 64 bits).
  typedef unsigned long long U __attribute__((vector_size(sizeof(M))));
  V y[G], half[G];
  for (int g = 0; g < G; ++g) {
    const M bits = (M)((U)x[g] >> 1);
    y[g] = (V)(t.guess - bits);
    half[g] = x[g] * t.half;
  }
  for (int i = 0; i < 4; ++i)
    for (int g = 0; g < G; ++g) y[g] = y[g] * (t.threeHalves - half[g] * y[g] * y[g]);
  const V zero = {};
  for (int g = 0; g < G; ++g) out[g] = x[g] < t.infinity ? y[g] : zero;
}

template <class V> [[gnu::always_inline]] inline V inverseSqrt(V x, const MathTerms<V> &t) {
  const V in[1] = {x};
  V out[1];
  inverseSqrtsOf<1>(in, out, t);
  return out[0];
}

template <class V> [[gnu::always_inline]] inline V inverseSqrt(V x) { return inverseSqrt(x, mathTerms<V>()); }

} // namespace
} // namespace kdenoise
