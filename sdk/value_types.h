#pragma once

#include <string>

namespace Kelo {

// Plain value records of the renderer's property types, copied by value. Their
// float layout matches the library's records and the word arrays.

struct Vector {
  float x = 0.0f, y = 0.0f, z = 0.0f;

  // "Vector(x, y, z)" with each number in the default stream form of a float.
  std::string toString() const;
  bool operator==(const Vector &) const = default;
};

struct Color {
  float r = 0.0f, g = 0.0f, b = 0.0f;
  bool operator==(const Color &) const = default;
};

struct AColor {
  float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
  bool operator==(const AColor &) const = default;
};

struct Matrix {
  Vector v[3];
  bool operator==(const Matrix &) const = default;
};

struct Transform {
  Matrix m;
  Vector offset;
  bool operator==(const Transform &) const = default;
};

static_assert(sizeof(Vector) == 12 && sizeof(Color) == 12 && sizeof(AColor) == 16);
static_assert(sizeof(Matrix) == 36 && sizeof(Transform) == 48);

} // namespace Kelo
