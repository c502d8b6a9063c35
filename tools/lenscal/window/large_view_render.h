#pragma once

// What the large view shows, without a window: the zoom ladder, the view's
// centre and bounds, and the RGB frame buffer with the grid overlay. The
// dialog keeps one LargeView and hands the rendered buffer to its canvas.

#include <string>
#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/calibration_point.h"

class Gray8bit;
class FPImage;

struct LargeView {
  static constexpr int kLevelCount = 31;
  static constexpr int kMargin = 10; // canvas size less the drawing area

  int imageWidth = 0;
  int imageHeight = 0;
  int canvasWidth = 0;
  int canvasHeight = 0;
  int drawWidth = 0; // canvas less 10 in each direction
  int drawHeight = 0;
  float zoom = -1.0f; // image pixels per screen pixel; -1 until the first view
  float cx = 0.0f;    // view centre, image pixels
  float cy = 0.0f;
  float minX = 0.0f, minY = 0.0f, maxX = 0.0f, maxY = 0.0f;

  bool hasImage() const { return imageWidth > 0 && imageHeight > 0; }
  void setCanvasSize(int width, int height);

  // The first view: the image's centre, zoomed so that all of it fits.
  void fitWhenUnset();
  // The zoom level that fits the image, at least 1.
  float fitLevel() const;
  // The 31 levels in ascending order around the fit level.
  void levels(float out[kLevelCount]) const;
  // Moves n levels out (smaller picture) or in; the ends of the list hold.
  void zoomStep(bool out, int n);
  void updateBounds();
  void clampCentre();
  // Pans by screen pixels; true when the centre moved.
  bool pan(int dx, int dy);
};

// " @ 25%", " @ 12.50%".
std::string zoomText(float zoom);

// Right-button drag: the levels to zoom (positive out) for a pointer move of
// dy, 32 pixels a level; the rest is kept for the next move.
int rightDragSteps(int dy, int &remainder);

// What is drawn over the image: the grey photo with its points, or a float
// image (comparison and preview).
struct LargeViewContent {
  const Gray8bit *grey = nullptr;
  const FPImage *image = nullptr;
  const CalibrationPoints *points = nullptr; // grey mode only; may be null
  const CalibrationEntry *stored = nullptr;  // may be null
  const CalibrationEntry *working = nullptr; // the tuned copy of stored
  bool tuning = false;
  bool applyCorrection = true;
};

// The canvas's RGB bytes (canvas width x height x 3), or an empty buffer when
// there is nothing to draw.
std::vector<unsigned char> renderLargeView(const LargeView &view, const LargeViewContent &content);

// One float channel as shown: floor(min(max(v * 256, 0), 255)).
unsigned char displayByte(float v);
