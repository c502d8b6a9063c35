#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tools/kdenoise/candidate_weights.h"
#include "utils/cpu_level.h"

// The candidate kernel against the candidate test taken one candidate at a
// time, with divisions, square roots and std::exp, and each candidate added
// to the sums on its own, as the denoiser first took them: the same
// candidates count, the sums agree to a few units in the last place, and
// every processor build the machine can run gives the very same doubles.

namespace {

using namespace kdenoise;
using KUtils::processorCpuLevel;

constexpr int kLanesUsed = 23; // two groups of eight and seven more: every build has a short group
constexpr int kArray = 24;     // kLanesUsed rounded up to whole groups

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Values drawn mostly from ordinary ranges, now and then a special one.
class Draw {
public:
  explicit Draw(unsigned seed) : rng_(seed) {}
  double operator()(double lo, double hi) {
    static const double special[] = {0.0, -0.0, 1.0, 1.5, 1e-7, kNaN, kInf, -kInf};
    if (std::uniform_int_distribution<int>(0, 59)(rng_) == 0)
      return special[std::uniform_int_distribution<int>(0, 7)(rng_)];
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  // Never special: what the denoiser computes itself from finite settings.
  double plain(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
  std::mt19937 rng_;
};

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// One row of pixels, its candidates and their patch sums, as plain arrays.
struct Scene {
  // Offsets -reachMax .. reachMax; lane k's candidate at ox is column pad + k + ox of a plane.
  const int reachMax, pad, plane;
  int oy = 0, features = 2, firstColumn = 0, lastCandidateColumn = 0;
  bool withNoise = true, withNormals = true, withTime = false;
  double dt = 0.0;
  // The pixels' side, kArray lanes each.
  std::vector<double> reach, limit, sc, inverseSc, colourScale, normalScale, featureScale, mix, radius, inverseRadius,
      position[3], normal[3], unit[3], length2, feature[3][3];
  // The candidates' side, `plane` columns each.
  std::vector<double> colour[3], brightest, filterSum, noise, inverseNoise, cPosition[3], cNormal[3], cUnit[3],
      cLength2, cFeature[3][3];
  // Per offset ox + reachMax: D, N and T of each lane.
  std::vector<std::vector<double>> D, N, T, taps;

  Scene(unsigned seed, int reachMax)
      : reachMax(reachMax), pad(reachMax + kLanes), plane(kArray + 2 * pad), D(2 * reachMax + 1), N(2 * reachMax + 1),
        T(2 * reachMax + 1), taps(2 * reachMax + 1) {
    Draw v(seed);
    oy = v.integer(-reachMax, reachMax);
    features = v.integer(0, 3);
    withNoise = v.integer(0, 3) != 0;
    withNormals = v.integer(0, 3) != 0;
    withTime = v.integer(0, 1) != 0;
    dt = withTime ? v.plain(-3.0, 3.0) : 0.0;
    firstColumn = v.integer(-2, 3);
    lastCandidateColumn = firstColumn + v.integer(15, 30);
    const auto lanes = [](std::vector<double> &a) { a.assign(kArray, 0.0); };
    for (auto *a : {&reach, &limit, &sc, &inverseSc, &colourScale, &normalScale, &featureScale, &mix, &radius,
                    &inverseRadius, &length2})
      lanes(*a);
    for (int c = 0; c < 3; ++c) {
      lanes(position[c]), lanes(normal[c]), lanes(unit[c]);
      for (auto &f : feature) lanes(f[c]);
    }
    for (int k = 0; k < kArray; ++k) {
      // A pixel left alone reaches nowhere; now and then a reach that is no
      // whole number, or no number at all (the test compares it as it is).
      static const double odd[] = {kNaN, kInf, -0.0, -0.5, 1e300, 0.5, 1.5, 2.75};
      reach[k] = k % 9 == 4 ? -1.0 : k % 11 == 6 ? odd[v.integer(0, 7)] : v.integer(0, reachMax + 1);
      limit[k] = v(0.0, 3.0);
      sc[k] = v.plain(0.001, 0.1);
      inverseSc[k] = 1.0 / sc[k];
      colourScale[k] = v.plain(6.0, 60.0);
      normalScale[k] = v.plain(0.0, 100.0);
      featureScale[k] = v.plain(0.0, 80.0);
      mix[k] = v.plain(0.0, 1.0);
      radius[k] = v.plain(2.0, 12.0);
      inverseRadius[k] = 1.0 / radius[k];
      for (int c = 0; c < 3; ++c) {
        position[c][k] = v(-1.0, 1.0);
        normal[c][k] = v(-1.0, 1.0);
        for (auto &f : feature) f[c][k] = v(0.0, 1.0);
      }
      unitOf(normal, unit, k, length2[k]);
    }
    const auto planeOf = [&](std::vector<double> &a) { a.assign(plane, 0.0); };
    for (auto *a : {&brightest, &filterSum, &noise, &inverseNoise, &cLength2}) planeOf(*a);
    for (int c = 0; c < 3; ++c) {
      planeOf(colour[c]), planeOf(cPosition[c]), planeOf(cNormal[c]), planeOf(cUnit[c]);
      for (auto &f : cFeature) planeOf(f[c]);
    }
    for (int j = 0; j < plane; ++j) {
      for (int c = 0; c < 3; ++c) {
        colour[c][j] = v(0.0, 1.5);
        cPosition[c][j] = v(-1.0, 1.0);
        cNormal[c][j] = withNormals ? v(-1.0, 1.0) : (c == 2 ? 1.0 : 0.0);
        for (auto &f : cFeature) f[c][j] = v(0.0, 1.0);
      }
      // Now and then the pixel's own position or normal.
      if (j % 5 == 1)
        for (int c = 0; c < 3; ++c) cPosition[c][j] = position[c][std::min(j, kArray - 1)];
      if (j % 7 == 2)
        for (int c = 0; c < 3; ++c) cNormal[c][j] = normal[c][std::min(j, kArray - 1)];
      brightest[j] = std::max(colour[0][j], std::max(colour[1][j], colour[2][j]));
      filterSum[j] = v(0.0, 3.0);
      noise[j] = v(0.0, 0.2);
      inverseNoise[j] = 1.0 / noise[j];
      unitOf(cNormal, cUnit, j, cLength2[j]);
    }
    for (int o = 0; o <= 2 * reachMax; ++o) {
      D[o].resize(kArray), N[o].resize(kArray), T[o].resize(kArray), taps[o].resize(kArray);
      for (int k = 0; k < kArray; ++k) {
        // Sums of squares: never below 0, now and then NaN or infinite.
        D[o][k] = std::fabs(v(0.0, 0.03));
        N[o][k] = std::fabs(v(0.0, 2.0));
        T[o][k] = k % 6 == 3 ? 0.0 : v(0.1, 1.0);
        taps[o][k] = T[o][k] > 0.0 ? 1.0 / (3.0 * T[o][k]) : 1.0;
      }
    }
  }

  // Entry i of the normal's three planes made of length 1, and its squared length.
  static void unitOf(const std::vector<double> n[3], std::vector<double> unit[3], int i, double &length2) {
    const double a[3] = {n[0][i], n[1][i], n[2][i]};
    length2 = dot(a, a);
    const double length = std::sqrt(length2);
    for (int c = 0; c < 3; ++c) unit[c][i] = length > 0.0 ? a[c] / length : 0.0;
  }

  // The kernel's sums over the row, on a processor level.
  std::vector<double> kernel(CpuLevel level) const {
    std::vector<double> sums(kLaneSums * kArray, 0.0);
    for (int k = 0; k < kArray; ++k)
      for (int c = 0; c < 3; ++c) sums[(kLow + c) * kArray + k] = 1e18;
    CandidateRow row;
    PixelLanes &px = row.pixels;
    px.reach = reach.data(), px.fireflyLimit = limit.data(), px.sc = sc.data(), px.inverseSc = inverseSc.data();
    px.colourScale = colourScale.data(), px.normalPatchScale = normalScale.data();
    px.featureScale = featureScale.data(), px.mix = mix.data(), px.inverseRadius = inverseRadius.data();
    px.normalLength2 = length2.data();
    CandidateLanes &cd = row.candidates;
    const auto at = [&](const std::vector<double> &p) { return p.data() + pad; };
    for (int c = 0; c < 3; ++c) {
      px.position[c] = position[c].data(), px.normal[c] = normal[c].data(), px.unitNormal[c] = unit[c].data();
      cd.colour[c] = at(colour[c]), cd.position[c] = at(cPosition[c]), cd.normal[c] = at(cNormal[c]);
      cd.unitNormal[c] = at(cUnit[c]);
      for (int i = 0; i < features; ++i) {
        px.feature[i][c] = feature[i][c].data();
        cd.feature[i][c] = at(cFeature[i][c]);
      }
    }
    cd.brightest = at(brightest), cd.filterSum = at(filterSum), cd.noise = at(noise);
    cd.inverseNoise = at(inverseNoise), cd.normalLength2 = at(cLength2);
    std::vector<OffsetSums> offsets(2 * reachMax + 1);
    for (int o = 0; o <= 2 * reachMax; ++o)
      offsets[o] = {D[o].data(), withNormals ? N[o].data() : nullptr, taps[o].data()};
    row.offsets = offsets.data();
    row.oxFirst = -reachMax, row.oxLast = reachMax, row.oy = oy;
    row.firstColumn = firstColumn, row.lastCandidateColumn = lastCandidateColumn, row.lanes = kLanesUsed;
    row.features = features, row.withNoise = withNoise, row.strength = 1.0, row.dt = dt, row.withTime = withTime;
    double *lanes[kLaneSums];
    for (int i = 0; i < kLaneSums; ++i) lanes[i] = sums.data() + i * kArray;
    addCandidateRow(level, row, lanes);
    return sums;
  }

  // The same sums candidate by candidate, with each sum's total of absolute
  // terms, each times 1 + E (the scale its rounding errors are measured
  // against: exp(-E) turns an error of E into a relative one of the weight).
  void reference(std::vector<double> &sums, std::vector<double> &scale, int &counted) const {
    sums.assign(kLaneSums * kArray, 0.0);
    scale.assign(kLaneSums * kArray, 0.0);
    for (int k = 0; k < kArray; ++k)
      for (int c = 0; c < 3; ++c) sums[(kLow + c) * kArray + k] = 1e18;
    for (int k = 0; k < kLanesUsed; ++k)
      for (int ox = -reachMax; ox <= reachMax; ++ox) {
        const int o = ox + reachMax, j = pad + k + ox, column = firstColumn + k + ox;
        if (column < 0 || column > lastCandidateColumn) continue;
        if (std::max(std::abs(ox), std::abs(oy)) > reach[k]) continue;
        const double t = T[o][k];
        const double s = withNoise ? std::max(sc[k], noise[j]) : sc[k];
        const double e = (t > 0.0 ? D[o][k] / (3.0 * t) : D[o][k]) * colourScale[k] / s;
        if (e > 1.5) continue;
        const double c[3] = {colour[0][j], colour[1][j], colour[2][j]};
        if (brightest[j] > 1.0 && brightest[j] > limit[k]) continue;
        if (filterSum[j] < 1e-6) continue;
        double E = e;
        if (withNormals) E = (t > 0.0 ? N[o][k] / (3.0 * t) : N[o][k]) * normalScale[k] + e;
        const double pp[3] = {position[0][k], position[1][k], position[2][k]};
        const double pn[3] = {normal[0][k], normal[1][k], normal[2][k]};
        const double n[3] = {cNormal[0][j], cNormal[1][j], cNormal[2][j]};
        const double d[3] = {cPosition[0][j] - pp[0], cPosition[1][j] - pp[1], cPosition[2][j] - pp[2]};
        const double L = std::sqrt(dot(d, d));
        double qc = 1.0, q = 1.0;
        if (L > 1e-6) {
          qc = 1.0 - std::fabs(dot(d, pn)) / L;
          q = 1.0 - std::fabs(dot(d, n)) / L;
        }
        double h = 1.0;
        const double nn = dot(n, n) * dot(pn, pn);
        if (nn > 1e-6) h = std::min(1.0, std::max(0.001, (dot(n, pn) / std::sqrt(nn) - 0.99) / 0.01));
        double F = 0.0;
        for (int i = 0; i < features; ++i) {
          const double a[3] = {cFeature[i][0][j] - feature[i][0][k], cFeature[i][1][j] - feature[i][1][k],
                               cFeature[i][2][j] - feature[i][2][k]};
          F = std::max(F, dot(a, a));
        }
        if (features > 0) E += F * featureScale[k] / s;
        const double w = (std::min(1.0, std::max(0.0, std::max(q, qc) * h)) * mix[k] + (1.0 - mix[k])) * std::exp(-E);
        ++counted;
        const double dx = ox / radius[k], dy = oy / radius[k];
        const auto add = [&](int sum, double term) {
          sums[sum * kArray + k] += term;
          scale[sum * kArray + k] += std::fabs(term) * (std::isfinite(E) ? 1.0 + std::fabs(E) : 1.0);
        };
        add(kSw, w), add(kSx, w * dx), add(kSy, w * dy), add(kSxx, w * dx * dx), add(kSxy, w * dx * dy);
        add(kSyy, w * dy * dy);
        if (withTime) add(kSt, w * dt), add(kSxt, w * dx * dt), add(kSyt, w * dy * dt), add(kStt, w * dt * dt);
        for (int ch = 0; ch < 3; ++ch) {
          double &low = sums[(kLow + ch) * kArray + k], &high = sums[(kHigh + ch) * kArray + k];
          low = std::min(low, c[ch]);
          high = std::max(high, c[ch]);
          add(kSc + ch, w * c[ch]), add(kSxc + ch, w * dx * c[ch]), add(kSyc + ch, w * dy * c[ch]);
          if (withTime) add(kStc + ch, w * dt * c[ch]);
        }
      }
  }
};

std::vector<CpuLevel> levelsHere() {
  std::vector<CpuLevel> levels = {CpuLevel::kPlain};
  if (processorCpuLevel() != CpuLevel::kPlain) levels.push_back(CpuLevel::kAvx2);
  if (processorCpuLevel() == CpuLevel::kAvx512) levels.push_back(CpuLevel::kAvx512);
  return levels;
}

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(CandidateWeightsTest, TheKernelCountsTheCandidatesOfTheCandidateTestAndSumsThemAlike) {
  int counted = 0;
  // Short rows of offsets, and a few rows longer than the kernel takes in one
  // go (it weighs its offsets in chunks and sums them afterwards), some of
  // them of several chunks.
  const struct {
    unsigned firstSeed, lastSeed;
    int reach;
  } runs[] = {{1, 300, 3}, {301, 340, 20}, {341, 350, 60}};
  for (const auto &run : runs) {
    for (unsigned seed = run.firstSeed; seed <= run.lastSeed; ++seed) {
      const Scene scene(seed, run.reach);
      std::vector<double> want, scale;
      scene.reference(want, scale, counted);
      const std::vector<double> plain = scene.kernel(CpuLevel::kPlain);
      for (int i = 0; i < kLaneSums; ++i)
        for (int k = 0; k < kArray; ++k) {
          const double got = plain[i * kArray + k], expected = want[i * kArray + k];
          SCOPED_TRACE(testing::Message() << "seed " << seed << " sum " << i << " lane " << k);
          if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got)) << got;
          } else if (i >= kLow || std::isinf(expected)) {
            EXPECT_EQ(bitsOf(got), bitsOf(expected)) << got << " " << expected; // the same colours chosen
          } else {
            // Where no candidate counted both are 0; a sum that counted differs
            // from its terms' total by its own rounding alone, and by the
            // weights below exp(-708) (about 3e-308), which the kernel takes as 0.
            EXPECT_NEAR(got, expected, 1e-13 * scale[i * kArray + k] + 1e-305) << got << " " << expected;
          }
        }
      for (CpuLevel level : levelsHere()) {
        const std::vector<double> other = scene.kernel(level);
        for (size_t i = 0; i < plain.size(); ++i)
          if (!std::isnan(plain[i]) || !std::isnan(other[i])) {
            ASSERT_EQ(bitsOf(other[i]), bitsOf(plain[i]))
                << "seed " << seed << ", processor level " << static_cast<int>(level) << ", sum " << i / kArray
                << " lane " << i % kArray << ": " << other[i] << " against " << plain[i];
          }
      }
    }
  }
  EXPECT_GT(counted, 2000); // the scenes are not all rejections
}

} // namespace
