/*
 * Works out which part of an image a zoomable view shows and paints it, with any calibration
 * marks, into a plain RGB buffer. Zoom counts image pixels per canvas pixel, so a larger number
 * means a smaller picture, and the view centre is in image pixels. Canvas and image sizes must be
 * set first; the fit, the zoom levels and the bounds are derived from them, and clamping and
 * panning rely on bounds updated for the current zoom. Rendering only reads the view and lays down
 * background, picture, marks and frame in that order.
 */
#include "tools/lenscal/window/large_view_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/lenscal/float_image.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "tools/lenscal/marked_line.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "utils/linked_list.h"

// A canvas of 10 pixels or fewer gives a drawing size of zero or less, which fitWhenUnset,
// zoomStep and renderLargeView check for.
void LargeView::setCanvasSize(int width, int height) {
  canvasWidth = width;
  canvasHeight = height;
  drawWidth = width - kMargin;
  drawHeight = height - kMargin;
}

// Unlike fitLevel, this may go below 1: a 400 x 300 image in an 800 x 600 area gets zoom 0.5 and
// is shown at double size. The bounds stay as they were, so updateBounds has to run before the
// next pan.
void LargeView::fitWhenUnset() {
  if (zoom != -1.0f || drawWidth <= 0 || drawHeight <= 0) return;
  cx = static_cast<float>(imageWidth / 2);
  cy = static_cast<float>(imageHeight / 2);
  zoom = std::max(static_cast<float>(imageWidth) / drawWidth, static_cast<float>(imageHeight) / drawHeight);
}

// The tighter direction decides: 4000 x 3000 in an area of 800 x 500 gives max(5, 6) = 6. Both
// drawing sizes must be positive, as this divides by them unchecked.
float LargeView::fitLevel() const {
  const float f = std::max(static_cast<float>(imageWidth) / drawWidth, static_cast<float>(imageHeight) / drawHeight);
  return std::max(f, 1.0f);
}

void LargeView::levels(float out[kLevelCount]) const {
  const float third = 0.6666667f;
  int n = 0;
  out[n++] = fitLevel();
  out[n++] = 1.0f;
  out[n++] = third;
  // Seven doublings of four levels each, plus the three above, fill the 31 entries exactly;
  // another range here needs another kLevelCount, or the array overruns or stays partly unset.
  for (float s = 2.0f; s <= 128.0f; s *= 2.0f) {
    out[n++] = s;
    out[n++] = 1.0f / s;
    out[n++] = third * s;
    out[n++] = third / s;
  }
  std::sort(out, out + kLevelCount);
}

void LargeView::zoomStep(bool out, int n) {
  if (!hasImage() || drawWidth <= 0 || drawHeight <= 0) return;
  float level[kLevelCount];
  levels(level);
  if (zoom == -1.0f) zoom = fitLevel();
  // Looks for the last level not above the present zoom, so a zoom between two levels counts as
  // the lower one.
  int g = 0;
  while (g < kLevelCount - 1 && zoom >= level[g + 1]) ++g;
  g = std::clamp(out ? g + n : g - n, 0, kLevelCount - 1);
  zoom = level[g];
  updateBounds();
  clampCentre();
}

// The centre may come no nearer to an edge than half the visible extent. For an image 4000 wide, a
// drawing width of 800 and zoom 2, that half is 800 and the centre may run from 800 to 3200. Once
// the whole width fits, both limits meet in the middle and panning that way stops.
void LargeView::updateBounds() {
  const float hx = drawWidth * zoom * 0.5f;
  const float hy = drawHeight * zoom * 0.5f;
  if (hx > imageWidth - hx) {
    minX = maxX = imageWidth * 0.5f;
  } else {
    minX = hx;
    maxX = imageWidth - hx;
  }
  if (hy > imageHeight - hy) {
    minY = maxY = imageHeight * 0.5f;
  } else {
    minY = hy;
    maxY = imageHeight - hy;
  }
}

void LargeView::clampCentre() {
  cx = std::max(minX, std::min(maxX, cx));
  cy = std::max(minY, std::min(maxY, cy));
}

// The move is scaled to image pixels: 10 canvas pixels at zoom 2 shift the centre by 20, as far as
// the bounds allow.
bool LargeView::pan(int dx, int dy) {
  if (!hasImage()) return false;
  const float nx = std::max(minX, std::min(maxX, cx + dx * zoom));
  const float ny = std::max(minY, std::min(maxY, cy + dy * zoom));
  const bool moved = nx != cx || ny != cy;
  cx = nx;
  cy = ny;
  return moved;
}

std::string zoomText(float zoom) {
  const float p = 100.0f / zoom;
  char text[64];
  if (p != std::floor(p))
    std::snprintf(text, sizeof text, " @ %.2f%%", p);
  else
    std::snprintf(text, sizeof text, " @ %.0f%%", p);
  return text;
}

int rightDragSteps(int dy, int &remainder) {
  const int a = dy + remainder;
  // Division truncates towards zero, so the remainder keeps the sign of the drag: -40 gives -1
  // step and leaves -8.
  const int steps = a / 32;
  remainder = a - 32 * steps;
  return steps;
}

// Full scale 1.0 becomes 256 and is capped at 255; 0.5 becomes 128.
unsigned char displayByte(float v) {
  return static_cast<unsigned char>(std::floor(std::min(std::max(v * 256.0f, 0.0f), 255.0f)));
}

namespace {

// An RGB buffer: pixels outside it are not drawn.
struct RgbView {
  unsigned char *data;
  int width;
  int height;

  void put(int x, int y, unsigned rgb) const {
    // As unsigned, a negative coordinate turns into a huge one, so one comparison per direction
    // covers both ends.
    if (static_cast<unsigned>(x) >= static_cast<unsigned>(width) ||
        static_cast<unsigned>(y) >= static_cast<unsigned>(height))
      return;
    unsigned char *p = data + (static_cast<long long>(y) * width + x) * 3;
    p[0] = static_cast<unsigned char>(rgb >> 16);
    p[1] = static_cast<unsigned char>(rgb >> 8);
    p[2] = static_cast<unsigned char>(rgb);
  }
};

constexpr unsigned kRed = 0xFF0000;
constexpr unsigned kBlue = 0x0000FF;

struct Placement {
  int ox, oy;   // where the shown part starts on the canvas
  int vw, vh;   // its size on the canvas
  float sx, sy; // its first image position
};

// The offsets are canvas pixels, so the ring has the same size at every zoom, and its open middle
// leaves the measured mark visible.
void drawRing(const RgbView &rgb, const Placement &at, float zoom, double x, double y) {
  static const int offsets[16][2] = {{-1, -3}, {0, -3}, {1, -3}, {-2, -2}, {2, -2}, {-3, -1}, {3, -1}, {-3, 0},
                                     {3, 0},   {-3, 1}, {3, 1},  {-2, 2},  {2, 2},  {-1, 3},  {0, 3},  {1, 3}};
  const int X = static_cast<int>((x - at.sx) / zoom);
  const int Y = static_cast<int>((y - at.sy) / zoom);
  if (X < -3 || X >= at.vw - 3 || Y < -3 || Y >= at.vh - 3) return;
  for (const auto &o : offsets) rgb.put(at.ox + X + o[0], at.oy + Y + o[1], kBlue);
}

// Needs content.grey and content.points, which the caller has checked. While tuning, the working
// entry is preferred to the stored one; with the correction switched off the model keeps its
// default parameters.
void drawOverlay(const RgbView &rgb, const Placement &at, const LargeView &view, const LargeViewContent &content) {
  KUtils::MeasuredCameraDistortion model;
  model.setDefaultParams();
  if (content.stored) {
    if (!content.tuning)
      model.setParams(*content.stored);
    else if (content.applyCorrection)
      model.setParams(content.working ? *content.working : *content.stored);
  }
  model.setImageSize(content.grey->width, content.grey->height);
  const int workingFlags = content.working ? content.working->flags : 0;
  const bool manual = (workingFlags & CalibrationEntry::kManual) != 0;

  KUtils::LinkedList<MarkedLine> lines(1000);
  MarkedLine *line = lines.newItem();
  const CalibrationPoints &points = *content.points;
  for (int i = 0; i < points.count(); ++i) {
    const CalibrationPoint &p = points[i];
    // A negative x is no point but a separator: the points after it belong to the next marked
    // line.
    if (p.measured.x < 0) {
      line = lines.newItem();
      continue;
    }
    KUtils::DVector2 q = p.measured;
    if (content.stored) q = model.undistortPoint(q);
    line->addPoint(q, false);
    const int X = static_cast<int>(std::floor((q.x - at.sx) / view.zoom + 0.5));
    const int Y = static_cast<int>(std::floor((q.y - at.sy) / view.zoom + 0.5));
    if (X >= -1 && X < at.vw - 1 && Y >= -1 && Y < at.vh - 1) {
      static const int cross[5][2] = {{0, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
      for (const auto &o : cross) rgb.put(at.ox + X + o[0], at.oy + Y + o[1], kRed);
    }
    if (!manual && p.ideal.x != -1) drawRing(rgb, at, view.zoom, p.ideal.x, p.ideal.y);
  }
  if (!manual) return;
  lines.reset();
  while (MarkedLine *l = lines.next()) {
    // Two separators in a row, or one at the end, leave a line without points, which cannot be
    // fitted.
    if (l->points.count() == 0) continue;
    l->fit(true);
    const double m = l->slope, b = l->intercept;
    for (int i = 0; i < l->points.count(); ++i) {
      const KUtils::DVector2 &p = l->points[i];
      // The foot of the perpendicular from the point to the fitted line, so the ring shows where
      // the point would lie if the line were straight. With slope 1 and intercept 0, the point (2,
      // 4) gives t = (2 + 4) / 2 = 3 and a ring at (3, 3).
      const double t = (p.x + (p.y - b) * m) / (1 + m * m);
      drawRing(rgb, at, view.zoom, t, m * t + b);
    }
  }
}

} // namespace

std::vector<unsigned char> renderLargeView(const LargeView &view, const LargeViewContent &content) {
  if ((!content.grey && !content.image) || view.drawWidth <= 0 || view.drawHeight <= 0 || view.canvasWidth <= 0 ||
      view.canvasHeight <= 0 || !view.hasImage() || view.zoom <= 0)
    return {};
  const int W = view.canvasWidth, H = view.canvasHeight;
  std::vector<unsigned char> buffer(static_cast<size_t>(W) * H * 3, 255);
  const RgbView rgb{buffer.data(), W, H};
  for (int x = 0; x < W; ++x) {
    rgb.put(x, 0, 0x7F7F7F);
    rgb.put(x, H - 1, 0x7F7F7F);
  }
  for (int y = 0; y < H; ++y) {
    rgb.put(0, y, 0x7F7F7F);
    rgb.put(W - 1, y, 0x7F7F7F);
  }

  const float zoom = view.zoom;
  const int sw = static_cast<int>(view.imageWidth / zoom);
  const int sh = static_cast<int>(view.imageHeight / zoom);
  Placement at{5, 5, view.drawWidth, view.drawHeight, 0.0f, 0.0f};
  // A picture wider than the drawing area fills it, starting half the visible extent left of the
  // centre; a narrower one is centred on the canvas. An image 1000 wide at zoom 2 is 500 wide on a
  // canvas of 810, so it starts at 155.
  if (view.drawWidth < sw) {
    at.sx = std::max(0.0f, view.cx - view.drawWidth * zoom * 0.5f);
  } else {
    at.ox = (W - sw) / 2;
    at.vw = sw;
  }
  if (view.drawHeight < sh) {
    at.sy = std::max(0.0f, view.cy - view.drawHeight * zoom * 0.5f);
  } else {
    at.oy = (H - sh) / 2;
    at.vh = sh;
  }

  const unsigned iw = static_cast<unsigned>(view.imageWidth), ih = static_cast<unsigned>(view.imageHeight);
  float fy = at.sy;
  for (int r = 0; r < at.vh; ++r, fy += zoom) {
    const unsigned iy = static_cast<unsigned>(static_cast<int>(fy));
    float fx = at.sx;
    for (int c = 0; c < at.vw; ++c, fx += zoom) {
      const unsigned ix = static_cast<unsigned>(static_cast<int>(fx));
      // Positions past the last column or row are skipped and leave the canvas white.
      if (ix >= iw || iy >= ih) continue;
      unsigned colour;
      if (content.grey) {
        const unsigned g = content.grey->at(static_cast<int>(ix), static_cast<int>(iy));
        colour = g << 16 | g << 8 | g;
      } else {
        const float *p = content.image->pixel(static_cast<int>(ix), static_cast<int>(iy));
        colour = unsigned(displayByte(p[0])) << 16 | unsigned(displayByte(p[1])) << 8 | displayByte(p[2]);
      }
      rgb.put(at.ox + c, at.oy + r, colour);
    }
  }

  if (content.grey && content.points) drawOverlay(rgb, at, view, content);

  // The frame lies one pixel outside the picture and comes last, so marks that spill over the edge
  // do not break it.
  for (int x = at.ox - 1; x <= at.ox + at.vw; ++x) {
    rgb.put(x, at.oy - 1, 0);
    rgb.put(x, at.oy + at.vh, 0);
  }
  for (int y = at.oy - 1; y <= at.oy + at.vh; ++y) {
    rgb.put(at.ox - 1, y, 0);
    rgb.put(at.ox + at.vw, y, 0);
  }
  return buffer;
}
