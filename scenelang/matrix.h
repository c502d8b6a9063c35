#pragma once

// 3x3 matrix kept as its three columns: a point p maps to p.x*c[0] + p.y*c[1] + p.z*c[2].
// Stored files and the scene values hold exactly these nine floats, column after column.

#include "scenelang/vector.h"

namespace KUtils {

struct Matrix {
  Vector c[3];

  Matrix() = default;
  Matrix(const Vector &c0, const Vector &c1, const Vector &c2) : c{c0, c1, c2} {}

  static Matrix identity() { return Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)); }

  Vector &operator[](int i) { return c[i]; }
  const Vector &operator[](int i) const { return c[i]; }

  Vector operator*(const Vector &p) const { return c[0] * p.x + c[1] * p.y + c[2] * p.z; }
  Matrix operator*(const Matrix &o) const { return Matrix(*this * o.c[0], *this * o.c[1], *this * o.c[2]); }
  bool operator==(const Matrix &o) const { return c[0] == o.c[0] && c[1] == o.c[1] && c[2] == o.c[2]; }

  // In double precision: the sign decides whether a matrix mirrors.
  double determinant() const {
    const double ax = c[0].x, ay = c[0].y, az = c[0].z;
    const double bx = c[1].x, by = c[1].y, bz = c[1].z;
    const double cx = c[2].x, cy = c[2].y, cz = c[2].z;
    return cx * (ay * bz - az * by) + cy * (az * bx - ax * bz) + cz * (ax * by - ay * bx);
  }
};

} // namespace KUtils
