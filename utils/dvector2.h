#pragma once

#include <cmath>

// A position or direction in the plane in double precision: pixel positions of
// photos and the normalised coordinates of the lens model.

namespace KUtils {

struct DVector2 {
  double x = 0.0;
  double y = 0.0;

  DVector2() = default;
  DVector2(double x_, double y_) : x(x_), y(y_) {}

  void makeZero() { x = y = 0.0; }
  double length() const { return std::sqrt(x * x + y * y); }
  double lengthSqr() const { return x * x + y * y; }

  DVector2 operator+(const DVector2 &o) const { return DVector2(x + o.x, y + o.y); }
  DVector2 operator-(const DVector2 &o) const { return DVector2(x - o.x, y - o.y); }
  DVector2 operator*(double f) const { return DVector2(x * f, y * f); }
  DVector2 &operator+=(const DVector2 &o) {
    x += o.x;
    y += o.y;
    return *this;
  }

  // Plain comparison of both coordinates, so a vector holding a NaN equals
  // nothing, itself included.
  bool operator==(const DVector2 &o) const { return x == o.x && y == o.y; }
  bool operator!=(const DVector2 &o) const { return !(*this == o); }
};

} // namespace KUtils
