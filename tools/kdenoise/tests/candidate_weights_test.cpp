#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tools/kdenoise/candidate_weights.h"

// The candidate lanes against the candidate test taken one candidate at a
// time, as the denoiser took it before it worked on runs: every lane must give
// the very same bits, also for the values where vector code most easily
// differs (NaN, infinities, signed zeros, ties in minimum and maximum).

namespace {

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double distance2(const double a[3], const double b[3]) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// One candidate: whether it counts, and the factor and exponent of its weight.
struct Scalar {
  bool counts = false;
  double factor = 0.0, exponent = 0.0;
};

// Lane k's inputs as plain arrays, one per value.
struct Table {
  static constexpr int kCount = 23; // two groups of eight, one of four and three single lanes
  double reach[kCount], fireflyLimit[kCount], sc[kCount], nps[kCount], fs[kCount], mix[kCount];
  double pixelPosition[3][kCount], pixelNormal[3][kCount], pixelFeature[3][3][kCount];
  double colour[3][kCount], filterSum[kCount], noise[kCount], position[3][kCount], normal[3][kCount];
  double feature[3][3][kCount];
  double e[kCount], T[kCount], N[kCount];
};

Scalar candidateTest(const Table &t, int k, double strength, bool withNoise, double reachNeeded) {
  Scalar out;
  if (t.e[k] > 1.5 || reachNeeded > t.reach[k]) return out;
  const double c[3] = {t.colour[0][k], t.colour[1][k], t.colour[2][k]};
  const double brightest = std::max(c[0], std::max(c[1], c[2]));
  if (brightest > 1.0 && brightest > t.fireflyLimit[k]) return out;
  if (t.filterSum[k] < 1e-6) return out;
  const double s = withNoise ? std::max(t.sc[k], strength * t.noise[k]) : t.sc[k];
  double E = (t.T[k] > 0.0 ? t.N[k] / (3.0 * t.T[k]) : t.N[k]) * t.nps[k] + t.e[k];
  const double pc[3] = {t.pixelPosition[0][k], t.pixelPosition[1][k], t.pixelPosition[2][k]};
  const double nc[3] = {t.pixelNormal[0][k], t.pixelNormal[1][k], t.pixelNormal[2][k]};
  const double q3[3] = {t.position[0][k], t.position[1][k], t.position[2][k]};
  const double n[3] = {t.normal[0][k], t.normal[1][k], t.normal[2][k]};
  const double d[3] = {q3[0] - pc[0], q3[1] - pc[1], q3[2] - pc[2]};
  const double L = std::sqrt(dot(d, d));
  double qc = 1.0, q = 1.0;
  if (L > 1e-6) {
    qc = 1.0 - std::fabs(dot(d, nc)) / L;
    q = 1.0 - std::fabs(dot(d, n)) / L;
  }
  double h = 1.0;
  const double nn = dot(n, n) * dot(nc, nc);
  if (nn > 1e-6) h = std::min(1.0, std::max(0.001, (dot(n, nc) / std::sqrt(nn) - 0.99) / 0.01));
  double F = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double a[3] = {t.feature[i][0][k], t.feature[i][1][k], t.feature[i][2][k]};
    const double b[3] = {t.pixelFeature[i][0][k], t.pixelFeature[i][1][k], t.pixelFeature[i][2][k]};
    F = std::max(F, distance2(a, b));
  }
  E += F * t.fs[k] / s;
  out.counts = true;
  out.factor = std::min(1.0, std::max(0.0, std::max(q, qc) * h)) * t.mix[k] + (1.0 - t.mix[k]);
  out.exponent = -E;
  return out;
}

// Values drawn mostly from ordinary ranges, now and then a special one.
class Draw {
public:
  explicit Draw(unsigned seed) : rng_(seed) {}
  double operator()(double lo, double hi) {
    static const double special[] = {0.0,
                                     -0.0,
                                     1.0,
                                     1.5,
                                     1e-7,
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity()};
    if (std::uniform_int_distribution<int>(0, 9)(rng_) == 0)
      return special[std::uniform_int_distribution<int>(0, 7)(rng_)];
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

private:
  std::mt19937 rng_;
};

void fill(Table &t, unsigned seed) {
  Draw v(seed);
  for (int k = 0; k < Table::kCount; ++k) {
    t.reach[k] = std::floor(v(-1.0, 12.0));
    t.fireflyLimit[k] = v(0.0, 3.0);
    t.sc[k] = v(0.001, 0.1);
    t.nps[k] = v(0.0, 100.0);
    t.fs[k] = v(0.0, 80.0);
    t.mix[k] = v(0.0, 1.0);
    t.colour[0][k] = v(0.0, 1.5), t.colour[1][k] = v(0.0, 1.5), t.colour[2][k] = v(0.0, 1.5);
    t.filterSum[k] = v(0.0, 3.0);
    t.noise[k] = v(0.0, 0.2);
    t.e[k] = v(0.0, 2.0);
    t.T[k] = v(-0.1, 1.0);
    t.N[k] = v(0.0, 2.0);
    for (int c = 0; c < 3; ++c) {
      t.pixelPosition[c][k] = v(-1.0, 1.0);
      t.position[c][k] = v(-1.0, 1.0);
      t.pixelNormal[c][k] = v(-1.0, 1.0);
      t.normal[c][k] = v(-1.0, 1.0);
      for (int i = 0; i < 3; ++i) {
        t.pixelFeature[i][c][k] = v(0.0, 1.0);
        t.feature[i][c][k] = v(0.0, 1.0);
      }
    }
    // Now and then the same position, or the same normal, on both sides.
    if (k % 5 == 1)
      for (int c = 0; c < 3; ++c) t.position[c][k] = t.pixelPosition[c][k];
    if (k % 7 == 2)
      for (int c = 0; c < 3; ++c) t.normal[c][k] = t.pixelNormal[c][k];
  }
}

TEST(CandidateWeightsTest, EveryLaneGivesTheBitsOfTheCandidateTest) {
  int counted = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    Table t;
    fill(t, seed);
    for (bool withNoise : {false, true}) {
      const double strength = 1.0 + (seed % 3), reachNeeded = seed % 11;
      PixelLanes px;
      px.reach = t.reach, px.fireflyLimit = t.fireflyLimit, px.sc = t.sc, px.normalPatchScale = t.nps;
      px.featureScale = t.fs, px.mix = t.mix;
      CandidateLanes cd;
      cd.filterSum = t.filterSum, cd.noise = t.noise;
      for (int c = 0; c < 3; ++c) {
        px.position[c] = t.pixelPosition[c], px.normal[c] = t.pixelNormal[c];
        cd.colour[c] = t.colour[c], cd.position[c] = t.position[c], cd.normal[c] = t.normal[c];
        for (int i = 0; i < 3; ++i) px.feature[i][c] = t.pixelFeature[i][c], cd.feature[i][c] = t.feature[i][c];
      }
      const LaneSums sums = {t.e, t.T, t.N};
      double factor[Table::kCount], exponent[Table::kCount];
      long long pass[Table::kCount];
      candidateWeights(px, cd, sums, strength, withNoise, reachNeeded, Table::kCount, factor, exponent, pass);
      for (int k = 0; k < Table::kCount; ++k) {
        const Scalar want = candidateTest(t, k, strength, withNoise, reachNeeded);
        ASSERT_EQ(pass[k] != 0, want.counts) << "seed " << seed << " lane " << k;
        if (!want.counts) continue;
        ++counted;
        EXPECT_EQ(bitsOf(factor[k]), bitsOf(want.factor)) << "seed " << seed << " lane " << k;
        EXPECT_EQ(bitsOf(exponent[k]), bitsOf(want.exponent)) << "seed " << seed << " lane " << k;
      }
    }
  }
  EXPECT_GT(counted, 1000); // the table is not all rejections
}

TEST(CandidateWeightsTest, SumsGrowOnlyWhereCandidatesCountAndAsOneByOne) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> any(-1.0, 1.0);
  constexpr int kCount = 21;
  for (bool withTime : {false, true})
    for (bool ownRadius : {false, true}) {
      std::vector<double> sums(kLaneSums * kCount), want;
      for (int k = 0; k < kCount; ++k)
        for (int i = 0; i < kLaneSums; ++i) sums[i * kCount + k] = i >= kLow && i < kHigh ? 1e18 : 0.0;
      want = sums;
      double *lanes[kLaneSums];
      for (int i = 0; i < kLaneSums; ++i) lanes[i] = sums.data() + i * kCount;
      double radius[kCount];
      for (double &r : radius) r = 2.0 + 10.0 * std::fabs(any(rng));
      for (int offset = 0; offset < 30; ++offset) {
        const double ox = offset % 7 - 3, oy = offset / 7 - 2, dt = withTime ? any(rng) : 0.0, common = 10.0;
        long long pass[kCount];
        double weight[kCount], colour[3][kCount];
        for (int k = 0; k < kCount; ++k) {
          pass[k] = (k + offset) % 3 ? -1 : 0;
          // A lane that does not count may carry anything, even NaN.
          weight[k] = pass[k] ? std::fabs(any(rng)) : std::numeric_limits<double>::quiet_NaN();
          for (int c = 0; c < 3; ++c) colour[c][k] = pass[k] ? any(rng) : std::numeric_limits<double>::infinity();
        }
        const double *const colours[3] = {colour[0], colour[1], colour[2]};
        accumulateCandidates(pass, weight, colours, ownRadius ? radius : nullptr, common, ox, oy, dt, withTime, kCount,
                             lanes);
        for (int k = 0; k < kCount; ++k) {
          if (!pass[k]) continue;
          const auto at = [&](int i) -> double & { return want[i * kCount + k]; };
          const double r = ownRadius ? radius[k] : common, wt = weight[k];
          const double dx = ox / r, dy = oy / r;
          at(kSw) += wt;
          at(kSx) += wt * dx;
          at(kSy) += wt * dy;
          at(kSxx) += wt * dx * dx;
          at(kSxy) += wt * dx * dy;
          at(kSyy) += wt * dy * dy;
          if (withTime) {
            at(kSt) += wt * dt;
            at(kSxt) += wt * dx * dt;
            at(kSyt) += wt * dy * dt;
            at(kStt) += wt * dt * dt;
          }
          for (int ch = 0; ch < 3; ++ch) {
            const double c = colour[ch][k];
            at(kLow + ch) = std::min(at(kLow + ch), c);
            at(kHigh + ch) = std::max(at(kHigh + ch), c);
            at(kSc + ch) += wt * c;
            at(kSxc + ch) += wt * dx * c;
            at(kSyc + ch) += wt * dy * c;
            if (withTime) at(kStc + ch) += wt * dt * c;
          }
        }
      }
      for (int i = 0; i < kLaneSums; ++i)
        for (int k = 0; k < kCount; ++k)
          ASSERT_EQ(bitsOf(sums[i * kCount + k]), bitsOf(want[i * kCount + k]))
              << "sum " << i << " lane " << k << (withTime ? " with time" : "") << (ownRadius ? " own radius" : "");
    }
}

} // namespace
