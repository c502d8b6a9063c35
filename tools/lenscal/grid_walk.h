#pragma once

// Following the chart's black lines from intersection to intersection in a
// black-and-white photo (0 black, 255 white). The walk starts at the
// central bud and records every intersection with its grid column and row.

#include "tools/lenscal/calibration_point.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "utils/dvector2.h"
#include "utils/error_chain.h"

// Directions of a step.
enum GridDirection { kGridUp = 0, kGridLeft = 1, kGridRight = 2, kGridDown = 3 };

// Step results.
enum GridStepResult {
  kStepMoved = 1,      // reached the next intersection
  kStepEnd = 0,        // no further intersection that way (the cursor stays)
  kStepBroken = -1,    // the line broke off, or no intersection within 1.5 cells
  kStepLeftImage = -2, // the image border came more than half a cell after the last one
};

struct DarkRun {
  int length = 0;      // 0 when the scan met no dark pixel
  float centre = 1e9f; // offset from the start along the scan
};

// The longest run of non-white pixels among start + k * (dx, dy) for
// k = -h..h; of equally long runs the one whose centre lies nearest the
// start. Pixels outside the image are skipped.
DarkRun longestDarkRun(const Gray8bit &image, int x, int y, int dx, int dy, int h);

struct GridCursor {
  const Gray8bit *image = nullptr;
  int cellSize = 0;
  int quarterCell = 1;
  int lineWidth = 0;
  int minLineRun = 1;
  KUtils::DVector2 position; // precise position of the last intersection reached
  int x = 0, y = 0;          // pixel position of the cursor
  int column = 0, row = 0;   // grid position of the last intersection reached

  int step(int direction);

private:
  bool testCrossing(int dx, int dy, int px, int py);
};

// Walks the whole grid from the cursor (set up at the bud's upper edge,
// grid position (0, 0)) and appends one point per intersection after the
// bud's own point; checks that the points fill the rectangle they span.
KUtils::ErrorChain walkGrid(GridCursor &cursor, CalibrationPoints &points);
