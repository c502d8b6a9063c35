#pragma once

// Axis-aligned bounds: minimum then maximum, six floats as the voxel tables store them.
// The empty box (1e20 / -1e20) grows to exactly the first thing added to it.

#include "scenelang/vector.h"

namespace KUtils {

struct Box {
  Vector pmin, pmax;

  Box() = default;
  explicit Box(int) { init(); }
  Box(const Vector &lo, const Vector &hi) : pmin(lo), pmax(hi) {}

  void init() {
    pmin = Vector(1e20f, 1e20f, 1e20f);
    pmax = Vector(-1e20f, -1e20f, -1e20f);
  }
  bool isEmpty() const { return pmin.x > pmax.x || pmin.y > pmax.y || pmin.z > pmax.z; }

  Box &operator+=(const Box &o) {
    for (int i = 0; i < 3; ++i) {
      if (o.pmin[i] < pmin[i]) pmin[i] = o.pmin[i];
      if (o.pmax[i] > pmax[i]) pmax[i] = o.pmax[i];
    }
    return *this;
  }
  Box &operator+=(const Vector &p) { return *this += Box(p, p); }
  bool operator==(const Box &o) const { return pmin == o.pmin && pmax == o.pmax; }

  Vector center() const { return (pmin + pmax) * 0.5f; }
};

static_assert(sizeof(Box) == 24, "Box is a file record");

} // namespace KUtils
