/*
 * Checks the block-wise patch sums in two stages. A Block holds random pixel and candidate values
 * and the PatchInput that points into them, while a Sums owns the arrays that the code under test
 * fills. The plain build is compared with Block::reference within a rounding tolerance, and the
 * other builds are then compared with the plain one bit for bit. The pair function is held to the
 * same bits as two single calls.
 */
#include "tools/kdenoise/patch_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "utils/cpu_level.h"

// One offset's patch sums of a block against the sums taken tap by tap for
// each pixel alone, with the taps outside either image left out: blocks in
// the middle of the images, at their edges and corners, with frames of
// different widths, with and without normals; and every processor build the
// machine can run gives the very same doubles.

namespace {

using namespace kdenoise;
using KUtils::processorCpuLevel;

// Two extra rows above and two below the block, because a patch reaches two pixels each way from
// its centre.
constexpr int kTRows = kBlockRows + 4;
// The largest offset tried in either direction. Candidate rows are widened by this much on both
// sides, so an ox beyond it would read outside its row.
constexpr int kReach = 4;
constexpr int kCandidateEntries = kEntries + 2 * kReach;

// in holds raw pointers into pixel and candidate, so those vectors must not be resized once the
// constructor has run, and a copied Block would still point at the storage of the one it was
// copied from.
struct Block {
  int width, candidateWidth, height, candidateHeight, x0, yFirst, oy, rows;
  bool withNormals;
  // [value][component][difference row][entry]; the candidate's entry e at ox is e + kReach + ox.
  std::vector<double> pixel, candidate;
  PatchInput in;

  // entries is the row length and must match the vector: kEntries for pixel, kCandidateEntries for
  // candidate. Value 1, component 2 starts at plane 1 * 3 + 2 = 5.
  double &at(std::vector<double> &v, int value, int c, int t, int e, int entries) {
    return v[static_cast<size_t>(((value * 3 + c) * kTRows + t) * entries + e)];
  }

  Block(unsigned seed, int width, int candidateWidth, int height, int x0, int yFirst, int oy, bool withNormals)
      : width(width), candidateWidth(candidateWidth), height(height), candidateHeight(height), x0(x0), yFirst(yFirst),
        oy(oy), rows(std::min(kBlockRows, height - yFirst)), withNormals(withNormals) {
    // A fixed seed gives the same block on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> any(-1.0, 1.0);
    pixel.assign(2 * 3 * kTRows * kEntries, 0.0);
    candidate.assign(2 * 3 * kTRows * kCandidateEntries, 0.0);
    for (int v = 0; v < 2; ++v)
      for (int c = 0; c < 3; ++c)
        for (int t = 0; t < kTRows; ++t) {
          // Entries outside the image get random values too, so a sum that wrongly includes such a
          // tap differs from the reference.
          for (int e = 0; e < kEntries; ++e) at(pixel, v, c, t, e, kEntries) = any(rng);
          for (int e = 0; e < kCandidateEntries; ++e) at(candidate, v, c, t, e, kCandidateEntries) = any(rng);
        }
    in.rFirst = 0;
    in.rLast = rows - 1;
    in.firstColumn = x0 - 2;
    in.width = width;
    in.candidateWidth = candidateWidth;
    in.withNormals = withNormals;
    // A difference row counts only if it lies inside both images. For the bottom rows case (yFirst
    // 16, oy 4, height 21), t = 2 pairs rows 16 and 20 and is inside, while t = 3 pairs 17 with 21
    // and is not.
    for (int t = 0; t < kTRows; ++t) {
      const int ay = yFirst - 2 + t, by = ay + oy;
      in.rowInside[t] = ay >= 0 && ay < height && by >= 0 && by < candidateHeight;
      for (int v = 0; v < 2; ++v)
        for (int c = 0; c < 3; ++c) {
          in.pixel[v][c][t] = &at(pixel, v, c, t, 0, kEntries);
          // Starts kReach entries into the row, so that indexing with e + ox stays inside it down
          // to ox = -4.
          in.candidate[v][c][t] = &at(candidate, v, c, t, kReach, kCandidateEntries);
        }
    }
  }

  // Pixel k of block row r against its candidate at ox, tap by tap.
  void reference(int ox, int r, int k, double &D, double &N, double &T) {
    D = N = T = 0.0;
    for (int j = -2; j <= 2; ++j)
      for (int i = -2; i <= 2; ++i) {
        // The centre tap is no part of the patch, which leaves 24 taps at most.
        if (i == 0 && j == 0) continue;
        const int t = r + 2 + j, e = k + 2 + i, ax = x0 - 2 + e;
        // Columns are tested against each image's own width. With a candidate 170 wide and ox = 4,
        // column 165 still counts and column 166 does not.
        if (!in.rowInside[t] || ax < 0 || ax >= width || ax + ox < 0 || ax + ox >= candidateWidth) continue;
        const double w = patchWeight(i, j);
        double d = 0.0, n = 0.0;
        for (int c = 0; c < 3; ++c) {
          const double a = at(pixel, 0, c, t, e, kEntries) - at(candidate, 0, c, t, e + kReach + ox, kCandidateEntries);
          const double b = at(pixel, 1, c, t, e, kEntries) - at(candidate, 1, c, t, e + kReach + ox, kCandidateEntries);
          d += a * a;
          n += b * b;
        }
        // T adds each weight once although d and n cover three components, hence the factor 3 in
        // the expected 1 / (3 T).
        D += w * d;
        N += w * n;
        T += w;
      }
  }
};

// Storage for one call's results. The tests read tap factors through tapRows, whichever array a
// row's pointer leads to. whole is prefilled with the factor of a patch that has all its taps.
struct Sums {
  std::vector<double> D, N, taps;
  std::vector<const double *> tapRows;
  std::vector<double> whole;
  Sums() : D(kBlockRows * kRunLanes), N(kBlockRows * kRunLanes), taps(kBlockRows * kRunLanes), tapRows(kBlockRows) {
    whole.assign(kRunLanes, 1.0 / (3.0 * patchWeightSum()));
  }
  // Hands out raw pointers into this object, so it has to outlive every use of the result.
  PatchOutput output() { return {D.data(), N.data(), taps.data(), tapRows.data(), whole.data()}; }
};

// Lists only builds this processor can run, since running instructions it lacks would end the test
// program. A kAvx512 machine gets all three levels, a kAvx2 machine the first two.
std::vector<CpuLevel> levelsHere() {
  std::vector<CpuLevel> levels = {CpuLevel::kPlain};
  if (processorCpuLevel() != CpuLevel::kPlain) levels.push_back(CpuLevel::kAvx2);
  if (processorCpuLevel() == CpuLevel::kAvx512) levels.push_back(CpuLevel::kAvx512);
  return levels;
}

struct Case {
  const char *name;
  int width, candidateWidth, height, x0, yFirst, oy;
  bool withNormals;
};
// The right edge case leaves 150 - 128 = 22 pixels in the run. In the tiny image an offset of 3 or
// 4 either way moves every tap outside the 3 columns, which covers the case of no taps at all.
const Case cases[] = {
    {"middle", 400, 400, 300, 128, 100, 3, true},
    {"middle, colour only", 400, 400, 300, 128, 100, -4, false},
    {"left and top edges", 400, 400, 300, 0, 0, -2, true},
    {"right edge, short run", 150, 150, 300, 128, 40, 1, false},
    {"bottom rows", 400, 400, 21, 64, 16, 4, true},
    {"narrower candidate frame", 400, 170, 300, 128, 50, 0, true},
    {"tiny image", 3, 3, 2, 0, 0, 0, true},
};

// Row r of each sum of a and b holds the same bits.
void expectSameSums(const Block &block, Sums &a, Sums &b) {
  for (int r = 0; r < block.rows; ++r) {
    // Compares whole rows of lanes, also those past the image's right edge, so the builds must
    // agree there too. Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&a.D[r * kRunLanes], &b.D[r * kRunLanes], kRunLanes * sizeof(double)), 0) << "row " << r;
    // Without normals nothing is asked of N.
    if (block.withNormals) {
      EXPECT_EQ(std::memcmp(&a.N[r * kRunLanes], &b.N[r * kRunLanes], kRunLanes * sizeof(double)), 0) << "row " << r;
    }
    EXPECT_EQ(std::memcmp(a.tapRows[r], b.tapRows[r], kRunLanes * sizeof(double)), 0) << "row " << r;
  }
}

TEST(PatchSumsTest, EveryLaneSumsItsTapsInsideBothImages) {
  unsigned seed = 1;
  for (const Case &c : cases)
    for (int ox = -kReach; ox <= kReach; ++ox) {
      SCOPED_TRACE(testing::Message() << c.name << ", ox " << ox);
      Block block(seed++, c.width, c.candidateWidth, c.height, c.x0, c.yFirst, c.oy, c.withNormals);
      Sums plain;
      offsetPatchSums(CpuLevel::kPlain, block.in, ox, plain.output());
      // Only lanes that hold a pixel of the image have a reference value.
      const int lanes = std::min(kRunLanes, c.width - c.x0);
      for (int r = 0; r < block.rows; ++r)
        for (int k = 0; k < lanes; ++k) {
          double D, N, T;
          block.reference(ox, r, k, D, N, T);
          const int at = r * kRunLanes + k;
          // The tolerance is relative, a few units in the last place of a double. When no tap
          // counts, D is 0 and so is the tolerance, so the sum must be exactly 0.
          EXPECT_NEAR(plain.D[at], D, 1e-15 * D) << "row " << r << " lane " << k;
          if (c.withNormals) {
            EXPECT_NEAR(plain.N[at], N, 1e-15 * N) << "row " << r << " lane " << k;
          }
          // With no taps the factor is expected to be 1 rather than a division by zero.
          const double taps = plain.tapRows[r][k], want = T > 0.0 ? 1.0 / (3.0 * T) : 1.0;
          EXPECT_NEAR(taps, want, 1e-15 * want) << "row " << r << " lane " << k;
        }
      for (CpuLevel level : levelsHere()) {
        Sums other;
        offsetPatchSums(level, block.in, ox, other.output());
        expectSameSums(block, other, plain);
      }
    }
}

// Two neighbouring offsets taken together give each the bits it has on its
// own, inside the images and at their edges, in every build.
TEST(PatchSumsTest, APairOfOffsetsGivesWhatEachGivesAlone) {
  // The first test uses seeds 1 to 63, so starting at 100 gives this one different blocks.
  unsigned seed = 100;
  for (const Case &c : cases)
    for (int ox = -kReach; ox < kReach; ++ox) {
      Block block(seed++, c.width, c.candidateWidth, c.height, c.x0, c.yFirst, c.oy, c.withNormals);
      Sums first, second;
      offsetPatchSums(CpuLevel::kPlain, block.in, ox, first.output());
      // The loop stops one short of kReach because this call, and the pair's second half, use ox +
      // 1.
      offsetPatchSums(CpuLevel::kPlain, block.in, ox + 1, second.output());
      for (CpuLevel level : levelsHere()) {
        SCOPED_TRACE(testing::Message() << c.name << ", ox " << ox << ", level " << static_cast<int>(level));
        Sums pairFirst, pairSecond;
        const PatchOutput outputs[2] = {pairFirst.output(), pairSecond.output()};
        // The first output belongs to ox and the second to ox + 1; both are compared with the
        // plain build's single calls, whatever level runs the pair.
        offsetPatchSumPair(level, block.in, ox, outputs);
        expectSameSums(block, pairFirst, first);
        expectSameSums(block, pairSecond, second);
      }
    }
}

} // namespace
