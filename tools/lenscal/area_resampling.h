#pragma once

// Area-weighted resampling of one destination pixel: the mean of the source
// cells under the quadrilateral that the pixel's corners map to, each cell
// weighted by the part of it the quadrilateral covers. Shared by the
// whole-image distorter and the batch's row-by-row correction, so both give
// the same bytes.

#include <algorithm>
#include <cmath>

#include "utils/dvector2.h"

namespace area_resampling {

struct Vertex {
  float x, y;
};

float polygonArea(const Vertex *v, int n);
// The area of the quadrilateral inside the cell (cx, cy) .. (cx + 1, cy + 1).
float clippedArea(const Vertex quad[4], int cx, int cy);
// A cell index limited to +-999999999.
int limitCell(double v);
// Past this many cells a quadrilateral (a mapping that runs away) is not
// swept cell by cell: its own area is the total and only the cells over the
// source are visited.
constexpr long long kMaxSweptCells = 4096;

// The pixel whose corners map to the source positions a0 (top left), b0
// (bottom left), b1 (bottom right) and a1 (top right) into d; d is left as it
// is where the mapping gave no number or the quadrilateral has no area.
// Source: width(), height(), inside(x, y) and fetch(x, y, float[4]).
template <class Source>
void areaPixel(const KUtils::DVector2 &a0, const KUtils::DVector2 &b0, const KUtils::DVector2 &b1,
               const KUtils::DVector2 &a1, const Source &source, float d[4]) {
  const Vertex quad[4] = {{static_cast<float>(a0.x), static_cast<float>(a0.y)},
                          {static_cast<float>(b0.x), static_cast<float>(b0.y)},
                          {static_cast<float>(b1.x), static_cast<float>(b1.y)},
                          {static_cast<float>(a1.x), static_cast<float>(a1.y)}};
  float minX = quad[0].x, maxX = quad[0].x, minY = quad[0].y, maxY = quad[0].y;
  for (const Vertex &v : quad) {
    minX = std::min(minX, v.x);
    maxX = std::max(maxX, v.x);
    minY = std::min(minY, v.y);
    maxY = std::max(maxY, v.y);
  }
  if (!(minX == minX && maxX == maxX && minY == minY && maxY == maxY))
    return; // a mapping that gave no number: stays transparent black
  int x0 = limitCell(std::floor(minX)), x1 = limitCell(std::ceil(maxX));
  int y0 = limitCell(std::floor(minY)), y1 = limitCell(std::ceil(maxY));
  x1 = std::max(x1, x0 + 1);
  y1 = std::max(y1, y0 + 1);
  float total = 0.0f, sum[4] = {0, 0, 0, 0};
  const bool sweep = static_cast<long long>(x1 - x0) * (y1 - y0) <= kMaxSweptCells;
  if (!sweep) {
    total = polygonArea(quad, 4);
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, source.width());
    y1 = std::min(y1, source.height());
  }
  for (int cy = y0; cy < y1; ++cy)
    for (int cx = x0; cx < x1; ++cx) {
      const float a = clippedArea(quad, cx, cy);
      if (sweep) total += a;
      if (a > 0.0f && source.inside(cx, cy)) {
        float p[4];
        source.fetch(cx, cy, p);
        for (int ch = 0; ch < 4; ++ch) sum[ch] += a * p[ch];
      }
    }
  // A quadrilateral without area (a mapping that folds the pixel flat)
  // has no mean: it stays transparent black rather than 0/0.
  if (total > 0.0f)
    for (int ch = 0; ch < 4; ++ch) d[ch] = sum[ch] / total;
}

} // namespace area_resampling
