/*
 * Turns mouse positions in a panel into changes of the marked edges, each of which can be undone.
 * fitInto sets the scale and offsets that the conversions divide by, so it has to succeed before a
 * stroke or an erasure. A stroke's press and release each make a new threshold image from the edge
 * map around the mouse and then look in it for a black pixel. Edges and points are hidden by flags
 * and not taken out, so the indices kept in the history stay good.
 */
#include "tools/lenscal/manual_marking.h"

#include <algorithm>
#include <cmath>

#include "tools/lenscal/photo_analysis.h"

namespace {

float distance(FloatPair a, FloatPair b) {
  const float dx = a.x - b.x, dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Pixel reads truncate the position and clamp it into the image.
bool blackAt(const Color8Bit &t, float x, float y) {
  // NaN is refused first because its conversion to int is undefined; clamping before the
  // conversion keeps huge positions within int too.
  if (!t.data || t.width <= 0 || t.height <= 0 || std::isnan(x) || std::isnan(y)) return false;
  const int cx = static_cast<int>(std::min(std::max(x, 0.0f), static_cast<float>(t.width - 1)));
  const int cy = static_cast<int>(std::min(std::max(y, 0.0f), static_cast<float>(t.height - 1)));
  const unsigned char *p = t.data + (static_cast<size_t>(cy) * t.width + cx) * 3;
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

} // namespace

float ManualMarking::imageW() const { return data.image ? static_cast<float>(data.image->width) : 0.0f; }
float ManualMarking::imageH() const { return data.image ? static_cast<float>(data.image->height) : 0.0f; }

void ManualMarking::setImages(Color8Bit *image, Color8Bit *edgeMap) {
  data.image = image;
  data.edgeImage = edgeMap;
  // Without an image the size of -1 makes pressStroke's range test fail for every position.
  data.width = image ? static_cast<float>(image->width) : -1.0f;
  data.height = image ? static_cast<float>(image->height) : -1.0f;
  data.thresholdValid = false;
}

void ManualMarking::fitInto(int w, int h) {
  if (!data.image || data.image->height <= 0 || h <= 0) return;
  const float a = static_cast<float>(data.image->width) / static_cast<float>(data.image->height);
  // A panel wider in shape than the image is filled by height: a 4000 x 3000 image in 1000 x 600
  // is drawn 800 x 600 with offsetX 100 and offsetY 0.
  if (static_cast<float>(w) / static_cast<float>(h) > a) {
    displayHeight = static_cast<float>(h);
    displayWidth = a * static_cast<float>(h);
  } else {
    displayWidth = static_cast<float>(w);
    displayHeight = static_cast<float>(w) / a;
  }
  offsetX = (static_cast<float>(w) - displayWidth) * 0.5f;
  offsetY = (static_cast<float>(h) - displayHeight) * 0.5f;
}

FloatPair ManualMarking::screenToImage(FloatPair s) const {
  return {(s.x - offsetX) / displayWidth * imageW(), (s.y - offsetY) / displayHeight * imageH()};
}

FloatPair ManualMarking::imageToScreen(FloatPair p) const {
  return {p.x / imageW() * displayWidth + offsetX, p.y / imageH() * displayHeight + offsetY};
}

float ManualMarking::localThreshold(float x, float y) const {
  const Color8Bit *map = data.edgeImage;
  if (!map || !map->data || map->width <= 0 || map->height <= 0 || !data.image) return 0.0f;
  const float W = imageW(), H = imageH();
  const float u = x / W, v = y / H;
  // The window is cut off at the image's border, not shifted: in an image 1000 wide it spans about
  // 40 columns at x = 500 but 20 at x = 0.
  const float x0 = std::max(0.0f, u - 0.02f), y0 = std::max(0.0f, v - 0.02f);
  const float x1 = std::min(1.0f, u + 0.02f), y1 = std::min(1.0f, v + 0.02f);
  const float fw = (x1 - x0) * W, fh = (y1 - y0) * H;
  // A position far outside the image gives an empty (or inverted) window.
  if (!(fw >= 1.0f) || !(fh >= 1.0f)) return 0.0f;
  const int ww = static_cast<int>(fw), wh = static_cast<int>(fh);
  Gray8bit window;
  window.setSize(ww, wh);
  if (!window.allocate()) return 0.0f;
  for (int i = 0; i < wh; ++i) {
    // The window is measured on the image but read from the edge map, so the clamp keeps reads
    // inside a map of another size.
    const int row = std::clamp(static_cast<int>(y0 * H + static_cast<float>(i)), 0, map->height - 1);
    for (int j = 0; j < ww; ++j) {
      const int col = std::clamp(static_cast<int>(x0 * W + static_cast<float>(j)), 0, map->width - 1);
      window.data[static_cast<size_t>(i) * ww + j] = map->data[(static_cast<size_t>(row) * map->width + col) * 3];
    }
  }
  return static_cast<float>(otsuThreshold(window));
}

void ManualMarking::makeThresholdImage(int threshold) {
  const Color8Bit *map = data.edgeImage;
  ownThreshold.deallocate();
  if (!map || !map->data) return;
  ownThreshold.setSize(map->width, map->height);
  if (!ownThreshold.allocate()) return;
  const size_t n = static_cast<size_t>(map->width) * map->height * 3;
  // Each colour byte is compared by itself, so a pixel is black only when all three exceed the
  // threshold: with 100, a byte of 100 gives 255 and 101 gives 0.
  for (size_t i = 0; i < n; ++i) ownThreshold.data[i] = map->data[i] <= threshold ? 255 : 0;
  data.thresholdImage = &ownThreshold;
  data.thresholdValid = true;
}

bool ManualMarking::findBlackPixel(FloatPair p, FloatPair &found) const {
  const Color8Bit *t = data.thresholdImage;
  if (!t || !t->data) return false;
  if (blackAt(*t, p.x, p.y)) {
    found = p;
    return true;
  }
  const float wt = static_cast<float>(t->width), ht = static_cast<float>(t->height);
  // For 800 x 600 the limit is 8, so r runs from 1 to 7; with a larger side of 100 or less no
  // square is searched.
  const float limit = std::max(wt, ht) * 0.01f;
  // The squares reach r - 1 to the right and below but r to the left and
  // above, and the first hit in this order wins.
  for (int r = 1; static_cast<float>(r) < limit; ++r) {
    const float rf = static_cast<float>(r);
    for (float X = std::max(p.x - rf, 0.0f); X < std::min(wt, p.x + rf); X += 1.0f)
      for (float Y = std::max(p.y - rf, 0.0f); Y < std::min(ht, p.y + rf); Y += 1.0f)
        if (blackAt(*t, X, Y)) {
          found = {X, Y};
          return true;
        }
  }
  return false;
}

void ManualMarking::recordHistory(int op, int edge, int point) {
  // With five entries of which two are undone, historyPos is 3: both are cut off and the new entry
  // becomes the fourth.
  history.setCount(historyPos);
  HistoryEntry e;
  e.op = op;
  e.edge = edge;
  e.point = point;
  history.append(e);
  historyEnd = historyPos = history.count();
}

// A flip is its own inverse, so undo and redo share this; a stroke start changes nothing.
void ManualMarking::toggle(const HistoryEntry &e) {
  if (e.op == HistoryEntry::StrokeStart || e.edge < 0 || e.edge >= data.edges.count()) return;
  SelectedEdge &edge = data.edges[e.edge];
  if (e.op == HistoryEntry::ToggleEdge) {
    edge.visible = !edge.visible;
  } else if (e.point >= 0 && e.point < edge.pointFlags.count()) {
    edge.pointFlags[e.point] = edge.pointFlags[e.point] ? 0 : 1;
  }
}

void ManualMarking::undo() {
  if (historyPos <= 0) return;
  // For an added edge, a stroke start and three points, historyPos goes from 5 to 1 in one call,
  // and the next call flips the edge.
  const HistoryEntry e = history[--historyPos];
  toggle(e);
  if (e.op != HistoryEntry::TogglePoint) return;
  // The rest of the stroke, and the entry before it whatever it is
  // (normally the stroke's start).
  while (historyPos > 0) {
    const HistoryEntry before = history[--historyPos];
    toggle(before);
    if (before.op != HistoryEntry::TogglePoint) break;
  }
}

void ManualMarking::redo() {
  if (historyPos >= historyEnd) return;
  // Only the start at the current position is skipped; the start of a following stroke ends the
  // loop below, so strokes come back one at a time.
  if (history[historyPos].op == HistoryEntry::StrokeStart) ++historyPos;
  if (historyPos >= historyEnd) return;
  const HistoryEntry e = history[historyPos++];
  toggle(e);
  if (e.op != HistoryEntry::TogglePoint) return;
  while (historyPos < historyEnd && history[historyPos].op == HistoryEntry::TogglePoint) toggle(history[historyPos++]);
}

int ManualMarking::hitTest(FloatPair m) const {
  const int wI = data.image ? data.image->width : 0;
  const float limit = static_cast<float>((wI * wI) / 2) * 0.01f;
  int winner = -1;
  float best = 0;
  for (int i = 0; i < data.edges.count(); ++i) {
    const SelectedEdge &e = data.edges[i];
    if (!e.visible) continue;
    const FloatPair p1 = e.start, p2 = e.end;
    // The cross product alone would also accept clicks far along the line beyond the edge's ends.
    const float reach = distance(p1, p2) * 1.1f;
    if (distance(p1, m) > reach || distance(p2, m) > reach) continue;
    // This is the edge's length times the click's distance from its line. At image width 1000 the
    // limit is 5000, so a 500 pixel edge is picked within 10 pixels and a 250 pixel edge within
    // 20.
    const float score = std::fabs((p2.x - p1.x) * (m.y - p1.y) - (p2.y - p1.y) * (m.x - p1.x));
    if (score < limit && (winner < 0 || score < best)) {
      winner = i;
      best = score;
    }
  }
  return winner;
}

void ManualMarking::removeSelected() {
  const int i = data.selected;
  if (i < 0 || i >= data.edges.count()) return;
  recordHistory(HistoryEntry::ToggleEdge, i, 0);
  data.edges[i].visible = false;
  data.selected = -1;
}

ManualMarking::PressResult ManualMarking::pressStroke(FloatPair mouse, FloatPair &press) {
  press = {-1, -1};
  const FloatPair p = screenToImage(mouse);
  if (!(p.x >= 0 && p.x <= data.width && p.y >= 0 && p.y <= data.height)) return PressOutside;
  makeThresholdImage(static_cast<int>(localThreshold(p.x, p.y)));
  FloatPair snapped;
  if (!findBlackPixel(p, snapped)) return PressNotSnapped;
  // The point is kept as a panel position and releaseStroke converts it back, so the layout must
  // stay the same between press and release.
  press = imageToScreen(snapped);
  return PressSnapped;
}

int ManualMarking::releaseStroke(FloatPair press, FloatPair mouse) {
  const float u = (mouse.x - offsetX) / displayWidth, v = (mouse.y - offsetY) / displayHeight;
  if (!(u > 0 && u < 1 && v > 0 && v < 1)) return -1;
  const FloatPair p = screenToImage(press), r = screenToImage(mouse);
  // One threshold serves both ends: 80 and 101 average to 90.5, cut to 90. The length test below
  // uses the release position before it is snapped.
  makeThresholdImage(static_cast<int>((localThreshold(p.x, p.y) + localThreshold(r.x, r.y)) * 0.5f));
  if (!(distance(r, p) > 35.0f)) return -1;
  FloatPair snapped;
  if (!findBlackPixel(r, snapped)) return -1;
  const int index = data.addEdge(p, snapped);
  recordHistory(HistoryEntry::ToggleEdge, index, 0);
  return index;
}

void ManualMarking::startEraserStroke() { recordHistory(HistoryEntry::StrokeStart, 0, 0); }

int ManualMarking::eraseAt(FloatPair mouse, float radius) {
  int erased = 0;
  for (int i = 0; i < data.edges.count(); ++i) {
    SelectedEdge &e = data.edges[i];
    for (int j = 0; j < e.points.count() && j < e.pointFlags.count(); ++j) {
      // Distances are taken in the panel, so the eraser covers more of the image the smaller it is
      // drawn. Testing the flag keeps a point from being recorded twice as the drag passes again.
      if (radius > distance(imageToScreen(e.points[j]), mouse) && e.pointFlags[j] == 1) {
        recordHistory(HistoryEntry::TogglePoint, i, j);
        e.pointFlags[j] = 0;
        ++erased;
      }
    }
  }
  return erased;
}

void ManualMarking::endEraserStroke() {
  // A stroke that erased nothing leaves no step.
  if (historyPos > 0 && history[historyPos - 1].op == HistoryEntry::StrokeStart) {
    // The press cut off any redo part, so the stroke start is the last entry; those redo steps do
    // not come back.
    history.setCount(history.count() - 1);
    historyEnd = history.count();
    historyPos = std::min(historyPos, historyEnd);
  }
}

float ManualMarking::wheelRadius(float radius, int rotation) {
  // The integer division turns 120 into 1 and -240 into -2, while turns under 100 change nothing.
  return std::max(1.0f, radius + static_cast<float>(rotation / 100));
}
