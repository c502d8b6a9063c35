#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tools/lenscal/fit_random.h"
#include "tools/lenscal/marked_line.h"
#include "tools/lenscal/model_fitting.h"

using KUtils::DVector2;
using KUtils::ErrorChain;
using KUtils::MeasuredCameraDistortion;

namespace {

const double kLens[6] = {0.98, -0.12, 0.025, 1.0, 0.0, 0.0};

// A grid of ideal points with spacing `step` around (0, 0) and the measured
// positions that a lens with parameters `p` gives them (the inverse mapping
// on a unit geometry, so pixel and normalised positions coincide).
CalibrationPoints gridFor(const double *p, int half, double step) {
  MeasuredCameraDistortion unit;
  unit.halfDiagonal = unit.invHalfDiagonal = 1.0f;
  CalibrationPoints points;
  for (int r = -half; r <= half; ++r)
    for (int c = -half; c <= half; ++c) {
      CalibrationPoint cp;
      cp.column = c;
      cp.row = r;
      cp.ideal = DVector2(c * step, r * step * 0.75);
      cp.measured = unit.distortPoint(cp.ideal, p);
      points.append(cp);
    }
  return points;
}

double params(const MeasuredCameraDistortion &m, int i) {
  double p[6];
  m.getParamArray(p);
  return p[i];
}

TEST(FitRandom, FirstDrawsFromTheStartState) {
  // Computed apart from this code, with Python's integers and math.sin.
  const double draws[] = {0.4856211841106415, 0.10253367573022842, 0.8658090829849243, 0.4579450786113739,
                          0.7894381284713745, 0.5593400597572327,  0.4585729241371155, 0.42554542422294617};
  const uint64_t states[] = {0x7c51ab653487, 0x1a3fa5a67c1f, 0xdda5a9c3ca99, 0x753be3467c27,
                             0xca189e708bdd, 0x8f30e93ecf9d, 0x756508e0e453, 0x6cf08b4fb43c};
  FitRandom r;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(r.draw(), draws[i]) << i;
    EXPECT_EQ(r.state(), states[i]) << i;
  }
}

TEST(MarkedLine, FitsTheExamples) {
  MarkedLine diagonal;
  for (DVector2 p : {DVector2(0, 0), DVector2(1, 1), DVector2(2, 2)}) diagonal.addPoint(p, true);
  EXPECT_DOUBLE_EQ(diagonal.slope, 1.0);
  EXPECT_DOUBLE_EQ(diagonal.intercept, 0.0);
  EXPECT_DOUBLE_EQ(diagonal.residual, 0.0);
  EXPECT_EQ(diagonal.endA, DVector2(0, 0));
  EXPECT_EQ(diagonal.endB, DVector2(2, 2));
  EXPECT_DOUBLE_EQ(diagonal.length, std::sqrt(8.0));

  MarkedLine roof;
  for (DVector2 p : {DVector2(0, 0), DVector2(1, 1), DVector2(2, 0)}) roof.addPoint(p, false);
  EXPECT_EQ(roof.residual, 0.0); // not fitted yet
  roof.fit(true);
  EXPECT_NEAR(roof.slope, 0.0, 1e-15);
  EXPECT_NEAR(roof.intercept, 1.0 / 3.0, 1e-15);
  EXPECT_NEAR(roof.residual, 4.0 / 3.0, 1e-15);

  // Assignment takes everything but the length.
  MarkedLine copy;
  copy = roof;
  EXPECT_EQ(copy.length, -1.0);
  EXPECT_EQ(copy.points.count(), 3);
  EXPECT_EQ(copy.residual, roof.residual);
}

// Without spread in x, y on x has no answer: the fit turns to x on y, and
// residual, slope and intercept stay finite.
TEST(MarkedLine, VerticalAndSinglePointEdgesStayFinite) {
  struct Case {
    const char *what;
    std::vector<DVector2> points;
    double residual;
  };
  const Case cases[] = {
      {"vertical", {DVector2(0.1, 0), DVector2(0.1, 0.5), DVector2(0.1, 1.0), DVector2(0.1, 2.0)}, 0.0},
      {"vertical at 0", {DVector2(0, -1), DVector2(0, 1)}, 0.0},
      {"single point", {DVector2(0.3, 0.7)}, 0.0},
      {"one spot twice", {DVector2(0.3, 0.7), DVector2(0.3, 0.7)}, 0.0},
      {"with a NaN", {DVector2(0, 0), DVector2(NAN, 1), DVector2(1, 1), DVector2(2, 2)}, 0.0},
  };
  for (const Case &c : cases) {
    MarkedLine line;
    for (const DVector2 &p : c.points) line.addPoint(p, true);
    EXPECT_TRUE(std::isfinite(line.slope) && std::isfinite(line.intercept)) << c.what;
    EXPECT_NEAR(line.residual, c.residual, 1e-12) << c.what;
  }
  MarkedLine single;
  single.addPoint(DVector2(0.3, 0.7), true);
  EXPECT_EQ(single.slope, 0.0);
  EXPECT_DOUBLE_EQ(single.intercept, 0.7);

  // A leaning edge fitted x on y: the perpendicular distances of its points.
  MarkedLine vertical;
  for (DVector2 p : {DVector2(1, 0), DVector2(1, 1), DVector2(1, 2)}) vertical.addPoint(p, true);
  EXPECT_GT(std::fabs(vertical.slope), 1e6);
  // The line drawn from slope and intercept passes through the points.
  EXPECT_NEAR((1.0 * vertical.slope + vertical.intercept) / vertical.slope, 0.0, 1e-9);
}

// A bent edge counts the same whichever way it runs: a steep edge is fitted x
// on y, so its residual is the one of the same edge lying flat.
TEST(MarkedLine, SteepEdgesCountLikeFlatOnes) {
  MarkedLine flat, steep;
  for (int i = 0; i <= 20; ++i) {
    const double t = -1.0 + 0.1 * i;
    const double bend = 0.02 * t * t + 0.003 * t;
    flat.addPoint(DVector2(t, 0.4 + bend), false);
    steep.addPoint(DVector2(0.4 + bend, t), false);
  }
  flat.fit(true);
  steep.fit(true);
  EXPECT_GT(flat.residual, 0.0);
  EXPECT_NEAR(steep.residual, flat.residual, 1e-12);
  EXPECT_LT(flat.residual, 21 * 0.02);
  // Drawn from slope and intercept, the steep line passes the points' middle.
  EXPECT_NEAR((0.0 - steep.intercept) / steep.slope, 0.4 + 0.02 * 0.4, 0.01);
}

TEST(GridPointError, BorderExclusionLeavesTheCentreOfAThreeByThreeGrid) {
  CalibrationPoints points;
  for (int r = -1; r <= 1; ++r)
    for (int c = -1; c <= 1; ++c) {
      CalibrationPoint p;
      p.column = c;
      p.row = r;
      p.ideal = DVector2(c * 0.3, r * 0.3);
      // Only the centre is where it belongs; each border point is 0.1 off.
      p.measured = p.ideal + DVector2(c || r ? 0.1 : 0.0, 0.0);
      points.append(p);
    }
  // The fitter sets the bounds from the points: -1 and 1 both ways.
  MeasuredCameraDistortion m;
  ErrorChain err;
  fitDistortionSimplex(m, err, points, false);
  EXPECT_FALSE(err.isError());
  EXPECT_EQ(m.minColumn, -1);
  EXPECT_EQ(m.maxColumn, 1);
  EXPECT_EQ(m.minRow, -1);
  EXPECT_EQ(m.maxRow, 1);
  const double *identity = MeasuredCameraDistortion::kDefaultParams;
  EXPECT_EQ(gridPointError(m, points, identity), 0.0);
  m.excludeBorder = 0;
  EXPECT_NEAR(gridPointError(m, points, identity), 8 * 0.01, 1e-15);

  // With the exclusion off the fitter leaves the bounds at "none yet".
  MeasuredCameraDistortion all;
  all.excludeBorder = 0;
  fitDistortionSimplex(all, err, points, false);
  EXPECT_EQ(all.minColumn, 9999);
  EXPECT_EQ(all.maxColumn, -9999);
}

TEST(FitDistortionSimplex, SameDataGivesBitIdenticalParameters) {
  const CalibrationPoints points = gridFor(kLens, 6, 0.12);
  double first[6], second[6];
  {
    MeasuredCameraDistortion m;
    ErrorChain err;
    fitDistortionSimplex(m, err, points, false);
    m.getParamArray(first);
  }
  {
    MeasuredCameraDistortion m;
    ErrorChain err;
    fitDistortionSimplex(m, err, points, false);
    m.getParamArray(second);
  }
  EXPECT_EQ(std::memcmp(first, second, sizeof first), 0);
}

TEST(FitDistortionSimplex, HeldParametersStayAtTheirIdentityValues) {
  const CalibrationPoints points = gridFor(kLens, 6, 0.12);
  MeasuredCameraDistortion m;
  ErrorChain err;
  fitDistortionSimplex(m, err, points, true);
  EXPECT_FALSE(err.isError());
  EXPECT_EQ(m.squeeze, 1.0);
  EXPECT_EQ(m.lambda_x, 0.0);
  EXPECT_EQ(m.lambda_y, 0.0);

  MeasuredCameraDistortion k;
  k.excludeBorder = 0;
  k.fit(points, true, true);
  EXPECT_EQ(k.k0, 1.0);
  EXPECT_EQ(k.squeeze, 1.0);
  EXPECT_EQ(k.lambda_x, 0.0);
  EXPECT_EQ(k.lambda_y, 0.0);
  EXPECT_LT(k.k1, 0.0); // the lens is barrel-shaped
}

TEST(FitDistortionSimplex, PointsOnTheIdentityStayNearTheIdentity) {
  const CalibrationPoints points = gridFor(MeasuredCameraDistortion::kDefaultParams, 5, 0.15);
  MeasuredCameraDistortion m;
  ErrorChain err;
  fitDistortionSimplex(m, err, points, false);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(params(m, i), MeasuredCameraDistortion::kDefaultParams[i], 1e-3) << i;
}

TEST(FitDistortionSimplex, NoUsablePointsGiveTheStartingParameters) {
  MeasuredCameraDistortion m;
  const double start[6] = {1.01, 0.02, -0.01, 0.99, 0.001, 0.002};
  m.setParamArray(start);
  ErrorChain err;
  fitDistortionSimplex(m, err, CalibrationPoints(), false);
  EXPECT_FALSE(err.isError());
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(params(m, i), start[i], 1e-12) << i;
}

// Observations without a finite position never turn into parameters without
// one: a NaN error ranks last, and a result that is not finite is refused.
TEST(Fitting, NonFiniteObservationsGiveFiniteParameters) {
  CalibrationPoints points = gridFor(kLens, 4, 0.15);
  points[3].measured = DVector2(NAN, 0.2);
  MeasuredCameraDistortion m;
  ErrorChain err;
  fitDistortionSimplex(m, err, points, false);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(params(m, i))) << i;

  MarkedEdges edges;
  edges.allocate(2);
  for (int i = 0; i < 10; ++i) {
    edges[0].append(DVector2(-0.5 + 0.1 * i, 0.4));
    edges[1].append(DVector2(0.3, i == 4 ? INFINITY : -0.5 + 0.1 * i));
  }
  MeasuredCameraDistortion e;
  fitDistortionToEdges(e, err, edges);
  EXPECT_FALSE(err.isError());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::isfinite(params(e, i))) << i;
}

TEST(FitDistortionToEdges, StraightEdgesNeedNoCorrection) {
  // Lines through the centre stay straight under any radial mapping; lines
  // off the centre only under the identity.
  MarkedEdges edges;
  edges.allocate(4);
  for (int i = 0; i <= 20; ++i) {
    const double t = -0.6 + 0.06 * i;
    edges[0].append(DVector2(t, 0.5));
    edges[1].append(DVector2(t, -0.45));
    edges[2].append(DVector2(0.55, t * 0.8));
    edges[3].append(DVector2(-0.6, t * 0.8));
  }
  MeasuredCameraDistortion m;
  ErrorChain err;
  fitDistortionToEdges(m, err, edges);
  EXPECT_FALSE(err.isError());
  EXPECT_EQ(m.k0, 1.0);
  EXPECT_EQ(m.squeeze, 1.0);
  EXPECT_EQ(m.lambda_x, 0.0);
  EXPECT_EQ(m.lambda_y, 0.0);
  EXPECT_NEAR(m.k1, 0.0, 1e-3);
  EXPECT_NEAR(m.k2, 0.0, 1e-3);
  EXPECT_LT(edgeStraightnessError(m, edges, MeasuredCameraDistortion::kDefaultParams), 1e-12);
}

TEST(FitDistortionGradient, LowersTheGridError) {
  const CalibrationPoints points = gridFor(kLens, 5, 0.14);
  MeasuredCameraDistortion m;
  m.excludeBorder = 0;
  const double before = gridPointError(m, points, MeasuredCameraDistortion::kDefaultParams);
  fitDistortionGradient(m, points);
  double p[6];
  m.getParamArray(p);
  const double after = gridPointError(m, points, p);
  EXPECT_LT(after, before * 0.5);
}

} // namespace
