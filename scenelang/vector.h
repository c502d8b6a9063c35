/*
 * Supplies the float triple and the small inline functions on it, computed in single precision
 * without checks.
 */
#pragma once

// Three single-precision components; points, directions and colours alike.

#include <cmath>

namespace KUtils {

struct Vector {
  float x = 0.0f, y = 0.0f, z = 0.0f;

  Vector() = default;
  Vector(float ax, float ay, float az) : x(ax), y(ay), z(az) {}

  // Any index other than 0 and 1 selects z, so 3 does too.
  float &operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

  Vector operator+(const Vector &o) const { return Vector(x + o.x, y + o.y, z + o.z); }
  Vector operator-(const Vector &o) const { return Vector(x - o.x, y - o.y, z - o.z); }
  Vector operator*(float s) const { return Vector(x * s, y * s, z * s); }
  Vector &operator+=(const Vector &o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  Vector &operator-=(const Vector &o) {
    x -= o.x;
    y -= o.y;
    z -= o.z;
    return *this;
  }
  // Exact comparison: a NaN component makes a vector unequal even to itself.
  bool operator==(const Vector &o) const { return x == o.x && y == o.y && z == o.z; }
};

inline float dot(const Vector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Order sets the sign: x axis by y axis gives (0, 0, 1), swapped (0, 0, -1).
inline Vector cross(const Vector &a, const Vector &b) {
  return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
inline float length(const Vector &a) { return std::sqrt(dot(a, a)); }

} // namespace KUtils
