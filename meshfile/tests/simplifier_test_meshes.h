#pragma once

// Generated meshes for the simplifier tests.

#include <cmath>

#include "meshfile/simplifier_mesh.h"

namespace KUtils {
namespace testmesh {

// An n x n grid of quads (two triangles each) over [0, 1]^2 with a wave in z.
inline void wavyGrid(SimplifierMesh &m, int n, float amplitude = 0.05f) {
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      const float fx = float(x) / float(n), fy = float(y) / float(n);
      m.addVertex(Vector(fx, fy, amplitude * std::sin(6.0f * fx) * std::cos(5.0f * fy)));
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      m.addFace(a, b, d, 0);
      m.addFace(a, d, c, 0);
    }
}

// A closed UV sphere of radius 1 with poles.
inline void sphere(SimplifierMesh &m, int rings, int segments) {
  m.addVertex(Vector(0, 0, 1));
  for (int r = 1; r < rings; ++r) {
    const double t = M_PI * r / rings;
    for (int s = 0; s < segments; ++s) {
      const double p = 2 * M_PI * s / segments;
      m.addVertex(Vector(float(std::sin(t) * std::cos(p)), float(std::sin(t) * std::sin(p)), float(std::cos(t))));
    }
  }
  const int south = m.addVertex(Vector(0, 0, -1));
  auto ring = [segments](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
  for (int s = 0; s < segments; ++s) m.addFace(0, ring(1, s), ring(1, s + 1), 0);
  for (int r = 1; r < rings - 1; ++r)
    for (int s = 0; s < segments; ++s) {
      m.addFace(ring(r, s), ring(r + 1, s), ring(r + 1, s + 1), 0);
      m.addFace(ring(r, s), ring(r + 1, s + 1), ring(r, s + 1), 0);
    }
  for (int s = 0; s < segments; ++s) m.addFace(south, ring(rings - 1, s + 1), ring(rings - 1, s), 0);
}

} // namespace testmesh
} // namespace KUtils
