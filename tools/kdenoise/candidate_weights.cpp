#include "tools/kdenoise/candidate_weights.h"

#include <cstring>

#include "tools/kdenoise/cpu_clones.h"

namespace {

// W lanes of doubles and the masks their comparisons give (all ones where
// true). Every operation on them is the scalar one lane by lane, with the same
// rounding; W = 1 serves the lanes left over.
template <int W> struct Lanes {
  typedef double D __attribute__((vector_size(8 * W)));
  typedef long long M __attribute__((vector_size(8 * W)));
};

template <class V> [[gnu::always_inline]] inline V load(const double *p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V> [[gnu::always_inline]] inline void store(const V &v, void *p) { std::memcpy(p, &v, sizeof v); }

// std::max and std::min: the same choice, also for NaNs and signed zeros.
template <class V> [[gnu::always_inline]] inline V maxOf(V a, V b) { return a < b ? b : a; }
template <class V> [[gnu::always_inline]] inline V minOf(V a, V b) { return b < a ? b : a; }

template <class V> [[gnu::always_inline]] inline V squareRoot(V v) {
  for (unsigned i = 0; i < sizeof v / sizeof(double); ++i) v[i] = __builtin_sqrt(v[i]);
  return v;
}

// Whether no lane of a mask is set.
template <class M> [[gnu::always_inline]] inline bool none(M m) {
  long long any = 0;
  for (unsigned i = 0; i < sizeof m / sizeof any; ++i) any |= m[i];
  return any == 0;
}

// Adds term to the sum at p in the lanes where on is set; the others keep
// their sums as they were.
template <class V, class M> [[gnu::always_inline]] inline void addWhere(M on, double *p, V term) {
  const V sum = load<V>(p);
  store(on ? sum + term : sum, p);
}

template <class V, class M> [[gnu::always_inline]] inline V absolute(V v) { return (V)((M)v & 0x7fffffffffffffffLL); }

// The squared distance between a candidate's filter feature (a) and a
// pixel's (b).
template <class V>
[[gnu::always_inline]] inline V featureDistance(const double *const a[3], const double *const b[3], int k) {
  const V d0 = load<V>(a[0] + k) - load<V>(b[0] + k), d1 = load<V>(a[1] + k) - load<V>(b[1] + k),
          d2 = load<V>(a[2] + k) - load<V>(b[2] + k);
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// Lanes k .. k+W-1. Every expression is the candidate test's own, term by
// term in its order, only taken on every lane and selected afterwards instead
// of branched on: a value computed and then not selected changes nothing.
template <int W>
[[gnu::always_inline]] inline void weightLanes(const PixelLanes &px, const CandidateLanes &cd, const LaneSums &sums,
                                               double strength, double reachNeeded, bool withNoise, int k,
                                               double *factor, double *exponent, long long *pass) {
  typedef typename Lanes<W>::D V;
  typedef typename Lanes<W>::M M;
  const V zero = {}, one = zero + 1.0;
  const V c0 = load<V>(cd.colour[0] + k), c1 = load<V>(cd.colour[1] + k), c2 = load<V>(cd.colour[2] + k);
  const V brightest = maxOf(c0, maxOf(c1, c2));
  const M firefly = (brightest > 1.0) & (brightest > load<V>(px.fireflyLimit + k));
  const V e = load<V>(sums.e + k);
  const M counts = ~(e > 1.5) & ~(reachNeeded > load<V>(px.reach + k)) & ~firefly & ~(load<V>(cd.filterSum + k) < 1e-6);
  store(counts, pass + k);
  if (none(counts)) { // most groups of lanes, where the colours differ
    store(zero, factor + k);
    store(zero, exponent + k);
    return;
  }

  const V t = load<V>(sums.T + k), nsum = load<V>(sums.N + k), sc = load<V>(px.sc + k);
  // maxOf(sc, strength * noise) with a noise level, else sc.
  const V raised = strength * load<V>(cd.noise + k);
  const M noiseOn = M{} - static_cast<long long>(withNoise);
  const V s = (noiseOn & (sc < raised)) ? raised : sc;
  V E = (t > 0.0 ? nsum / (3.0 * t) : nsum) * load<V>(px.normalPatchScale + k) + e;

  const V pp0 = load<V>(px.position[0] + k), pp1 = load<V>(px.position[1] + k), pp2 = load<V>(px.position[2] + k);
  const V pn0 = load<V>(px.normal[0] + k), pn1 = load<V>(px.normal[1] + k), pn2 = load<V>(px.normal[2] + k);
  const V n0 = load<V>(cd.normal[0] + k), n1 = load<V>(cd.normal[1] + k), n2 = load<V>(cd.normal[2] + k);
  const V d0 = load<V>(cd.position[0] + k) - pp0, d1 = load<V>(cd.position[1] + k) - pp1,
          d2 = load<V>(cd.position[2] + k) - pp2;
  const V L = squareRoot(d0 * d0 + d1 * d1 + d2 * d2);
  const M apart = L > 1e-6;
  const V qc = apart ? 1.0 - absolute<V, M>(d0 * pn0 + d1 * pn1 + d2 * pn2) / L : one;
  const V q = apart ? 1.0 - absolute<V, M>(d0 * n0 + d1 * n1 + d2 * n2) / L : one;
  const V nn = (n0 * n0 + n1 * n1 + n2 * n2) * (pn0 * pn0 + pn1 * pn1 + pn2 * pn2);
  const V cosine = (n0 * pn0 + n1 * pn1 + n2 * pn2) / squareRoot(nn);
  const V h = nn > 1e-6 ? minOf(one, maxOf(zero + 0.001, (cosine - 0.99) / 0.01)) : one;

  // A filter that either frame lacks comes as zeros on both sides: its
  // distance +0 leaves the maximum as it was, whatever it was.
  V F = zero;
  for (int i = 0; i < 3; ++i) F = maxOf(F, featureDistance<V>(cd.feature[i], px.feature[i], k));
  E += F * load<V>(px.featureScale + k) / s;

  const V mix = load<V>(px.mix + k);
  store(minOf(one, maxOf(zero, maxOf(q, qc) * h)) * mix + (1.0 - mix), factor + k);
  store(-E, exponent + k);
}

KELO_CPU_CLONES void weights(const PixelLanes &px, const CandidateLanes &cd, const LaneSums &sums, double strength,
                             double reachNeeded, bool withNoise, int count, double *factor, double *exponent,
                             long long *pass) {
  int k = 0;
  for (; k + 4 <= count; k += 4)
    weightLanes<4>(px, cd, sums, strength, reachNeeded, withNoise, k, factor, exponent, pass);
  for (; k < count; ++k) weightLanes<1>(px, cd, sums, strength, reachNeeded, withNoise, k, factor, exponent, pass);
}

template <int W>
[[gnu::always_inline]] inline void accumulateLanes(const long long *pass, const double *weight,
                                                   const double *const colour[3], const double *radius,
                                                   double commonRadius, double ox, double oy, double dt, bool withTime,
                                                   int k, double *const sums[kLaneSums]) {
  typedef typename Lanes<W>::D V;
  typedef typename Lanes<W>::M M;
  M on;
  std::memcpy(&on, pass + k, sizeof on);
  if (none(on)) return;
  const V zero = {}, wt = load<V>(weight + k);
  // One radius for all: the same quotients, taken once.
  V dx = zero + ox / commonRadius, dy = zero + oy / commonRadius;
  if (radius) {
    const V r = load<V>(radius + k);
    dx = ox / r;
    dy = oy / r;
  }
  addWhere<V, M>(on, sums[kSw] + k, wt);
  addWhere<V, M>(on, sums[kSx] + k, wt * dx);
  addWhere<V, M>(on, sums[kSy] + k, wt * dy);
  addWhere<V, M>(on, sums[kSxx] + k, wt * dx * dx);
  addWhere<V, M>(on, sums[kSxy] + k, wt * dx * dy);
  addWhere<V, M>(on, sums[kSyy] + k, wt * dy * dy);
  if (withTime) {
    addWhere<V, M>(on, sums[kSt] + k, wt * dt);
    addWhere<V, M>(on, sums[kSxt] + k, wt * dx * dt);
    addWhere<V, M>(on, sums[kSyt] + k, wt * dy * dt);
    addWhere<V, M>(on, sums[kStt] + k, wt * dt * dt);
  }
  for (int ch = 0; ch < 3; ++ch) {
    const V c = load<V>(colour[ch] + k);
    const V low = load<V>(sums[kLow + ch] + k), high = load<V>(sums[kHigh + ch] + k);
    store(on ? minOf(low, c) : low, sums[kLow + ch] + k);
    store(on ? maxOf(high, c) : high, sums[kHigh + ch] + k);
    addWhere<V, M>(on, sums[kSc + ch] + k, wt * c);
    addWhere<V, M>(on, sums[kSxc + ch] + k, wt * dx * c);
    addWhere<V, M>(on, sums[kSyc + ch] + k, wt * dy * c);
    if (withTime) addWhere<V, M>(on, sums[kStc + ch] + k, wt * dt * c);
  }
}

KELO_CPU_CLONES void accumulate(const long long *pass, const double *weight, const double *const colour[3],
                                const double *radius, double commonRadius, double ox, double oy, double dt,
                                bool withTime, int count, double *const sums[kLaneSums]) {
  int k = 0;
  for (; k + 4 <= count; k += 4)
    accumulateLanes<4>(pass, weight, colour, radius, commonRadius, ox, oy, dt, withTime, k, sums);
  for (; k < count; ++k) accumulateLanes<1>(pass, weight, colour, radius, commonRadius, ox, oy, dt, withTime, k, sums);
}

} // namespace

void candidateWeights(const PixelLanes &pixels, const CandidateLanes &candidates, const LaneSums &sums, double strength,
                      bool withNoise, double reachNeeded, int count, double *factor, double *exponent,
                      long long *pass) {
  weights(pixels, candidates, sums, strength, reachNeeded, withNoise, count, factor, exponent, pass);
}

void accumulateCandidates(const long long *pass, const double *weight, const double *const colour[3],
                          const double *radius, double commonRadius, double ox, double oy, double dt, bool withTime,
                          int count, double *const sums[kLaneSums]) {
  accumulate(pass, weight, colour, radius, commonRadius, ox, oy, dt, withTime, count, sums);
}
