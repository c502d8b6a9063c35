#include "tools/lenscal/marked_line.h"

#include <cmath>

using KUtils::DVector2;

MarkedLine &MarkedLine::operator=(const MarkedLine &other) {
  if (this != &other) {
    endA = other.endA;
    endB = other.endB;
    slope = other.slope;
    intercept = other.intercept;
    residual = other.residual;
    points = other.points;
  }
  return *this;
}

void MarkedLine::addPoint(const DVector2 &p, bool doFit) {
  points.append(p);
  if (length < 0.0) {
    endA = endB = p;
    length = 0.0;
  } else {
    const double d = (p - endB).length();
    const double f = (p - endA).length();
    if (d > length || f > length) {
      if (d > f) {
        endA = p;
        length = d;
      } else {
        endB = p;
        length = f;
      }
    }
  }
  fit(doFit);
}

namespace {

// Relative size under which a spread is taken as none (rounding left over from
// points on one line).
constexpr double kNoSpread = 1e-10;
// A vertical line kept as y = slope x + intercept gets this steepness.
constexpr double kSteepest = 1e12;

} // namespace

void MarkedLine::fit(bool doFit) {
  if (!doFit) return;
  double n = 0, sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
  const int count = points.count();
  for (int i = 0; i < count; ++i) {
    const DVector2 &p = points[i];
    // A point without a position adds nothing to an edge.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    n += 1;
    sx += p.x;
    sy += p.y;
    sxy += p.x * p.y;
    sxx += p.x * p.x;
    syy += p.y * p.y;
  }
  if (n <= 0) {
    slope = intercept = residual = 0.0;
    return;
  }
  const double d = n * sxx - sx * sx;
  const double dy = n * syy - sy * sy;
  // Least squares of y on x measures the points' vertical distances, which
  // for a steep edge say little about its straightness and for a vertical one
  // have no answer at all. An edge that spreads less across x than along y is
  // therefore fitted x on y; the residual is the perpendicular distance either
  // way, so edges of all directions count alike.
  if (d >= dy && d > kNoSpread * n * sxx) {
    slope = (n * sxy - sx * sy) / d;
    intercept = (sxx * sy - sx * sxy) / d;
    const double norm = std::sqrt(slope * slope + 1.0);
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
      const DVector2 &p = points[i];
      if (std::isfinite(p.x) && std::isfinite(p.y)) sum += std::fabs(slope * p.x + intercept - p.y) / norm;
    }
    residual = sum;
    return;
  }
  if (!(dy > kNoSpread * n * syy)) {
    // A single point, or all points on one spot: any line through it.
    slope = 0.0;
    intercept = sy / n;
    residual = 0.0;
    return;
  }
  // x = a y + c.
  const double a = (n * sxy - sx * sy) / dy;
  const double c = (syy * sx - sy * sxy) / dy;
  const double norm = std::sqrt(a * a + 1.0);
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    const DVector2 &p = points[i];
    if (std::isfinite(p.x) && std::isfinite(p.y)) sum += std::fabs(a * p.y + c - p.x) / norm;
  }
  residual = sum;
  // The same line as y = slope x + intercept for those who draw with it,
  // kept finite for an exactly vertical edge.
  slope = std::fabs(a) > 1.0 / kSteepest ? 1.0 / a : (a < 0 ? -kSteepest : kSteepest);
  intercept = -c * slope;
}
