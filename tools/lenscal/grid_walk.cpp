/*
 * Traces a chart's lines pixel by pixel and records the intersections it reaches. step moves the
 * cursor along one line, using longestDarkRun to stay on it, and testCrossing to recognise the
 * next intersection and fix its position. walkGrid first climbs to the top left corner without
 * recording, then reads the rows from left to right and top to bottom. The point at (0, 0) must
 * already be in the list, since the walk goes round it and the final count includes it.
 */
#include "tools/lenscal/grid_walk.h"

#include <cmath>
#include <cstdlib>

#include "tools/lenscal/lens_errors.h"

namespace {

const char *const kDetectContext = "<unnamed>::detectFeatures";

// Both tables are indexed by GridDirection, so their order must match that enum: up, left, right,
// down.
const int kStepX[4] = {0, -1, 1, 0};
const int kStepY[4] = {-1, 0, 0, 1};

bool inside(const Gray8bit &image, int x, int y) { return x >= 0 && y >= 0 && x < image.width && y < image.height; }

void appendPoint(CalibrationPoints &points, const GridCursor &cursor) {
  CalibrationPoint p;
  p.column = cursor.column;
  p.row = cursor.row;
  p.measured = cursor.position;
  // The ideal position is a placeholder until processPoints computes it.
  p.ideal = KUtils::DVector2(-1.0, -1.0);
  points.append(p);
}

KUtils::ErrorChain broken(const GridCursor &cursor, int status) {
  return makeLensError(kDetectContext, kLensBrokenGrid, cursor.column, cursor.row, status);
}

} // namespace

DarkRun longestDarkRun(const Gray8bit &image, int x, int y, int dx, int dy, int h) {
  DarkRun best;
  // last is the offset of the latest white pixel, so k - last is the length of the run ending at
  // k. Dark offsets -1 to 2 give last = -2, length 4 and centre (2 - 2 + 1) / 2 = 0.5.
  int last = -h - 1;
  for (int k = -h; k <= h; ++k) {
    const int px = x + k * dx, py = y + k * dy;
    if (!inside(image, px, py)) continue;
    if (image.at(px, py) == 255) {
      last = k;
      continue;
    }
    const int length = k - last;
    const float centre = (k + last + 1) * 0.5f;
    if (length > best.length || (length == best.length && std::fabs(centre) < std::fabs(best.centre))) {
      best.length = length;
      best.centre = centre;
    }
  }
  return best;
}

bool GridCursor::testCrossing(int dx, int dy, int px, int py) {
  const int q = quarterCell;
  // A crossing line shows as dark runs along the motion on at least one
  // side of the line being followed.
  int sideBest[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    const int sign = side == 0 ? -1 : 1;
    // Three neighbouring scans are tried on each side, so a gap one pixel wide does not hide the
    // crossing line.
    for (int shift = 1; shift >= -1; --shift) {
      const int cx = x + sign * q * px + shift * px, cy = y + sign * q * py + shift * py;
      const DarkRun run = longestDarkRun(*image, cx, cy, -dx, -dy, q);
      if (run.length > sideBest[side]) sideBest[side] = run.length;
    }
  }
  if (sideBest[0] < minLineRun && sideBest[1] < minLineRun) return false;

  // Where the crossing line lies along the motion.
  int counted = 0;
  float sumA = 0.0f;
  for (int side = 0; side < 2; ++side) {
    const int sign = side == 0 ? -1 : 1;
    const DarkRun run = longestDarkRun(*image, x + sign * q * px, y + sign * q * py, -dx, -dy, q);
    if (run.length >= minLineRun) {
      ++counted;
      sumA += run.centre;
    }
  }
  // A crossing seen on one side only is accepted when lineWidth is at least 2: 1 * (1 + 1) fails,
  // 1 * (2 + 1) passes.
  if (counted == 0 || counted * (lineWidth + 1) <= 2) return false;
  const float a = sumA / counted;

  // Where the followed line lies across the motion, a quarter cell ahead and behind.
  counted = 0;
  float sumB = 0.0f;
  for (int sign = 1; sign >= -1; sign -= 2) {
    const DarkRun run = longestDarkRun(*image, x + sign * q * dx, y + sign * q * dy, px, py, q);
    if (run.length >= minLineRun) {
      ++counted;
      sumB += run.centre;
    }
  }
  if (counted == 0) return false;
  const float b = sumB / counted;

  // The scan for a ran against the motion, so a is subtracted: moving right with the crossing 3
  // pixels ahead gives a = -3 and x + 3. Nothing in the cursor changes before this point, so a
  // false result leaves it as it was.
  position.x = static_cast<float>(x - dx * a + px * b);
  position.y = static_cast<float>(y - dy * a + py * b);
  x = static_cast<int>(std::floor(position.x + 0.5));
  y = static_cast<int>(std::floor(position.y + 0.5));
  column += dx;
  row += dy;
  return true;
}

int GridCursor::step(int direction) {
  const int dx = kStepX[direction], dy = kStepY[direction];
  const int px = dy != 0 ? 1 : 0, py = dx != 0 ? 1 : 0;
  const int s = cellSize, q = quarterCell, t = lineWidth;
  const int startX = x, startY = y;
  if (3 * s / 2 < 1) return kStepBroken;
  int moved = 0, gap = 0;
  for (;;) {
    if (!inside(*image, x, y)) {
      // Going back to the start leaves the cursor on its last intersection, from which walkGrid
      // can go on in another direction.
      x = startX;
      y = startY;
      return moved >= s / 2 ? kStepLeftImage : kStepEnd;
    }
    const DarkRun across = longestDarkRun(*image, x, y, px, py, q);
    if (across.length == 0) {
      // Up to lineWidth pixels in a row without a line are bridged by moving straight on.
      if (++gap > t) {
        x = startX;
        y = startY;
        return moved >= s / 2 ? kStepBroken : kStepEnd;
      }
      x += dx;
      y += dy;
    } else {
      gap = 0;
      // A crossing line widens the run across the motion. The distance condition keeps the
      // intersection just left from being found again: with cells of 40 pixels, testing starts
      // after 21 moves.
      if (across.length >= 2 * t && moved > s / 2 && testCrossing(dx, dy, px, py)) return kStepMoved;
      int ci = static_cast<int>(across.centre);
      // The sideways correction is at most one pixel per move, so a wide run at a crossing cannot
      // throw the cursor off its line.
      ci = ci < -1 ? -1 : (ci > 1 ? 1 : ci);
      x += dx + ci * px;
      y += dy + ci * py;
    }
    if (++moved >= 3 * s / 2) return kStepBroken;
  }
}

KUtils::ErrorChain walkGrid(GridCursor &cursor, CalibrationPoints &points) {
  int r;
  while ((r = cursor.step(kGridUp)) == kStepMoved) {
  }
  if (r < 0) return broken(cursor, r);
  while ((r = cursor.step(kGridLeft)) == kStepMoved) {
  }
  // Leaving the image on the left is accepted here, because step has put the cursor back on the
  // leftmost intersection.
  if (r == kStepBroken) return broken(cursor, r);

  // rowStart moves down the left edge only; each row is walked with a copy of it.
  GridCursor rowStart = cursor;
  GridCursor afterBud;
  bool haveAfterBud = false;
  for (;;) {
    cursor = rowStart;
    for (;;) {
      appendPoint(points, cursor);
      // Row -1 is read before row 0, so this cursor is ready when the walk gets to the left of the
      // bud. One step down from it reaches (1, 0).
      if (cursor.column == 1 && cursor.row == -1) {
        afterBud = cursor;
        haveAfterBud = true;
      }
      if (cursor.column == -1 && cursor.row == 0) {
        // The bud hides the intersection it sits on: go round it through
        // the point above and to its right.
        if (!haveAfterBud) return makeLensError(kDetectContext, kLensCursorLost);
        cursor = afterBud;
        r = cursor.step(kGridDown);
      } else {
        r = cursor.step(kGridRight);
      }
      if (r != kStepMoved) break;
    }
    if (r < 0) return broken(cursor, r);
    r = rowStart.step(kGridDown);
    if (r == kStepEnd) break;
    if (r < 0) return broken(rowStart, r);
  }

  int a = 0, b = 0;
  for (int i = 0; i < points.count(); ++i) {
    a = std::max(a, std::abs(points[i].column));
    b = std::max(b, std::abs(points[i].row));
  }
  // With a = 2 and b = 1 this is 5 * 3 = 15: 14 walked points and the bud.
  const long long expected = (2LL * a + 1) * (2LL * b + 1);
  if (expected != points.count())
    return makeLensError(kDetectContext, kLensMissingIntersections, static_cast<int>(expected), points.count());
  return KUtils::ErrorChain();
}
