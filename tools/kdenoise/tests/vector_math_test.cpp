#include "tools/kdenoise/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

// The kernels' exponential and inverse square root against the C library's,
// over the ranges the candidate weights take them in and at their ends.

namespace {

typedef kdenoise::Vectors<2>::Doubles Pair;

double expOf(double x) { return kdenoise::expOf(Pair{x, x})[0]; }
double inverseSqrt(double x) { return kdenoise::inverseSqrt(Pair{x, x})[0]; }

TEST(VectorMathTest, ExponentialIsWithinAFewUnitsInTheLastPlace) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> near(-40.0, 0.0), far(-708.0, 0.0);
  double worst = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const double x = i % 2 ? near(rng) : far(rng);
    const double want = std::exp(x);
    worst = std::max(worst, std::fabs(expOf(x) - want) / want);
  }
  EXPECT_LT(worst, 5e-16);
  // Exact where the C library is, and the ends of the range.
  EXPECT_EQ(expOf(0.0), 1.0);
  EXPECT_EQ(expOf(-0.0), 1.0);
  EXPECT_NEAR(expOf(-708.0), std::exp(-708.0), 1e-15 * std::exp(-708.0));
  EXPECT_EQ(expOf(-708.5), 0.0);
  EXPECT_EQ(expOf(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_TRUE(std::isnan(expOf(std::numeric_limits<double>::quiet_NaN())));
}

TEST(VectorMathTest, InverseSquareRootIsWithinTwoUnitsInTheLastPlace) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> exponent(-300.0, 300.0), mantissa(1.0, 10.0);
  double worst = 0.0;
  for (int i = 0; i < 200000; ++i) {
    const double x = mantissa(rng) * std::pow(10.0, exponent(rng));
    const double want = 1.0 / std::sqrt(x);
    worst = std::max(worst, std::fabs(inverseSqrt(x) - want) / want);
  }
  EXPECT_LT(worst, 4.5e-16);
  EXPECT_EQ(inverseSqrt(std::numeric_limits<double>::infinity()), 0.0);
}

} // namespace
