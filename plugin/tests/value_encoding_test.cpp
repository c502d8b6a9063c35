// The vector helpers: matrix times vector in single precision and in the renderer's order
// of summation, vectors as Ruby Arrays (inside an embedded Ruby), and random colours that
// stay in 0..1 on this C library and draw their components last to first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "plugin/value_encoding.h"
#include "plugin/tests/embedded_ruby_main.h"

using Kelo::Matrix;
using Kelo::Vector;
using KeloPlugin::multiplyMatrixVector;

TEST(ValueEncoding, MatrixTimesVector) {
  const Matrix identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(multiplyMatrixVector(identity, Vector{1.5f, -2, 0.25f}), (Vector{1.5f, -2, 0.25f}));

  // The quarter turn about z: columns (0, 1, 0), (-1, 0, 0), (0, 0, 1).
  const Matrix quarter{{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}};
  EXPECT_EQ(multiplyMatrixVector(quarter, Vector{1, 0, 0}), (Vector{0, 1, 0}));
  EXPECT_EQ(multiplyMatrixVector(quarter, Vector{0, 1, 0}), (Vector{-1, 0, 0}));
  EXPECT_EQ(multiplyMatrixVector(quarter, Vector{2, 3, 4}), (Vector{-3, 2, 4}));

  // No offset, and columns scaled by their component.
  const Matrix scale{{{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}};
  EXPECT_EQ(multiplyMatrixVector(scale, Vector{1, 1, 1}), (Vector{2, 3, 4}));

  // The sum runs (x c0 + y c1) + z c2 in single precision: 1e8 - 1e8 + 1 is 1 that way,
  // while 1e8 + (-1e8 + 1) would be 0.
  const Matrix order{{{1e8f, 0, 0}, {-1e8f, 0, 0}, {1, 0, 0}}};
  EXPECT_EQ(multiplyMatrixVector(order, Vector{1, 1, 1}).x, 1.0f);
}

TEST(ValueEncoding, VectorsBecomeArraysOfThreeFloats) {
  const VALUE array = KeloPlugin::vectorToArray(Vector{0.1f, -2, 3.5f});
  ASSERT_TRUE(RB_TYPE_P(array, T_ARRAY));
  ASSERT_EQ(RARRAY_LEN(array), 3);
  const float expected[] = {0.1f, -2, 3.5f};
  for (long i = 0; i < 3; ++i) {
    const VALUE element = rb_ary_entry(array, i);
    EXPECT_TRUE(RB_FLOAT_TYPE_P(element)) << i;
    // The single-precision value widened, not its decimal text re-read.
    EXPECT_EQ(RFLOAT_VALUE(element), static_cast<double>(expected[i])) << i;
  }
}

TEST(ValueEncoding, RandomColoursStayInZeroToOneAndDrawTheirComponentsLastToFirst) {
  std::srand(12345);
  for (int i = 0; i < 20000; ++i) {
    const Kelo::Color c = KeloPlugin::randomColor();
    for (float component : {c.r, c.g, c.b}) {
      ASSERT_GE(component, 0.0f) << i;
      ASSERT_LE(component, 1.0f) << i;
    }
  }

  std::srand(99);
  const int first = std::rand() & 0x7FFF, second = std::rand() & 0x7FFF, third = std::rand() & 0x7FFF;
  std::srand(99);
  const Kelo::Color c = KeloPlugin::randomColor();
  const float scale = 1.0f / 32767.0f;
  EXPECT_EQ(c.b, static_cast<float>(first) * scale);
  EXPECT_EQ(c.g, static_cast<float>(second) * scale);
  EXPECT_EQ(c.r, static_cast<float>(third) * scale);
}

int main(int argc, char **argv) { return KeloPluginTest::runTestsInRuby(argc, argv); }
