#pragma once

#include "utils/dvector2.h"
#include "utils/table.h"

// A straight edge marked in a photo: its points, the two that lie farthest
// apart, and the least-squares line through them with the sum of the points'
// perpendicular distances from it (the edge's lack of straightness).
struct MarkedLine {
  KUtils::DVector2 endA;
  KUtils::DVector2 endB;
  double length = -1.0; // distance of endA and endB; negative while empty
  double slope = 0.0;   // the line y = slope x + intercept
  double intercept = 0.0;
  KUtils::Table<KUtils::DVector2, 100> points;
  double residual = 0.0;

  MarkedLine() = default;
  MarkedLine(const MarkedLine &other) { *this = other; }
  // Copies everything but `length`, which the target keeps.
  MarkedLine &operator=(const MarkedLine &other);

  // Appends a point, keeps the farthest pair up to date and refits when asked.
  void addPoint(const KUtils::DVector2 &p, bool doFit);
  // Refits the line and the residual to the points when `doFit` is set.
  void fit(bool doFit);
};
