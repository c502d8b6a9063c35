// Transform blending: endpoints, rotations along the shortest arc, scale and mirrored
// matrices, the plain blend of singular matrices, the offsets and the fixed point.
// With KELO_TRANSFORM_DUMP set, the cases and their results are also written to that
// file for the independent reference in transform_interpolation_test.py.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "scenelang/transform_interpolation.h"

using namespace KUtils;

namespace {

// Single-precision inputs are derived from this in double and rounded once, so a test angle
// carries only the rounding of its sine and cosine.
const double kPi = 3.14159265358979323846;

// The vectors are columns, the images of the axes: rotation('z', 90) sends x to (0, 1, 0), give or
// take rounding. A letter other than 'x' or 'y' turns about z.
Matrix rotation(char axis, double degrees) {
  const float c = float(std::cos(degrees * kPi / 180.0)), s = float(std::sin(degrees * kPi / 180.0));
  switch (axis) {
  case 'x': return Matrix(Vector(1, 0, 0), Vector(0, c, s), Vector(0, -s, c));
  case 'y': return Matrix(Vector(c, 0, -s), Vector(0, 1, 0), Vector(s, 0, c));
  default: return Matrix(Vector(c, s, 0), Vector(-s, c, 0), Vector(0, 0, 1));
  }
}

// One negative factor mirrors, which the mirrored cases rely on; a third factor of that sign
// mirrors again.
Matrix scale(float x, float y, float z) { return Matrix(Vector(x, 0, 0), Vector(0, y, 0), Vector(0, 0, z)); }

// EXPECT rather than ASSERT, so one run reports each element that is off, with its column and row.
void expectNear(const Matrix &a, const Matrix &b, float tolerance, const std::string &what) {
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a.c[c][k], b.c[c][k], tolerance) << what << " column " << c << " row " << k;
}

// One line of the dump. The name is printed bare between spaces, so it must not contain a space
// itself.
struct Case {
  std::string name;
  Matrix a, b;
  double t;
};

std::vector<Case> referenceCases() {
  std::vector<Case> cases;
  const Matrix id = Matrix::identity();
  cases.push_back({"same_rotz90", rotation('z', 90), rotation('z', 90), 0.3});
  // Here 1 + trace is 0, so the quaternion comes from the branch for the largest diagonal element,
  // not from the division by sqrt(1 + trace).
  cases.push_back({"rotx180", id, rotation('x', 180), 0.5});
  // The float cosine of this angle rounds to -1, so only the sine, about 0.000175, still tells
  // which way the turn goes.
  cases.push_back({"rotx179.99", id, rotation('x', 179.99), 0.5});
  cases.push_back({"rotx179.99_t0.25", id, rotation('x', 179.99), 0.25});
  // In this case and the next, 1 + trace of the second matrix is about 3e-6, just above the 1e-6
  // limit. The first quaternion branch is taken with a small, rounded root, and the rescaling to
  // unit length has to repair the result.
  cases.push_back({"rot179.9_oblique", rotation('y', 20), rotation('y', 20) * rotation('z', 179.9), 0.5});
  cases.push_back({"rot179.9_oblique_t0.8", rotation('x', -35), rotation('x', -35) * rotation('y', 179.9), 0.8});
  cases.push_back({"scale2", id, scale(2, 2, 2), 0.5});
  const Matrix mirrored = scale(-1, 1, 1) * rotation('y', 30);
  cases.push_back({"mirrored_same", mirrored, mirrored, 0.5});
  cases.push_back({"mirrored_pair", mirrored, scale(1, -2, 1) * rotation('z', 100), 0.3});
  // 5e-7 lies below the lower cut-off of 1e-6, so the first matrix comes back untouched; the next
  // case does the same at the upper end.
  cases.push_back({"near_start", rotation('y', 40), scale(3, 1, 1), 0.0000005});
  cases.push_back({"near_end", rotation('y', 40), scale(3, 1, 1), 0.9999995});
  // The zero second column cannot be normalised, so decompose gives up and the matrices are
  // blended element by element.
  cases.push_back({"singular", Matrix(Vector(1, 0, 0), Vector(0, 0, 0), Vector(0, 0, 1)), rotation('x', 60), 0.4});
  // The seed fixes the generator, but the distribution and the order in which arguments are
  // evaluated are up to the compiler and library. The matrices can therefore differ between
  // builds, which is why the dump holds them in full.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int i = 0; i < 12; ++i) {
    // Rotation times a shear-and-scale with a positive diagonal.
    Matrix m[2];
    for (Matrix &x : m) {
      const Matrix r = rotation('z', 180.0 * u(rng)) * rotation('x', 180.0 * u(rng)) * rotation('y', 180.0 * u(rng));
      // The diagonal stays between 0.5 and 1.5, so the determinant, its product, is at least about
      // 0.125: no random matrix is singular or mirrored.
      const Matrix s(Vector(1.0f + 0.5f * u(rng), 0, 0), Vector(0.3f * u(rng), 1.0f + 0.5f * u(rng), 0),
                     Vector(0.3f * u(rng), 0.3f * u(rng), 1.0f + 0.5f * u(rng)));
      x = r * s;
    }
    // The weights run from 0.05 in steps of 0.075 up to 0.875, clear of both cut-offs.
    cases.push_back({"random" + std::to_string(i), m[0], m[1], 0.05 + 0.075 * i});
  }
  return cases;
}

TEST(InterpolateMatrix, EndpointsAreExact) {
  const Matrix a = rotation('y', 40), b = scale(3, 1, 1);
  // Exact equality holds because weights this close to 0 or 1 return the input itself, without a
  // trip through quaternions.
  EXPECT_TRUE(interpolateMatrix(a, b, 0.0000005) == a);
  EXPECT_TRUE(interpolateMatrix(a, b, 0.9999995) == b);
  const Transform ta(a, 0, 10, 0), tb(b, 10, 0, 0);
  const Transform near = interpolateTransform(ta, tb, 0.0000005);
  EXPECT_TRUE(near.m == a);
  // Offsets have no cut-off: at the same weight the matrix is exactly a, while x has already moved
  // by 10 * 5e-7.
  EXPECT_DOUBLE_EQ(near.offset[0], 10 * 0.0000005);
  EXPECT_DOUBLE_EQ(near.offset[1], 10 * (1 - 0.0000005));
}

TEST(InterpolateMatrix, RotationsTurnAlongTheShortestArc) {
  expectNear(interpolateMatrix(rotation('z', 90), rotation('z', 90), 0.3), rotation('z', 90), 1e-6f, "same");
  // Exactly half a turn has two shortest arcs: either quarter turn about x is right.
  const Matrix half = interpolateMatrix(Matrix::identity(), rotation('x', 180), 0.5);
  // The sign of z depends on which arc was taken, so only its size is checked.
  EXPECT_NEAR(std::fabs(half.c[1].z), 1.0f, 1e-6f);
  EXPECT_NEAR(half.c[1].y, 0.0f, 1e-6f);
  EXPECT_NEAR(half.c[0].x, 1.0f, 1e-6f);
  // Just short of it the arc follows B's direction.
  expectNear(interpolateMatrix(Matrix::identity(), rotation('x', 179.99), 0.5), rotation('x', 89.995), 2e-5f, "179.99");
}

TEST(InterpolateMatrix, ScaleMirrorAndSingularMatrices) {
  // Both rotations are the identity, so only the triangular factors blend: 0.5 * 1 + 0.5 * 2 = 1.5
  // on the diagonal.
  expectNear(interpolateMatrix(Matrix::identity(), scale(2, 2, 2), 0.5), scale(1.5f, 1.5f, 1.5f), 1e-6f, "scale");
  const Matrix mirrored = scale(-1, 1, 1) * rotation('y', 30);
  const Matrix back = interpolateMatrix(mirrored, mirrored, 0.5);
  expectNear(back, mirrored, 1e-6f, "mirrored");
  // The reflection is kept in the triangular factor, so the blend of two mirrored matrices must
  // not come back as a plain rotation.
  EXPECT_LT(back.determinant(), 0.0);
  const Matrix singular(Vector(1, 0, 0), Vector(0, 0, 0), Vector(0, 0, 1));
  const Matrix b = rotation('x', 60);
  const Matrix blend = interpolateMatrix(singular, b, 0.25);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(blend.c[c][k], 0.75f * singular.c[c][k] + 0.25f * b.c[c][k]);
  // Offsets blend on their own, singular matrices or not.
  const Transform t = interpolateTransform(Transform(singular, 0, 0, 4), Transform(b, 8, 0, 0), 0.25);
  // 0.75 * 0 + 0.25 * 8 = 2 for x, and 0.75 * 4 + 0.25 * 0 = 3 for z.
  EXPECT_DOUBLE_EQ(t.offset[0], 2.0);
  EXPECT_DOUBLE_EQ(t.offset[2], 3.0);
  const FloatTransform f =
      interpolateTransform(FloatTransform(singular, Vector(0, 0, 4)), FloatTransform(b, Vector(8, 0, 0)), 0.25);
  EXPECT_FLOAT_EQ(f.offset.x, 2.0f);
  EXPECT_FLOAT_EQ(f.offset.z, 3.0f);
}

TEST(FindFixedPoint, LandsOnTheRotationAxis) {
  // A quarter turn about z around the point (1, 2): that line is left in place.
  const Matrix r = rotation('z', 90);
  const Vector centre(1, 2, 0);
  // With offset c - R * c the point c maps to itself. Here R * c is (-2, 1, 0), so the offset is
  // (3, 1, 0).
  const FloatTransform t(r, centre - r * centre);
  // The residual at this start is (1, 9, 0) and g is (8, -10, 0). The step takes half of g, which
  // lands on (1, 2, 7) at once. The z coordinate stays as given, since each point of the axis is
  // fixed.
  Vector p(5, -3, 7);
  const Vector result = findFixedPoint(t, p);
  EXPECT_NEAR(result.x, 1.0f, 1e-3f);
  EXPECT_NEAR(result.y, 2.0f, 1e-3f);
  // The start point is also an output: the search moves p itself and returns its final value.
  EXPECT_EQ(result.x, p.x);
  const Vector moved = t * p - p;
  EXPECT_LT(length(moved), 1e-3f);
}

TEST(TransformRecords, LayoutAndConversion) {
  const Transform t(rotation('x', 10), 1.5, -2.25, 3.0);
  const FloatTransform f = t.toFloatTransform();
  EXPECT_TRUE(f.m == t.m);
  EXPECT_FLOAT_EQ(f.offset.y, -2.25f);
  // Nine floats take 36 bytes and the filler four, which puts the doubles on an 8-byte boundary.
  EXPECT_EQ(offsetof(Transform, offset), 40u);
}

// Without the variable the test still runs each case and checks that the result is finite; only
// the writing is left out.
TEST(TransformReference, DumpsCasesForTheIndependentCheck) {
  const char *dump = getenv("KELO_TRANSFORM_DUMP");
  const std::vector<Case> cases = referenceCases();
  FILE *out = dump ? fopen(dump, "w") : nullptr;
  if (dump) {
    ASSERT_NE(out, nullptr);
  }
  for (const Case &c : cases) {
    const Matrix r = interpolateMatrix(c.a, c.b, c.t);
    for (int k = 0; k < 3; ++k)
      ASSERT_TRUE(std::isfinite(r.c[k].x) && std::isfinite(r.c[k].y) && std::isfinite(r.c[k].z)) << c.name;
    if (!out) continue;
    // 17 and 9 significant digits bring a double and a float back exactly. A line holds the name,
    // t and 27 numbers: a, b and the result, column by column.
    fprintf(out, "%s %.17g", c.name.c_str(), c.t);
    for (const Matrix *m : {&c.a, &c.b, &r})
      for (int k = 0; k < 3; ++k)
        fprintf(out, " %.9g %.9g %.9g", double(m->c[k].x), double(m->c[k].y), double(m->c[k].z));
    fprintf(out, "\n");
  }
  if (out) fclose(out);
}

} // namespace
