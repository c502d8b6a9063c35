#pragma once

// A vector in double precision: the vectors that scene expressions compute with.

#include "scenelang/vector.h"

namespace KUtils {

struct DVector {
  double x = 0.0, y = 0.0, z = 0.0;

  DVector() = default;
  DVector(double ax, double ay, double az) : x(ax), y(ay), z(az) {}

  // Each component rounded to the nearest float.
  Vector toVector() const { return Vector(float(x), float(y), float(z)); }
  bool operator==(const DVector &o) const { return x == o.x && y == o.y && z == o.z; }
};

}  // namespace KUtils
