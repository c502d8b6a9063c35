#pragma once

// What the manual analysis's image panel does, without the window: where the
// working image is drawn in the panel and the conversions between panel and
// image positions; the black-and-white threshold image the marking tools make
// from the edge map around the mouse; snapping a position to an edge pixel;
// the undo history of edges added or removed and of points erased; picking
// the edge under a right click; and what a stroke of the edge selector and a
// drag of the eraser do to the record. The panel window forwards its mouse
// and keys here, so all of it is tested without a mouse.

#include "tools/lenscal/edge_tracing.h"
#include "utils/table.h"

// One undoable step.
struct HistoryEntry {
  enum Op {
    ToggleEdge = 0,  // an edge was added or removed (its `visible` toggled)
    TogglePoint = 1, // one point was erased (its flag toggled)
    StrokeStart = 2, // an eraser stroke begins here
  };
  int op = ToggleEdge;
  int edge = 0;
  int point = 0;
};

class ManualMarking {
public:
  // Works on a copy of the photo's record.
  explicit ManualMarking(const ManualAnalysisData &record) : data(record) {}
  ManualMarking(const ManualMarking &) = delete;
  ManualMarking &operator=(const ManualMarking &) = delete;
  virtual ~ManualMarking() = default;

  // The working image and its edge map (not owned); the record takes the
  // image's size and its threshold image must be made again.
  void setImages(Color8Bit *image, Color8Bit *edgeMap);

  // The whole image, centred and as large as a panel of w x h allows.
  void fitInto(int w, int h);
  FloatPair screenToImage(FloatPair s) const;
  FloatPair imageToScreen(FloatPair p) const;

  // Otsu's threshold of the edge map in a window of 4 % of the image around
  // (x, y); 0 for an empty window.
  float localThreshold(float x, float y) const;
  // ownThreshold = 255 where the edge map is at most `threshold`, else 0
  // (black = edge pixel); the record's threshold image from then on.
  void makeThresholdImage(int threshold);
  // (x, y) when it is black, else the first black pixel of growing squares
  // (column by column) while their half side stays below 1 % of the larger
  // side of the threshold image.
  bool findBlackPixel(FloatPair p, FloatPair &found) const;

  // History: a new entry discards the redo part.
  void recordHistory(int op, int edge, int point);
  // Ctrl+Z: one step back; an eraser stroke's points go back together.
  void undo();
  // Ctrl+Y: one step forward (over an eraser stroke's start).
  void redo();

  // The visible edge a right click at an image position picks: both ends
  // within 1.1 lengths, the smallest |cross product| below the limit, the
  // first on ties; -1 for none.
  int hitTest(FloatPair m) const;
  // "Remove Line": hides the selected edge (one undo step) and selects none.
  void removeSelected();

  // The edge selector's press at a panel position.
  enum PressResult { PressOutside, PressNotSnapped, PressSnapped };
  // On PressSnapped `press` is the snapped point as a panel position.
  PressResult pressStroke(FloatPair mouse, FloatPair &press);
  // The release of a stroke pressed at the panel position `press`: the
  // index of the edge it added (one undo step), or -1 when the release is
  // outside the image, the stroke is 35 image pixels or shorter, or the
  // release snaps nowhere.
  int releaseStroke(FloatPair press, FloatPair mouse);

  // The eraser: a press records a stroke start, each position erases the
  // kept points nearer than `radius` panel pixels (one undo entry each), and
  // a release drops the stroke start again when nothing was erased.
  void startEraserStroke();
  int eraseAt(FloatPair mouse, float radius);
  void endEraserStroke();
  // The radius after a wheel turn (one notch of 120 changes it by 1; never
  // below 1).
  static float wheelRadius(float radius, int rotation);

  ManualAnalysisData data;
  Color8Bit ownThreshold;
  float displayWidth = 0, displayHeight = 0;
  float offsetX = 0, offsetY = 0;
  KUtils::Table<HistoryEntry, 100> history;
  int historyEnd = 0; // valid entries
  int historyPos = 0; // entries applied

private:
  // The working image's size as floats (0 without an image).
  float imageW() const;
  float imageH() const;
  void toggle(const HistoryEntry &e);
};
