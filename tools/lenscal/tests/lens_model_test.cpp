#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tools/lenscal/measured_camera_distortion.h"

using KUtils::DVector2;
using KUtils::MeasuredCameraDistortion;

namespace {

struct Params {
  double v[6];
};

// A pixel at a normalised position of the model's image, and back.
DVector2 pixelAt(const MeasuredCameraDistortion &m, double x, double y) {
  return DVector2(m.centre.x + x * m.halfDiagonal, m.centre.y + y * m.halfDiagonal);
}
DVector2 normalisedOf(const MeasuredCameraDistortion &m, const DVector2 &p) {
  return DVector2((p.x - m.centre.x) / m.halfDiagonal, (p.y - m.centre.y) / m.halfDiagonal);
}

TEST(LensModel, DefaultsAreTheIdentityLens) {
  MeasuredCameraDistortion m;
  double p[6];
  m.getParamArray(p);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], MeasuredCameraDistortion::kDefaultParams[i]);
  EXPECT_EQ(m.excludeBorder, 1);
  EXPECT_EQ(m.halfDiagonal, 0.0f);
  EXPECT_EQ(m.entries.count(), 0);
  EXPECT_FALSE(m.verbose);

  // Identity parameters return their input, up to the single-precision
  // rounding of R and 1/R (relative 1e-7 of the distance from the centre).
  m.setImageSize(4000, 3000);
  for (double x : {0.0, 1.0, 777.25, 2000.0, 3999.0})
    for (double y : {0.0, 13.5, 1500.0, 2999.0}) {
      const DVector2 u = m.undistortPoint(DVector2(x, y));
      const DVector2 d = m.distortPoint(DVector2(x, y));
      EXPECT_NEAR(u.x, x, 1e-3);
      EXPECT_NEAR(u.y, y, 1e-3);
      EXPECT_NEAR(d.x, x, 1e-3);
      EXPECT_NEAR(d.y, y, 1e-3);
    }
}

TEST(LensModel, GeometryOfASquareOfSideTwo) {
  MeasuredCameraDistortion m;
  m.setImageSize(2, 2);
  EXPECT_EQ(m.centre, DVector2(1.0, 1.0));
  EXPECT_EQ(m.halfDiagonal, static_cast<float>(std::sqrt(2.0)));
  EXPECT_EQ(m.invHalfDiagonal, 1.0f / static_cast<float>(std::sqrt(2.0)));
  for (const DVector2 &corner : {DVector2(0, 0), DVector2(2, 0), DVector2(0, 2), DVector2(2, 2)})
    EXPECT_NEAR(normalisedOf(m, corner).length(), 1.0, 1e-7);
}

TEST(LensModel, NumericCasesOfTheMappings) {
  MeasuredCameraDistortion m;
  m.setImageSize(4000, 3000);

  // k0 = 2: (0.5, 0) -> (1, 0) and back after the Newton steps.
  const double k0two[6] = {2, 0, 0, 1, 0, 0};
  DVector2 u = normalisedOf(m, m.undistortPoint(pixelAt(m, 0.5, 0), k0two));
  EXPECT_NEAR(u.x, 1.0, 1e-7);
  EXPECT_NEAR(u.y, 0.0, 1e-12);
  DVector2 d = normalisedOf(m, m.distortPoint(pixelAt(m, 1.0, 0), k0two));
  EXPECT_NEAR(d.x, 0.5, 1e-7);
  EXPECT_NEAR(d.y, 0.0, 1e-12);

  // lambda_x weights y^2 in the horizontal term: fx = 1.075, fy = 1.05.
  const double lambda[6] = {1, 0.1, 0, 1, 1, 0};
  u = MeasuredCameraDistortion::undistortNormalized(DVector2(0.5, 0.5), lambda);
  EXPECT_DOUBLE_EQ(u.x, 0.5 * 1.075);
  EXPECT_DOUBLE_EQ(u.y, 0.5 * 1.05);

  // squeeze 0 leaves only k0 on the vertical axis.
  const double squeezed[6] = {1.2, 0.3, 0.1, 0, 0.05, 0.07};
  u = MeasuredCameraDistortion::undistortNormalized(DVector2(0.4, -0.6), squeezed);
  EXPECT_DOUBLE_EQ(u.y, -0.6 * 1.2);
  EXPECT_GT(u.x, 0.4 * 1.2);

  // The centre pixel maps to itself for any parameters, both ways.
  const Params sets[] = {{{1, 0, 0, 1, 0, 0}}, {{0.9, -0.3, 0.1, 1.05, 0.2, -0.1}}, {{2, 5, -3, 0, 1, 1}}};
  for (const Params &p : sets) {
    EXPECT_EQ(m.undistortPoint(m.centre, p.v), m.centre);
    EXPECT_EQ(m.distortPoint(m.centre, p.v), m.centre);
  }
}

TEST(LensModel, MembersAndParameterOverloadsAgree) {
  MeasuredCameraDistortion m;
  m.setImageSize(640, 480);
  const double p[6] = {0.97, -0.12, 0.03, 1.01, 0.02, -0.015};
  m.setParamArray(p);
  CalibrationEntry e;
  m.getParams(e);
  EXPECT_EQ(e.k1, -0.12);
  EXPECT_EQ(e.lambda_y, -0.015);
  const DVector2 q(17.5, 401.0);
  EXPECT_EQ(m.undistortPoint(q), m.undistortPoint(q, p));
  EXPECT_EQ(m.distortPoint(q), m.distortPoint(q, p));
  m.setDefaultParams();
  EXPECT_EQ(m.k1, 0.0);
  m.setParams(e);
  EXPECT_EQ(m.squeeze, 1.01);
  // A row mapped at once equals the pixels mapped one by one, bit for bit:
  // the frame around an odd- and an even-sized image, and stretches that hold
  // the mirrors of only some of their pixels about the centre, or none.
  struct Stretch {
    int w, h, x0, count;
  };
  const Stretch stretches[] = {{641, 479, -1, 643},  {640, 480, -1, 642}, {640, 480, 3, 400},
                               {640, 480, 250, 390}, {641, 479, -1, 200}, {640, 480, 330, 17}};
  // The same positions split into a row of x and one of y.
  DVector2 row[645];
  double xs[645], ys[645];
  for (const Stretch &s : stretches) {
    m.setImageSize(s.w, s.h);
    for (int y : {-1, 0, s.h / 2, s.h - 1, s.h}) {
      m.undistortRow(y, s.x0, s.count, row, p);
      m.undistortRow(y, s.x0, s.count, xs, ys, p);
      for (int i = 0; i < s.count; ++i) {
        const DVector2 one = m.undistortPoint(DVector2(s.x0 + i, y), p);
        ASSERT_EQ(row[i], one) << s.w << " " << s.x0 + i << " " << y;
        ASSERT_EQ(DVector2(xs[i], ys[i]), one) << s.w << " " << s.x0 + i << " " << y;
      }
    }
  }
}

// The inverse undoes the forward mapping over the whole image (and a margin
// around it) for lenses of realistic strength: barrel and pincushion, with the
// anamorphic and asymmetric terms.
TEST(LensModel, NewtonInverseUndoesTheForwardMapping) {
  const Params lenses[] = {
      {{1, -0.2, 0.03, 1, 0, 0}},
      {{1, 0.15, -0.04, 1, 0, 0}},
      {{0.95, -0.08, 0.01, 1.02, 0.01, -0.02}},
      {{1.05, 0.05, 0.02, 0.98, -0.03, 0.03}},
      {{1, -0.3, 0.08, 1, 0, 0}},
      {{0.9, 0.1, -0.05, 1.01, 0.05, 0.05}},
  };
  MeasuredCameraDistortion m;
  m.setImageSize(4000, 3000);
  for (const Params &p : lenses) {
    double worst = 0.0;
    for (int iy = -2; iy <= 32; ++iy)
      for (int ix = -2; ix <= 42; ++ix) {
        const DVector2 q(ix * 100.0, iy * 100.0);
        const DVector2 back = m.undistortPoint(m.distortPoint(q, p.v), p.v);
        const DVector2 there = m.distortPoint(m.undistortPoint(q, p.v), p.v);
        worst = std::fmax(worst, std::fmax((back - q).length(), (there - q).length()));
      }
    // Within a thousandth of a pixel; the single-precision R and 1/R alone
    // account for about 2e-4 of it at the corners.
    EXPECT_LT(worst, 1e-3) << "k1 " << p.v[1] << " k2 " << p.v[2];
  }
}

// Points mapped back together equal them mapped one at a time, bit for bit:
// inside the image, far outside it, and with the determinant's floor; in runs
// of every length around the vector widths and the run of 64.
TEST(LensModel, PointsMappedBackTogetherAsOneByOne) {
  const Params lenses[] = {
      {{0.97, 0.06, 0.02, 1, 0, 0}}, {{0.9, 0.1, -0.05, 1.01, 0.05, 0.05}}, {{1e-7, 0, 0, 1, 0, 0}}};
  for (const Params &p : lenses) {
    MeasuredCameraDistortion m;
    m.setImageSize(601, 397);
    m.setParamArray(p.v);
    std::vector<DVector2> points;
    for (int i = 0; i < 150; ++i) points.emplace_back(i * 37 % 1900 - 650.0, i * 53 % 1300 - 450.0 + 0.25 * i);
    for (const int count : {0, 1, 7, 8, 9, 63, 64, 65, 150}) {
      std::vector<DVector2> together(static_cast<size_t>(count) + 1, DVector2(-1, -1));
      m.distortPoints(points.data(), count, together.data());
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(together[static_cast<size_t>(i)], m.distortPoint(points[static_cast<size_t>(i)]))
            << i << " of " << count;
      EXPECT_EQ(together[static_cast<size_t>(count)], DVector2(-1, -1));
    }
  }
}

// With k0 = 1e-7 the Jacobian's determinant at the start is 1e-14, below the
// 1e-12 floor, so every step divides by 1e-12 instead: x(n+1) = 0.99 x(n) +
// 1e5 a. After exactly 16 steps x = 1e7 a (1 - 0.99^16), far from the true
// inverse 1e7 a; a 15th or 17th step would land 6 % away from it.
TEST(LensModel, NewtonKeepsSixteenStepsAndTheDeterminantFloor) {
  MeasuredCameraDistortion m;
  m.setImageSize(2000, 2000);
  const double p[6] = {1e-7, 0, 0, 1, 0, 0};
  const double a = 0.5;
  const DVector2 d = normalisedOf(m, m.distortPoint(pixelAt(m, a, 0), p));
  const double expected = 1e7 * a * (1.0 - std::pow(0.99, 16));
  EXPECT_NEAR(d.x / expected, 1.0, 1e-6);
  EXPECT_EQ(d.y, 0.0);

  // Far outside the image with a strong lens the 16th step is returned as it
  // is; it stays a number that callers can test against the image bounds.
  const double strong[6] = {1, 0.5, 0.2, 1, 0, 0};
  const DVector2 target(2000, 1200);
  const DVector2 far = m.distortPoint(pixelAt(m, target.x, target.y), strong);
  EXPECT_TRUE(std::isfinite(far.x) && std::isfinite(far.y));
  const DVector2 forward = normalisedOf(m, m.undistortPoint(far, strong));
  EXPECT_GT((forward - target).length(), target.length()); // not converged
}

TEST(LensModel, LogIsSilentUnlessVerbose) {
  MeasuredCameraDistortion m;
  testing::internal::CaptureStdout();
  m.log("hidden %d\n", 1);
  m.setVerbose(true);
  m.log("shown %d\n", 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 2\n");
}

} // namespace
