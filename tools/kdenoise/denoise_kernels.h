#pragma once

// The bodies of the denoiser's kernels (addCandidateRow, candidate_weights.h,
// and offsetPatchSums, patch_sums.h) for one width of vectors. Each build of
// them is a file of its own, compiled for its processor level
// (denoise_kernels_avx512.cpp, denoise_kernels_avx2.cpp, and the plain one in
// denoise_kernels.cpp): GCC's vector types are only taken whole, comparisons
// included, where the file's target has registers of their width. Everything
// here has internal linkage, so no inline function compiled for a wider
// processor is ever shared with the rest of the program.

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "tools/kdenoise/candidate_weights.h"
#include "tools/kdenoise/patch_sums.h"
#include "tools/kdenoise/vector_math.h"

namespace kdenoise {
namespace {

// A pixel's sums over one row of offsets, in its lanes: of w, w ox, w ox^2,
// w c and w ox c, and the lowest and highest colour components.
template <class V> struct LaneSums { V w1, wx1, wxx1, c1[3], cx1[3], low[3], high[3]; };

// Where a pixel's sums over one row of offsets go once the row is done: into
// its sums in its own units (dx = ox / radius is the same for every candidate
// of an offset), at dy = oy / radius and the frame's dt.
struct RowEnd {
  double *const *sums;
  const double *inverseRadius;
  int oy;
  double dt;
  bool withTime;
};

// Adds a row's sums of a pixel to its sums.
template <class V> [[gnu::always_inline]] inline void addRowSums(const LaneSums<V> &lane, const RowEnd &end, int k0) {
  double *const *const sums = end.sums;
  const V inverseRadius = load<V>(end.inverseRadius + k0);
  const V dy = static_cast<double>(end.oy) * inverseRadius, wx = lane.wx1 * inverseRadius;
  const auto add = [&](int sum, V term) { store(load<V>(sums[sum] + k0) + term, sums[sum] + k0); };
  // Each sum of its own: the order they go in leaves their bits, and the
  // loops over the components are unrolled with the sums in registers.
  add(kSw, lane.w1);
  add(kSx, wx);
  add(kSy, lane.w1 * dy);
  add(kSxx, lane.wxx1 * inverseRadius * inverseRadius);
  add(kSxy, wx * dy);
  add(kSyy, lane.w1 * dy * dy);
#pragma GCC unroll 3
  for (int c = 0; c < 3; ++c) {
    add(kSc + c, lane.c1[c]);
    add(kSxc + c, lane.cx1[c] * inverseRadius);
    add(kSyc + c, lane.c1[c] * dy);
    store(lane.low[c], sums[kLow + c] + k0);
    store(lane.high[c], sums[kHigh + c] + k0);
  }
  if (end.withTime) {
    add(kSt, lane.w1 * end.dt);
    add(kSxt, wx * end.dt);
    add(kSyt, lane.w1 * dy * end.dt);
    add(kStt, lane.w1 * end.dt * end.dt);
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) add(kStc + c, lane.c1[c] * end.dt);
  }
}

// Adds the weights of offsets[0 .. count - 1] (failures: the lanes that do
// not pass; at: k0 + the offset, where the candidates' lanes start) and their
// candidates' colours to the sums of the row: the first
// chunk of a row takes them up (at +0, the lowest and highest from the
// pixel's sums), the last adds them to the pixel's sums (addRowSums), the
// others keep them in `lane`. A function of its own, so that its loop has
// every register for the sums, where inlined into rowLanes some of them go to
// memory.
//
// A lane that does not pass keeps its sums as they are, without a selection
// each: its weight is +0, so it adds +0 times a colour of +0 (whatever the
// colour was, NaN included), and a sum that starts at +0 never becomes -0, so
// adding +0 or -0 leaves its bits. Its colour is a NaN of all bits set to the
// lowest and highest, which then keep theirs (minOf(a, b) and maxOf(a, b) give
// a when b is a NaN). With sixteen registers the fifteen sums do not all fit
// beside the values of an offset, so the lowest and highest components go in
// a pass of their own: each sum takes the offsets in the same order either way.
template <int W>
[[gnu::noinline]] void sumUp(const double *const colour[3], int k0, int count, const int *offsets, const long *at,
                             const typename Vectors<W>::Doubles *weights, const typename Vectors<W>::Mask *failures,
                             LaneSums<typename Vectors<W>::Doubles> &lane, bool first, bool last, const RowEnd &end) {
  typedef typename Vectors<W>::Doubles V;
  typedef typename Vectors<W>::Mask Mask;
  constexpr bool kBoundsApart = sizeof(V) <= 32;
  LaneSums<V> s;
  if (first) {
    const V zero = {};
    s.w1 = s.wx1 = s.wxx1 = zero;
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
      s.c1[c] = s.cx1[c] = zero;
      s.low[c] = load<V>(end.sums[kLow + c] + k0);
      s.high[c] = load<V>(end.sums[kHigh + c] + k0);
    }
  } else {
    s = lane;
  }
  const auto bounds = [&](int i) __attribute__((always_inline)) {
    for (int c = 0; c < 3; ++c) {
      const V passedOver = (V)(failures[i] | (Mask)load<V>(colour[c] + at[i]));
      s.low[c] = minOf(s.low[c], passedOver);
      s.high[c] = maxOf(s.high[c], passedOver);
    }
  };
  for (int i = 0; i < count; ++i) {
    const int ox = offsets[i];
    const V w = weights[i];
    const Mask fails = failures[i];
    const V wx = w * static_cast<double>(ox);
    s.w1 += w;
    s.wx1 += wx;
    s.wxx1 += wx * static_cast<double>(ox);
    for (int c = 0; c < 3; ++c) {
      const V counted = clearedWhere(fails, load<V>(colour[c] + at[i]));
      s.c1[c] += w * counted;
      s.cx1[c] += wx * counted;
    }
    if constexpr (!kBoundsApart) bounds(i);
  }
  if constexpr (kBoundsApart)
    for (int i = 0; i < count; ++i) bounds(i);
  if (last)
    addRowSums(s, end, k0);
  else
    lane = s;
}

// Lanes k0 .. k0 + kLanes - 1 over the whole row of offsets. The pixel's sums
// over one offset row are kept in registers as sums of w, w ox, w ox^2, w c
// and w ox c, and go into its sums in its own units once the row is done:
// dx = ox / radius is the same for every candidate of an offset.
//
// Every expression is taken on every lane and selected afterwards instead of
// branched on: a value computed and then not selected changes nothing.
template <int W, int kFeatures, bool kNoise>
[[gnu::always_inline]] inline void rowLanes(const CandidateRow &row, MathTerms<typename Vectors<W>::Doubles> &terms,
                                            int k0, double *const sums[kLaneSums]) {
  typedef typename Vectors<W>::Doubles V;
  typedef typename Vectors<W>::Mask Mask;
  const PixelLanes &px = row.pixels;
  const CandidateLanes &cd = row.candidates;
  const V zero = {}, one = zero + 1.0;
  // A candidate is a firefly when it is brighter than 1 and than the limit:
  // brighter than the larger of the two, and never for a limit that is NaN
  // (maxOf(limit, 1) keeps it, and no comparison with it holds).
  const V fireflyAbove = maxOf(load<V>(px.fireflyLimit + k0), one);
  const V sc = load<V>(px.sc + k0), inverseSc = load<V>(px.inverseSc + k0), colourScale = load<V>(px.colourScale + k0),
          normalScale = load<V>(px.normalPatchScale + k0), featureScale = load<V>(px.featureScale + k0),
          mix = load<V>(px.mix + k0), keep = 1.0 - mix;
  V pp[3], pn[3], pu[3], pf[kFeatures > 0 ? kFeatures : 1][3];
  for (int c = 0; c < 3; ++c) {
    pp[c] = load<V>(px.position[c] + k0);
    pn[c] = load<V>(px.normal[c] + k0);
    pu[c] = load<V>(px.unitNormal[c] + k0);
    for (int i = 0; i < kFeatures; ++i) pf[i][c] = load<V>(px.feature[i][c] + k0);
  }
  const V pn2 = load<V>(px.normalLength2 + k0);

  // The offsets each lane can take, first .. last: those that keep the
  // candidate's column in 0 .. lastCandidateColumn and max(|ox|, |oy|) not
  // above the pixel's reach r (none for a lane that is no pixel). A whole
  // number n (below 2^40) is not above r exactly when it is not above
  // `reachable`: any n for a NaN or an r of 2^40 and more, none (-1) for an r
  // below 0, and r's whole part otherwise (0 for -0). Offsets outside every
  // lane's range are not looked at. Every value here is a whole number of
  // less than 2^41, which doubles hold exactly: the lanes are taken side by
  // side, as the offsets they are compared with.
  V first, last;
  int oxBegin = row.oxLast + 1, oxEnd = row.oxFirst - 1;
  // The offsets everyFirst .. everyLast are in every lane's range (none
  // when a lane has none): their test leaves the ranges out.
  int everyFirst = oxEnd + 1, everyLast = oxEnd;
  {
    constexpr double kAll = 0x1p40;
    const V r = load<V>(px.reach + k0);
    // r's whole part for r in 0 .. 2^40: the whole number nearest to it (adding
    // 2^52 leaves no fraction), less one where that lies above r.
    const V nearest = (r + 0x1p52) - 0x1p52;
    const V whole = nearest > r ? nearest - 1.0 : nearest;
    const V reachable = r < kAll ? (r < 0.0 ? zero - 1.0 : whole) : zero + kAll;
    V lane; // the lanes' numbers in the row
    for (int i = 0; i < W; ++i) lane[i] = k0 + i;
    const V column = lane + static_cast<double>(row.firstColumn);
    const Mask open = (lane < static_cast<double>(row.lanes)) & (static_cast<double>(std::abs(row.oy)) <= reachable);
    first = open ? maxOf(zero - column, zero - reachable) : zero + kAll;
    last = open ? minOf(static_cast<double>(row.lastCandidateColumn) - column, reachable) : zero - kAll;
    double lowest = first[0], highest = last[0];
    for (int i = 1; i < W; ++i) {
      lowest = std::min(lowest, first[i]);
      highest = std::max(highest, last[i]);
    }
    // A lane whose range is empty can only widen the offsets looked at,
    // which its mask then rules out.
    if (lowest <= highest) {
      oxBegin = static_cast<int>(std::max(lowest, static_cast<double>(row.oxFirst)));
      oxEnd = static_cast<int>(std::min(highest, static_cast<double>(row.oxLast)));
    }
    double widest = first[0], narrowest = last[0];
    for (int i = 1; i < W; ++i) {
      widest = std::max(widest, first[i]);
      narrowest = std::min(narrowest, last[i]);
    }
    if (widest <= narrowest) {
      everyFirst = static_cast<int>(widest);
      everyLast = static_cast<int>(narrowest);
    }
  }
  // The offsets go in chunks, each in two passes: first the weights of the
  // chunk's offsets that have a lane to test, then their sums. The weight's
  // long chains of one offset do not wait on another's sums, and the weights
  // are taken without the sums' fifteen vectors live (fewer spilled pixel
  // values). The sums take the offsets in the same order.
  constexpr int kChunk = 32;
  V weights[kChunk];
  Mask failures[kChunk]; // the lanes that do not pass, all bits set
  int offsets[kChunk];
  long columns[kChunk]; // k0 + the offset, read without a conversion
  // The weights of the passing offsets offsets[i .. i + P - 1], side by side:
  // each weight is two long chains (the inverse square root, the
  // exponential), and with four lanes a register one offset's chains alone
  // leave the processor waiting on their latency; two offsets' chains
  // interleaved, without a branch between them, keep it busy (on an AVX2
  // processor 1 to 5 % less time a frame than one at a time, the more the
  // busier the machine, for some 8 % more instructions: more of the values go
  // to the stack; three or four at once measured no faster). Each offset's operations are the same as on its
  // own, in the same order, so every weight keeps its bits. The other widths
  // weigh each offset as soon as it passes, as they were measured (for two
  // lanes the separate pass takes 5 % more instructions).
  constexpr int kSideBySide = W == 4 ? 2 : 1;
  const auto weighPassed = [&]<int P>(int i) __attribute__((always_inline)) {
    // The terms in memory again each time (four lanes): otherwise GCC takes
    // them out of the loop into registers that it then spills, copying every
    // term to the stack each time a group of lanes starts its weights.
    if constexpr (W == 4) hideMathTerms(terms);
    // Only three values of each offset wait for the inverse square root (its
    // squared distance, the nearer of the two planes and the turn), so fewer
    // go to the stack than if the dot products waited whole.
    V length2[P], nearer[P], turn[P], E[P];
    for (int j = 0; j < P; ++j) {
      const long at = columns[i + j];
      // How far the candidate lies off the planes of the two normals, and how
      // far the normals turn from one another.
      V d[3], cn[3];
      for (int c = 0; c < 3; ++c) {
        d[c] = load<V>(cd.position[c] + at) - pp[c];
        cn[c] = load<V>(cd.normal[c] + at);
      }
      length2[j] = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      const V offPixel = absolute(d[0] * pn[0] + d[1] * pn[1] + d[2] * pn[2]);
      const V offCandidate = absolute(d[0] * cn[0] + d[1] * cn[1] + d[2] * cn[2]);
      // max(1 - b / L, 1 - a / L) is 1 - min(b, a) / L, NaNs included (b the
      // candidate's, whose value std::max keeps unless the other is larger).
      nearer[j] = minOf(offCandidate, offPixel);
      const V cosine = load<V>(cd.unitNormal[0] + at) * pu[0] + load<V>(cd.unitNormal[1] + at) * pu[1] +
                       load<V>(cd.unitNormal[2] + at) * pu[2];
      turn[j] =
          load<V>(cd.normalLength2 + at) * pn2 > 1e-6 ? minOf(one, maxOf(zero + 0.001, (cosine - 0.99) * 100.0)) : one;
    }
    V root[P], factor[P];
    inverseSqrtsOf<P>(length2, root, terms);
    for (int j = 0; j < P; ++j) {
      const V flat = length2[j] > 1e-12 ? 1.0 - nearer[j] * root[j] : one;
      factor[j] = minOf(one, maxOf(zero, flat * turn[j])) * mix + keep;
    }
    // The test left the exponential's argument in the weight's place.
    for (int j = 0; j < P; ++j) E[j] = weights[i + j];
    V w[P];
    expsOf<P>(E, w, terms);
    for (int j = 0; j < P; ++j) weights[i + j] = (V)(~failures[i + j] & (Mask)(factor[j] * w[j]));
  };
  // The test of offset ox, which keeps it when a lane passes. kEveryLane: ox
  // is in every lane's range.
  int kept = 0;
  const auto test = [&]<bool kEveryLane>(int ox) __attribute__((always_inline)) {
    Mask outside = {};
    if constexpr (!kEveryLane) {
      outside = (first > static_cast<double>(ox)) | (last < static_cast<double>(ox));
      if (all(outside)) return;
    }
    const OffsetSums &offset = row.offsets[ox - row.oxFirst];
    const long at = static_cast<long>(k0) + ox;

    const V brightest = load<V>(cd.brightest + at);
    const Mask firefly = brightest > fireflyAbove;
    // 1 / max(sc, noise): the reciprocal of the one chosen.
    V inverseS = inverseSc;
    if (kNoise) inverseS = sc < load<V>(cd.noise + at) ? load<V>(cd.inverseNoise + at) : inverseSc;
    const V taps = load<V>(offset.inverseTaps + k0);
    const V e = load<V>(offset.D + k0) * taps * (colourScale * inverseS);
    Mask fails = (e > 1.5) | firefly | (load<V>(cd.filterSum + at) < 1e-6);
    if constexpr (!kEveryLane) fails = outside | fails;
    // An offset with no lane that passes would only add weights of +0 to
    // sums that start at +0 (so are never -0) and leave the others as they
    // are: the rest of its test is left out.
    if (all(fails)) return;
    // The exponential's argument, left in the weight's place.
    V F = zero;
    for (int f = 0; f < kFeatures; ++f) {
      const V f0 = load<V>(cd.feature[f][0] + at) - pf[f][0], f1 = load<V>(cd.feature[f][1] + at) - pf[f][1],
              f2 = load<V>(cd.feature[f][2] + at) - pf[f][2];
      F = maxOf(F, f0 * f0 + f1 * f1 + f2 * f2);
    }
    V E = e;
    if (offset.N) E = load<V>(offset.N + k0) * taps * normalScale + e;
    if (kFeatures > 0) E = E + F * featureScale * inverseS;
    weights[kept] = -E;
    failures[kept] = fails;
    offsets[kept] = ox;
    columns[kept] = at;
    if constexpr (kSideBySide == 1) weighPassed.template operator()<1>(kept);
    ++kept;
  };
  // The weights of the offsets from chunk on (at most kChunk of them), and
  // how many have a lane to test: first the tests, which keep the offsets
  // with a lane that passes (with the argument of their weight's exponential), then
  // the weights of those (at once, one at a time). The offsets go in order,
  // those in every lane's range in a loop of their own.
  const auto weigh = [&](int chunk) __attribute__((always_inline)) {
    const int chunkLast = std::min(oxEnd, chunk + kChunk - 1);
    kept = 0;
    int ox = chunk;
    for (; ox <= std::min(chunkLast, everyFirst - 1); ++ox) test.template operator()<false>(ox);
    for (; ox <= std::min(chunkLast, everyLast); ++ox) test.template operator()<true>(ox);
    for (; ox <= chunkLast; ++ox) test.template operator()<false>(ox);
    if constexpr (kSideBySide > 1) {
      int i = 0;
      for (; i + kSideBySide <= kept; i += kSideBySide) weighPassed.template operator()<kSideBySide>(i);
      if (i < kept) weighPassed.template operator()<1>(i);
    }
    return kept;
  };

  // The first chunk is weighed before the sums are taken up: only the rows
  // longer than a chunk keep them through the weights of a chunk.
  const int count = weigh(oxBegin);
  const RowEnd end = {sums, px.inverseRadius, row.oy, row.dt, row.withTime};
  LaneSums<V> lane;
  sumUp<W>(cd.colour, k0, count, offsets, columns, weights, failures, lane, true, oxBegin + kChunk > oxEnd, end);
  for (int chunk = oxBegin + kChunk; chunk <= oxEnd; chunk += kChunk)
    sumUp<W>(cd.colour, k0, weigh(chunk), offsets, columns, weights, failures, lane, false, chunk + kChunk > oxEnd,
             end);
}

template <int W, int kFeatures, bool kNoise>
[[gnu::always_inline]] inline void rowOf(const CandidateRow &row, double *const sums[kLaneSums]) {
  // The terms of the exponential and the inverse square root, once a row.
  MathTerms<typename Vectors<W>::Doubles> terms = mathTerms<typename Vectors<W>::Doubles>();
  if constexpr (W <= 4) hideMathTerms(terms);
  for (int k0 = 0; k0 < row.lanes; k0 += W) rowLanes<W, kFeatures, kNoise>(row, terms, k0, sums);
}

template <int W> [[gnu::always_inline]] inline void addRow(const CandidateRow &row, double *const sums[kLaneSums]) {
  switch (row.features * 2 + (row.withNoise ? 1 : 0)) {
  case 0: return rowOf<W, 0, false>(row, sums);
  case 1: return rowOf<W, 0, true>(row, sums);
  case 2: return rowOf<W, 1, false>(row, sums);
  case 3: return rowOf<W, 1, true>(row, sums);
  case 4: return rowOf<W, 2, false>(row, sums);
  case 5: return rowOf<W, 2, true>(row, sums);
  case 6: return rowOf<W, 3, false>(row, sums);
  default: return rowOf<W, 3, true>(row, sums);
  }
}

// The weights of the taps by their squared distance i^2 + j^2 from the centre.
constexpr double kTap1 = 1.0 / (1 * 16.0 + 0.01), kTap2 = 1.0 / (2 * 16.0 + 0.01), kTap4 = 1.0 / (4 * 16.0 + 0.01),
                 kTap5 = 1.0 / (5 * 16.0 + 0.01), kTap8 = 1.0 / (8 * 16.0 + 0.01);

// The entries of a difference row that the patches read.
constexpr int kSpan = kRunLanes + 4;

// Sums over the taps of a difference row t of the patches of rows t - 4 .. t
// (j = 2 .. -2 of them), for one group of lanes: a tap's weight depends only
// on i^2 + j^2, so each row weighs the value at the pixel's column (c) and
// the sums of the pairs one (n) and two (f) columns to either side.
template <class V> struct RowTaps {
  V nearRow, midRows, farRows; // j = 0, j = +-1, j = +-2
};

template <class V> [[gnu::always_inline]] inline RowTaps<V> rowTaps(V c, V n, V f) {
  return {kTap1 * n + kTap4 * f, kTap1 * c + kTap2 * n + kTap5 * f, kTap4 * c + kTap5 * n + kTap8 * f};
}

// One value's differences of every difference row, as the patches read them.
struct KeptDifferences {
  alignas(64) double rows[kBlockRows + 4][kEntries];
};

// The patch sums of one value (entry(t, e0) gives it for a difference row t
// and a group of lanes from entry e0) into rows rFirst .. rLast of out. The
// differences are taken first, row by row, and kept; then the rows go down
// one at a time for each group of lanes, and the five patch rows that a
// difference row falls into are summed in registers: a ring of five that a
// patch row enters with its first term and leaves, stored, with its fifth.
// The steps go five at a time, each with its places in the ring fixed, so
// the ring turns without a move. Each patch row still takes its terms in the
// order of the difference rows. kAllInside: every difference row has both of
// its image rows.
template <int W, bool kAllInside>
[[gnu::always_inline]] inline void streamKept(const PatchInput &in, const KeptDifferences &differences,
                                              double *const out) {
  typedef typename Vectors<W>::Doubles V;
  const V zero = {};
  const int tFirst = in.rFirst, tEnd = in.rLast + 5;
  const bool *const inside = in.rowInside;
  for (int k0 = 0; k0 < kRunLanes; k0 += W) {
    double *const column = out + k0;
    V ring[5] = {zero, zero, zero, zero, zero}; // patch row t in ring[(t - tFirst) mod 5]
    // Difference row t, at place P of the ring, for the patch rows t - J .. t
    // (J = 4 once the first patch row has all its rows before).
    const auto step = [&]<int P, int J>(int t) __attribute__((always_inline)) {
      if (!kAllInside && !inside[t]) {
        ring[P] = zero;
      } else {
        // Entry k0 + i + 2 is lane k0 + i's own column: c the lanes' own
        // columns, n and f the pairs one and two columns to either side.
        const double *const row = differences.rows[t] + k0;
        const V c = load<V>(row + 2), n = load<V>(row + 1) + load<V>(row + 3), f = load<V>(row) + load<V>(row + 4);
        const RowTaps<V> taps = rowTaps(c, n, f);
        if constexpr (J >= 4) ring[(P + 1) % 5] += taps.farRows;
        if constexpr (J >= 3) ring[(P + 2) % 5] += taps.midRows;
        if constexpr (J >= 2) ring[(P + 3) % 5] += taps.nearRow;
        if constexpr (J >= 1) ring[(P + 4) % 5] += taps.midRows;
        // Patch row t's first term: its sum is still +0, and +0 + x is x
        // for every x the taps give (no -0 among them).
        ring[P] = taps.farRows;
      }
      if constexpr (J >= 4) store(ring[(P + 1) % 5], column + (t - 4) * kRunLanes);
    };
    step.template operator()<0, 0>(tFirst);
    step.template operator()<1, 1>(tFirst + 1);
    step.template operator()<2, 2>(tFirst + 2);
    step.template operator()<3, 3>(tFirst + 3);
    for (int t = tFirst + 4;;) {
      step.template operator()<4, 4>(t);
      if (++t == tEnd) break;
      step.template operator()<0, 4>(t);
      if (++t == tEnd) break;
      step.template operator()<1, 4>(t);
      if (++t == tEnd) break;
      step.template operator()<2, 4>(t);
      if (++t == tEnd) break;
      step.template operator()<3, 4>(t);
      if (++t == tEnd) break;
    }
  }
}

template <int W, bool kAllInside, class Entry>
[[gnu::always_inline]] inline void streamValue(const PatchInput &in, Entry entry, double *const out) {
  KeptDifferences differences;
  for (int t = in.rFirst; t <= in.rLast + 4; ++t)
    if (kAllInside || in.rowInside[t])
      for (int e0 = 0; e0 < kSpan; e0 += W) store(entry(t, e0), differences.rows[t] + e0);
  streamKept<W, kAllInside>(in, differences, out);
}

// The patch sums of kValues values (the colour and the normal differences,
// or the taps inside both images, as entry(v, t, e0) gives value v for a row
// t and a group of lanes from entry e0) into rows rFirst .. rLast of out[v],
// one value after the other.
template <int W, int kValues, class Entry>
[[gnu::always_inline]] inline void streamPatchSums(const PatchInput &in, Entry entry, double *const out[kValues]) {
  bool allInside = true;
  for (int t = in.rFirst; t <= in.rLast + 4; ++t) allInside = allInside && in.rowInside[t];
  for (int v = 0; v < kValues; ++v) {
    const auto value = [&, v ](int t, int e0) __attribute__((always_inline)) { return entry(v, t, e0); };
    if (allInside)
      streamValue<W, true>(in, value, out[v]);
    else
      streamValue<W, false>(in, value, out[v]);
  }
}

// The entries eFirst .. eEnd - 1 of the rows at offset ox lie inside both
// images.
inline void entriesInside(const PatchInput &in, int ox, int &eFirst, int &eEnd) {
  eFirst = std::max(0, std::max(0, -ox) - in.firstColumn);
  eEnd = std::min(kEntries, std::min(in.width, in.candidateWidth - ox) - in.firstColumn);
}

// Every difference row the block reads at offset ox has both of its image
// rows and every entry the patches read inside both images.
inline bool wholeBlock(const PatchInput &in, int ox) {
  int eFirst, eEnd;
  entriesInside(in, ox, eFirst, eEnd);
  bool whole = eFirst == 0 && eEnd >= kSpan;
  for (int t = in.rFirst; t <= in.rLast + 4; ++t) whole = whole && in.rowInside[t];
  return whole;
}

template <int W> [[gnu::always_inline]] inline void patchSumsOf(const PatchInput &in, int ox, const PatchOutput &out) {
  typedef typename Vectors<W>::Doubles V;
  int eFirst, eEnd;
  entriesInside(in, ox, eFirst, eEnd);
  const bool wholeRows = eFirst == 0 && eEnd >= kSpan;
  typedef typename Vectors<W>::Mask Mask;
  const V zero = {}, one = zero + 1.0;
  const bool allRows = wholeBlock(in, ox);
  // Each group's entries inside both images, all bits set, for the rows that
  // have entries outside and for the taps: taken once for all their rows.
  Mask insideMasks[(kSpan + W - 1) / W];
  if (!allRows) {
    V index; // the lanes' entries from the group's first on
    for (int i = 0; i < W; ++i) index[i] = i;
    for (int e0 = 0; e0 < kSpan; e0 += W) {
      const V e = index + static_cast<double>(e0);
      insideMasks[e0 / W] = (e >= static_cast<double>(eFirst)) & (e < static_cast<double>(eEnd));
    }
  }
  // Its value where the entry is inside, +0 elsewhere.
  const auto inside = [&](int e0, V value) { return (V)(insideMasks[e0 / W] & (Mask)value); };
  // The differences, with the entries outside an image left out only where
  // the rows have such entries: a build of the loop for each case.
  const auto differences = [&](auto whole) {
    return [&, whole, ox](int v, int t, int e0) {
      const V x0 = load<V>(in.pixel[v][0][t] + e0) - load<V>(in.candidate[v][0][t] + ox + e0),
              x1 = load<V>(in.pixel[v][1][t] + e0) - load<V>(in.candidate[v][1][t] + ox + e0),
              x2 = load<V>(in.pixel[v][2][t] + e0) - load<V>(in.candidate[v][2][t] + ox + e0);
      const V sum = x0 * x0 + x1 * x1 + x2 * x2;
      if constexpr (decltype(whole)::value)
        return sum;
      else
        return inside(e0, sum);
    };
  };
  double *const sums[2] = {out.D, out.N};
  const auto stream = [&](auto whole) {
    if (in.withNormals)
      streamPatchSums<W, 2>(in, differences(whole), sums);
    else
      streamPatchSums<W, 1>(in, differences(whole), sums);
  };
  if (wholeRows)
    stream(std::true_type());
  else
    stream(std::false_type());
  // Rows whose patches reach outside an image: 1 / (3 T) of the weights of
  // the taps inside.
  for (int r = in.rFirst; r <= in.rLast; ++r) out.tapRows[r] = out.wholeTaps;
  if (allRows) return;
  double *const taps[1] = {out.taps};
  streamPatchSums<W, 1>(
      in, [&](int, int, int e0) { return inside(e0, one); }, taps);
  for (int r = in.rFirst; r <= in.rLast; ++r) {
    bool whole = wholeRows;
    for (int j = 0; j < 5; ++j) whole = whole && in.rowInside[r + j];
    if (whole) continue;
    double *row = out.taps + r * kRunLanes;
    for (int k0 = 0; k0 < kRunLanes; k0 += W) {
      const V T = load<V>(row + k0);
      store(T > 0.0 ? 1.0 / (3.0 * T) : one, row + k0);
    }
    out.tapRows[r] = row;
  }
}

// The sums of offsets ox and ox + 1 into out[0] and out[1]. Where both
// blocks are whole, each pixel's entries are read once for both offsets
// (their candidates' lie on the same cache lines), the differences of each
// taken as on its own; elsewhere each offset goes on its own.
template <int W>
[[gnu::always_inline]] inline void patchSumPairOf(const PatchInput &in, int ox, const PatchOutput out[2]) {
  typedef typename Vectors<W>::Doubles V;
  if (!wholeBlock(in, ox) || !wholeBlock(in, ox + 1)) {
    patchSumsOf<W>(in, ox, out[0]);
    patchSumsOf<W>(in, ox + 1, out[1]);
    return;
  }
  for (int v = 0; v < (in.withNormals ? 2 : 1); ++v) {
    KeptDifferences first, second;
    for (int t = in.rFirst; t <= in.rLast + 4; ++t) {
      const double *const p0 = in.pixel[v][0][t], *const p1 = in.pixel[v][1][t], *const p2 = in.pixel[v][2][t];
      const double *const c0 = in.candidate[v][0][t] + ox, *const c1 = in.candidate[v][1][t] + ox,
                          *const c2 = in.candidate[v][2][t] + ox;
      for (int e0 = 0; e0 < kSpan; e0 += W) {
        const V a0 = load<V>(p0 + e0), a1 = load<V>(p1 + e0), a2 = load<V>(p2 + e0);
        const V x0 = a0 - load<V>(c0 + e0), x1 = a1 - load<V>(c1 + e0), x2 = a2 - load<V>(c2 + e0);
        const V y0 = a0 - load<V>(c0 + 1 + e0), y1 = a1 - load<V>(c1 + 1 + e0), y2 = a2 - load<V>(c2 + 1 + e0);
        store(x0 * x0 + x1 * x1 + x2 * x2, first.rows[t] + e0);
        store(y0 * y0 + y1 * y1 + y2 * y2, second.rows[t] + e0);
      }
    }
    streamKept<W, true>(in, first, v == 0 ? out[0].D : out[0].N);
    streamKept<W, true>(in, second, v == 0 ? out[1].D : out[1].N);
  }
  for (int r = in.rFirst; r <= in.rLast; ++r) {
    out[0].tapRows[r] = out[0].wholeTaps;
    out[1].tapRows[r] = out[1].wholeTaps;
  }
}

} // namespace
} // namespace kdenoise
