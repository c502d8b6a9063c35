#include "tools/lenscal/area_resampling.h"

namespace area_resampling {

namespace {

// Keeps the part of the polygon on one side of an axis-parallel line; an edge
// whose end coordinates (across the line) differ by at most 1e-4 adds no
// intersection point.
int clip(const Vertex *in, int n, Vertex *out, bool alongX, float bound, bool keepAbove) {
  auto isIn = [&](const Vertex &v) {
    const float c = alongX ? v.x : v.y;
    return keepAbove ? c >= bound : c < bound;
  };
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const Vertex &a = in[i], &b = in[(i + 1) % n];
    const bool ia = isIn(a), ib = isIn(b);
    if (ia) out[m++] = a;
    if (ia != ib) {
      const float ca = alongX ? a.x : a.y, cb = alongX ? b.x : b.y;
      if (std::fabs(cb - ca) > 1e-4f) {
        const float t = (bound - ca) / (cb - ca);
        Vertex v;
        if (alongX) {
          v.x = bound;
          v.y = a.y + t * (b.y - a.y);
        } else {
          v.x = a.x + t * (b.x - a.x);
          v.y = bound;
        }
        out[m++] = v;
      }
    }
  }
  return m;
}

} // namespace

float polygonArea(const Vertex *v, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) {
    const Vertex &a = v[i], &b = v[(i + 1) % n];
    sum += a.x * b.y - b.x * a.y;
  }
  return std::fabs(sum) * 0.5f;
}

float clippedArea(const Vertex quad[4], int cx, int cy) {
  Vertex a[12], b[12];
  int n = clip(quad, 4, a, true, static_cast<float>(cx), true);
  n = clip(a, n, b, true, static_cast<float>(cx + 1), false);
  n = clip(b, n, a, false, static_cast<float>(cy), true);
  n = clip(a, n, b, false, static_cast<float>(cy + 1), false);
  return n >= 3 ? polygonArea(b, n) : 0.0f;
}

constexpr double kCellLimit = 999999999.0;

int limitCell(double v) { return static_cast<int>(std::max(-kCellLimit, std::min(kCellLimit, v))); }

} // namespace area_resampling
