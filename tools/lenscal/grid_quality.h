#pragma once

// How well a calibration photo was taken, from the grid points the walk
// found: grid centre against image centre, perspective, rotation and the
// angle between the axes, each against a tunable threshold; and, for a photo
// that passes, where every point would lie on an undistorted grid.

#include "tools/lenscal/calibration_point.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "utils/dvector2.h"
#include "utils/error_chain.h"

// The four measures of one photo; -1 where a failed earlier step kept a
// measure from being computed.
struct AnalysisQuality {
  float interCentralDist = -1.0f;   // image centre to grid centre, % of one cell
  float perspDiff = -1.0f;          // %
  float axial90AngleDev = -1.0f;    // degrees off a right angle
  float imageRotationAngle = -1.0f; // degrees
};

// The detection thresholds. Read by the analysis without a lock: they are
// changed only from a modal dialog that cannot open during an analysis.
extern double maxPerspDiff;
extern float maxAxial90AngleDev;
extern float maxInterCentralDist;
extern float maxImageRotationAngle;

constexpr double kDefaultMaxPerspDiff = 2.0;
constexpr float kDefaultMaxAxial90AngleDev = 0.5f;
constexpr float kDefaultMaxInterCentralDist = 70.0f;
constexpr float kDefaultMaxImageRotationAngle = 10.0f;

// Checks the grid (points in pixels, a full rectangle of intersections),
// fills the measures in the order they are checked and, when all pass, every
// point's ideal position. The image serves for its size only.
KUtils::ErrorChain processPoints(const Gray8bit &image, AnalysisQuality &quality, CalibrationPoints &points);

// The first point at that grid position, null when none.
CalibrationPoint *findPoint(CalibrationPoints &points, int column, int row);

// Least-squares line y = intercept + slope * x; a degenerate spread gives
// slope 0 and the first y (0 for no values).
void fitLine(const double *xs, const double *ys, int n, double &intercept, double &slope);

double pointDistance(const KUtils::DVector2 &a, const KUtils::DVector2 &b);
