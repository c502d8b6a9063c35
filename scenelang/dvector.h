#pragma once

// A vector in double precision: the vectors that scene expressions compute with.

#include "scenelang/vector.h"

namespace KUtils {

// A double rounded to single precision, the rounding kept even where the result is
// widened straight back: GCC 12's SLP vectorizer drops such a float(double) -> double
// round trip when it pairs two of them (x86-64, -O2), which would leave double results
// where the scene language promises singles.
inline float roundToSingle(double d) {
  float f = float(d);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm("" : "+x"(f));
#elif defined(__GNUC__)
  asm("" : "+r"(f));
#endif
  return f;
}

struct DVector {
  double x = 0.0, y = 0.0, z = 0.0;

  DVector() = default;
  DVector(double ax, double ay, double az) : x(ax), y(ay), z(az) {}

  // Each component rounded to the nearest float.
  Vector toVector() const { return Vector(roundToSingle(x), roundToSingle(y), roundToSingle(z)); }
  bool operator==(const DVector &o) const { return x == o.x && y == o.y && z == o.z; }
};

} // namespace KUtils
