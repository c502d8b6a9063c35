/*
 * Judges a photographed grid from its measured points, then computes where each point would lie
 * without distortion. processPoints sorts the points into a row-major array and takes the mean
 * cell size, its unit for centring and scale. It checks centring, perspective, rotation and
 * squareness in that order and returns at the first failure. Only a photo that passes gets ideal
 * positions, built from the two axis angles and the slopes that fitLine finds.
 */
#include "tools/lenscal/grid_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "tools/lenscal/lens_errors.h"

double maxPerspDiff = kDefaultMaxPerspDiff;
float maxAxial90AngleDev = kDefaultMaxAxial90AngleDev;
float maxInterCentralDist = kDefaultMaxInterCentralDist;
float maxImageRotationAngle = kDefaultMaxImageRotationAngle;

namespace {

const char *const kProcessContext = "<unnamed>::processPoints";
// Degrees and radians convert through pi as a float holds it.
constexpr double kPi = 3.1415927410125732;

double toDegrees(double radians) { return radians / kPi * 180.0; }

// The mean of the two middle angles of the vectors from or to the centre
// along one axis, always pointing to growing indices.
double axisAngle(const std::vector<KUtils::DVector2> &grid, int a, int b, bool alongColumns) {
  // The index shifts the centre into the middle of the array: with a = 2 and b = 1, position (0,
  // 0) is (0 + 1) * 5 + 0 + 2 = 7.
  auto at = [&](int column, int row) { return grid[(row + b) * (2 * a + 1) + column + a]; };
  const int extent = alongColumns ? a : b;
  std::vector<double> angles;
  for (int i = -extent; i <= extent; ++i) {
    if (i == 0) continue;
    const KUtils::DVector2 p = alongColumns ? at(i, 0) : at(0, i);
    const KUtils::DVector2 c = at(0, 0);
    // Vectors on the negative side are reversed; otherwise the two halves of the axis would give
    // angles 180 degrees apart.
    const double dx = i > 0 ? p.x - c.x : c.x - p.x;
    const double dy = i > 0 ? p.y - c.y : c.y - p.y;
    angles.push_back(std::atan2(dy, dx));
  }
  std::sort(angles.begin(), angles.end());
  // The count is 2 * extent, so it is even. extent must be at least 1, or n / 2 - 1 would wrap;
  // processPoints checks that before calling.
  const size_t n = angles.size();
  return toDegrees((angles[n / 2 - 1] + angles[n / 2]) * 0.5);
}

} // namespace

double pointDistance(const KUtils::DVector2 &a, const KUtils::DVector2 &b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

CalibrationPoint *findPoint(CalibrationPoints &points, int column, int row) {
  for (int i = 0; i < points.count(); ++i)
    if (points[i].column == column && points[i].row == row) return &points[i];
  return nullptr;
}

void fitLine(const double *xs, const double *ys, int n, double &intercept, double &slope) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    sx += xs[i];
    sy += ys[i];
    sxx += xs[i] * xs[i];
    sxy += xs[i] * ys[i];
  }
  // d is 0 when all xs are equal, as with a single value. For xs -1, 0, 1 and ys 0.99, 1, 1.01 it
  // is 3 * 2 - 0 = 6, and the slope is 3 * 0.02 / 6 = 0.01.
  const double d = n * sxx - sx * sx;
  if (std::fabs(d) < 1e-9) {
    slope = 0.0;
    intercept = n > 0 ? ys[0] : 0.0;
    return;
  }
  slope = (n * sxy - sx * sy) / d;
  intercept = (sy - slope * sx) / n;
}

KUtils::ErrorChain processPoints(const Gray8bit &image, AnalysisQuality &quality, CalibrationPoints &points) {
  // The rectangle is taken as symmetric about (0, 0). Columns -2 to 1 give a = 2 and five columns,
  // so the absent fifth one shows up below as unfilled cells.
  int a = 0, b = 0;
  for (int i = 0; i < points.count(); ++i) {
    a = std::max(a, std::abs(points[i].column));
    b = std::max(b, std::abs(points[i].row));
  }
  const int columns = 2 * a + 1, rows = 2 * b + 1;
  // The walk's count check lets only full rectangles through; a repeated
  // point hiding a missing one is caught here rather than read as garbage.
  std::vector<KUtils::DVector2> grid(static_cast<size_t>(columns) * rows);
  std::vector<char> filled(grid.size(), 0);
  int distinct = 0;
  for (int i = 0; i < points.count(); ++i) {
    const size_t k = static_cast<size_t>(points[i].row + b) * columns + points[i].column + a;
    if (!filled[k]) {
      filled[k] = 1;
      ++distinct;
      grid[k] = points[i].measured;
    }
  }
  // axisAngle and the 3 x 3 mean further down read the neighbours at -1 and 1, so both half
  // extents must be at least 1.
  if (a < 1 || b < 1 || distinct != static_cast<int>(grid.size()))
    return makeLensError(kProcessContext, kLensMissingIntersections, static_cast<int>(grid.size()), distinct);
  auto at = [&](int column, int row) { return grid[static_cast<size_t>(row + b) * columns + column + a]; };

  double sum = 0.0;
  int n = 0;
  // Each cell adds its edges from corner (c, r), so c + 1 and r + 1 stay within the grid. With a =
  // 2 and b = 1, eight cells give n = 16.
  for (int r = -b; r < b; ++r)
    for (int c = -a; c < a; ++c) {
      sum += pointDistance(at(c, r), at(c + 1, r)) + pointDistance(at(c, r), at(c, r + 1));
      n += 2;
    }
  const double cell = sum / n;

  // Pixel centres have whole coordinates, so the middle of 101 pixels is 50.
  const KUtils::DVector2 centre((image.width - 1) / 2.0, (image.height - 1) / 2.0);
  quality.interCentralDist = static_cast<float>(pointDistance(centre, at(0, 0)) / cell * 100.0);
  if (quality.interCentralDist > maxInterCentralDist) return makeLensError(kProcessContext, kLensOffCentre);

  const double ab = pointDistance(at(-a, b), at(a, b)), cd = pointDistance(at(a, -b), at(-a, -b));
  const double bc = pointDistance(at(a, b), at(a, -b)), ad = pointDistance(at(-a, b), at(-a, -b));
  // Longer over shorter makes the result independent of which side is nearer: edges of 1030 and
  // 1000 pixels give 3 %.
  const double vertical = std::max(ab, cd) / std::min(ab, cd) - 1.0;
  const double horizontal = std::max(bc, ad) / std::min(bc, ad) - 1.0;
  const double persp = std::max(vertical, horizontal) * 100.0;
  quality.perspDiff = static_cast<float>(persp);
  // The negated comparison also refuses a persp that is NaN, which a plain > would let through.
  if (!(persp <= maxPerspDiff))
    return makeLensError(kProcessContext,
                         vertical >= horizontal ? kLensVerticalPerspective : kLensHorizontalPerspective,
                         std::floor(persp * 10.0) / 10.0, maxPerspDiff);

  const double h = axisAngle(grid, a, b, true);
  quality.imageRotationAngle = static_cast<float>(std::fabs(h));
  if (quality.imageRotationAngle > maxImageRotationAngle) return makeLensError(kProcessContext, kLensRotated);
  const double v = axisAngle(grid, a, b, false);
  // y grows downwards, so the column axis lies near +90 degrees. With h = 1 and v = 91.4 the
  // deviation is 0.4.
  quality.axial90AngleDev = static_cast<float>(std::fabs(h + 90.0 - v));
  if (quality.axial90AngleDev > maxAxial90AngleDev) return makeLensError(kProcessContext, kLensNotSquare);

  // Scale across the grid: how the spacing of rows and columns grows towards
  // one side, as a tilted chart makes it.
  std::vector<double> xs, ys;
  // Spacing is measured between columns -j and j: a = 5 gives j = 2, a span of 4 cells. The
  // minimum of 1 avoids a zero divisor when a = 1.
  const int j = std::max(a / 2, 1);
  for (int r = -b; r <= b; ++r) {
    xs.push_back(r);
    ys.push_back(pointDistance(at(j, r), at(-j, r)) / (2.0 * j * cell));
  }
  double intercept, rowSlope, columnSlope;
  fitLine(xs.data(), ys.data(), static_cast<int>(xs.size()), intercept, rowSlope);
  xs.clear();
  ys.clear();
  const int k = std::max(b / 2, 1);
  for (int c = -a; c <= a; ++c) {
    xs.push_back(c);
    ys.push_back(pointDistance(at(c, k), at(c, -k)) / (2.0 * k * cell));
  }
  fitLine(xs.data(), ys.data(), static_cast<int>(xs.size()), intercept, columnSlope);

  KUtils::DVector2 g(0.0, 0.0);
  for (int r = -1; r <= 1; ++r)
    for (int c = -1; c <= 1; ++c) {
      g.x += at(c, r).x;
      g.y += at(c, r).y;
    }
  g.x /= 9.0;
  g.y /= 9.0;
  const double hr = h / 180.0 * kPi, vr = v / 180.0 * kPi;
  const KUtils::DVector2 stepH(cell * std::cos(hr), cell * std::sin(hr));
  const KUtils::DVector2 stepV(cell * std::cos(vr), cell * std::sin(vr));
  for (int i = 0; i < points.count(); ++i) {
    CalibrationPoint &p = points[i];
    // The factor is 1 at the centre. With rowSlope 0.01 and columnSlope 0, a point in row 2 gets
    // 1.02, and its offsets along both axes grow by 2 %.
    const double f = 1.0 + p.row * rowSlope + p.column * columnSlope;
    p.ideal.x = g.x + p.column * f * stepH.x + p.row * f * stepV.x;
    p.ideal.y = g.y + p.column * f * stepH.y + p.row * f * stepV.y;
  }
  return KUtils::ErrorChain();
}
