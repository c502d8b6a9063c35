// The manual analysis panel's logic without a window or a mouse: fitting the
// image into the panel, snapping, the local threshold, the stroke rules, the
// eraser, the undo history, the right-click hit test; and Analyze's
// resampling, normalisation, edge check and fit.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tools/lenscal/manual_edge_fit.h"
#include "tools/lenscal/manual_marking.h"
#include "tools/lenscal/measured_camera_distortion.h"

namespace {

void fill(Color8Bit &img, int w, int h, const std::function<int(int, int)> &value) {
  img.deallocate();
  img.setSize(w, h);
  ASSERT_TRUE(img.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int v = value(x, y);
      img.setPixel(x, y, static_cast<uint32_t>(v << 16 | v << 8 | v));
    }
}

// A marking session over a working image and an edge map given as a
// function (the working image itself is plain grey), shown 1:1.
struct Session {
  Color8Bit image, edges;
  ManualAnalysisData record;
  ManualMarking marking{record};

  Session(int w, int h, const std::function<int(int, int)> &edgeValue) {
    fill(image, w, h, [](int, int) { return 128; });
    fill(edges, w, h, edgeValue);
    marking.setImages(&image, &edges);
    marking.fitInto(w, h);
  }
};

TEST(ManualMarking, FitsTheImageIntoThePanel) {
  Color8Bit image;
  fill(image, 1600, 1200, [](int, int) { return 0; });
  ManualAnalysisData record;
  ManualMarking m(record);
  m.setImages(&image, &image);
  EXPECT_EQ(m.data.width, 1600);
  EXPECT_EQ(m.data.height, 1200);
  m.fitInto(800, 400);
  EXPECT_NEAR(m.displayWidth, 533.33, 0.01);
  EXPECT_FLOAT_EQ(m.displayHeight, 400);
  EXPECT_NEAR(m.offsetX, 133.33, 0.01);
  EXPECT_FLOAT_EQ(m.offsetY, 0);
  const FloatPair p = m.screenToImage({133.333f + 266.667f, 200});
  EXPECT_NEAR(p.x, 800, 0.01);
  EXPECT_NEAR(p.y, 600, 0.01);
  const FloatPair s = m.imageToScreen({1600, 1200});
  EXPECT_NEAR(s.x, 666.67, 0.01);
  EXPECT_NEAR(s.y, 400, 0.01);
  // A tall panel: full width, centred vertically.
  m.fitInto(400, 800);
  EXPECT_FLOAT_EQ(m.displayWidth, 400);
  EXPECT_FLOAT_EQ(m.displayHeight, 300);
  EXPECT_FLOAT_EQ(m.offsetY, 250);
}

TEST(ManualMarking, SnapsToABlackPixelThroughGrowingSquares) {
  // Column 101 is an edge (map 200 > threshold 100: black).
  Session s(300, 250, [](int x, int) { return x == 101 ? 200 : 10; });
  s.marking.makeThresholdImage(100);
  ASSERT_EQ(s.record.thresholdImage, nullptr); // the session's own copy is used
  ASSERT_EQ(s.marking.data.thresholdImage, &s.marking.ownThreshold);
  EXPECT_TRUE(s.marking.data.thresholdValid);
  FloatPair found;
  // On the line: the position itself, fraction kept.
  ASSERT_TRUE(s.marking.findBlackPixel({101.5f, 40.25f}, found));
  EXPECT_FLOAT_EQ(found.x, 101.5f);
  EXPECT_FLOAT_EQ(found.y, 40.25f);
  // One pixel left of it: r = 1 covers columns 99 and 100 only; r = 2 is
  // scanned from the top of column 101.
  ASSERT_TRUE(s.marking.findBlackPixel({100, 60}, found));
  EXPECT_FLOAT_EQ(found.x, 101);
  EXPECT_FLOAT_EQ(found.y, 58);
  // Two pixels right of it (x = 103): the square reaches r to the left, so
  // r = 2 already finds column 101 at its top.
  ASSERT_TRUE(s.marking.findBlackPixel({103, 60}, found));
  EXPECT_FLOAT_EQ(found.x, 101);
  EXPECT_FLOAT_EQ(found.y, 58);
  // Beyond the search (r < 3 for a 300-pixel side): nothing.
  EXPECT_FALSE(s.marking.findBlackPixel({110, 60}, found));

  // No search at all when the larger side is at most 100.
  Session small(100, 80, [](int x, int) { return x == 51 ? 200 : 10; });
  small.marking.makeThresholdImage(100);
  EXPECT_FALSE(small.marking.findBlackPixel({50, 40}, found));
  EXPECT_TRUE(small.marking.findBlackPixel({51, 40}, found));
}

TEST(ManualMarking, LocalThresholdIsOtsuOfAWindowOfFourPercent) {
  // Left half 40, right half 200 in the map: the window around the middle
  // splits at a level between the two; far from the split the window is flat.
  Session s(1000, 800, [](int x, int) { return x < 500 ? 40 : 200; });
  const float t = s.marking.localThreshold(500, 400);
  EXPECT_GE(t, 40);
  EXPECT_LT(t, 200);
  s.marking.makeThresholdImage(static_cast<int>(t));
  const Color8Bit &th = s.marking.ownThreshold;
  EXPECT_EQ(th.data[(400 * 1000 + 499) * 3], 255); // at or below: white
  EXPECT_EQ(th.data[(400 * 1000 + 500) * 3], 0);   // above: black (edge)
  // A corner: the window is clipped to the image (20 x 16 pixels) and still works.
  EXPECT_EQ(s.marking.localThreshold(0, 0), s.marking.localThreshold(5, 5));
  // Far outside: an empty window gives 0.
  EXPECT_EQ(s.marking.localThreshold(-500, -500), 0);
}

// A 600 x 400 map with one strong horizontal edge (rows 199-201) and one
// vertical one (columns 399-401); the panel shows it 1:1.
std::function<int(int, int)> crossingEdges() {
  return [](int x, int y) { return (y >= 199 && y <= 201) || (x >= 399 && x <= 401) ? 250 : 0; };
}

TEST(ManualMarking, StrokesOfMoreThan35PixelsAddATracedEdge) {
  Session s(600, 400, crossingEdges());
  FloatPair press;
  EXPECT_EQ(s.marking.pressStroke({-5, 100}, press), ManualMarking::PressOutside);
  EXPECT_FLOAT_EQ(press.x, -1);
  // A press in an empty area snaps nowhere.
  EXPECT_EQ(s.marking.pressStroke({100, 100}, press), ManualMarking::PressNotSnapped);
  // A press one pixel above the edge snaps onto it.
  ASSERT_EQ(s.marking.pressStroke({100, 198}, press), ManualMarking::PressSnapped);
  EXPECT_NEAR(press.y, 199, 1);

  // Exactly 35 pixels: nothing; 36: an edge, one history step.
  EXPECT_EQ(s.marking.releaseStroke({100, 200}, {135, 200}), -1);
  EXPECT_EQ(s.marking.data.edges.count(), 0);
  EXPECT_EQ(s.marking.historyEnd, 0);
  EXPECT_EQ(s.marking.releaseStroke({100, 200}, {136, 200}), 0);
  ASSERT_EQ(s.marking.data.edges.count(), 1);
  EXPECT_EQ(s.marking.historyEnd, 1);
  EXPECT_EQ(s.marking.history[0].op, HistoryEntry::ToggleEdge);
  const SelectedEdge &e = s.marking.data.edges[0];
  ASSERT_GT(e.points.count(), 500); // followed past both ends of the stroke
  for (int i = 0; i < e.points.count(); ++i) EXPECT_NEAR(e.points[i].y, 200, 1.0) << i;

  // A release that snaps nowhere (35+ px away from any edge) adds nothing and
  // records no history.
  EXPECT_EQ(s.marking.releaseStroke({100, 200}, {100, 100}), -1);
  // A release outside the image adds nothing either.
  EXPECT_EQ(s.marking.releaseStroke({100, 200}, {300, 400}), -1);
  EXPECT_EQ(s.marking.data.edges.count(), 1);
  EXPECT_EQ(s.marking.historyEnd, 1);

  // A press low in a portrait image is taken like any other.
  Session portrait(400, 600, [](int, int y) { return y >= 549 && y <= 551 ? 250 : 5; });
  EXPECT_EQ(portrait.marking.pressStroke({200, 549}, press), ManualMarking::PressSnapped);
}

TEST(ManualMarking, HistoryUndoRedoAndANewStepDiscardingTheRedoPart) {
  Session s(600, 400, crossingEdges());
  ManualMarking &m = s.marking;
  ASSERT_EQ(m.releaseStroke({100, 200}, {300, 200}), 0);
  ASSERT_EQ(m.releaseStroke({400, 50}, {400, 300}), 1);
  EXPECT_EQ(m.historyPos, 2);
  m.undo();
  EXPECT_FALSE(m.data.edges[1].visible);
  EXPECT_TRUE(m.data.edges[0].visible);
  m.redo();
  EXPECT_TRUE(m.data.edges[1].visible);
  m.redo(); // at the end: nothing
  EXPECT_EQ(m.historyPos, 2);
  m.undo();
  m.undo();
  EXPECT_FALSE(m.data.edges[0].visible);
  m.undo(); // empty: nothing
  EXPECT_EQ(m.historyPos, 0);
  m.redo();
  EXPECT_TRUE(m.data.edges[0].visible);
  // A new edge now discards the redo of edge 1.
  ASSERT_EQ(m.releaseStroke({100, 200}, {200, 200}), 2);
  EXPECT_EQ(m.historyEnd, 2);
  EXPECT_EQ(m.history[1].edge, 2);
  m.redo();
  EXPECT_FALSE(m.data.edges[1].visible);

  // Remove Line: hides the selected edge as one undo step.
  m.data.setSelected(0);
  m.removeSelected();
  EXPECT_FALSE(m.data.edges[0].visible);
  EXPECT_EQ(m.data.selected, -1);
  m.undo();
  EXPECT_TRUE(m.data.edges[0].visible);
}

TEST(ManualMarking, AnEraserStrokeIsOneStepAndAnEmptyOneNone) {
  Session s(600, 400, crossingEdges());
  ManualMarking &m = s.marking;
  ASSERT_EQ(m.releaseStroke({100, 200}, {300, 200}), 0);
  const SelectedEdge &e = m.data.edges[0];
  // A click far from every point: no step is left.
  m.startEraserStroke();
  EXPECT_EQ(m.eraseAt({100, 50}, 10), 0);
  m.endEraserStroke();
  EXPECT_EQ(m.historyEnd, 1);
  EXPECT_EQ(m.historyPos, 1);
  // A drag over about 5 points (radius 3 around 250 and 251 on the line).
  m.startEraserStroke();
  const int first = m.eraseAt({250, 200}, 3);
  const int second = m.eraseAt({252, 200}, 3);
  m.endEraserStroke();
  const int erased = first + second;
  EXPECT_GE(erased, 5);
  EXPECT_EQ(m.historyEnd, 2 + erased);
  auto kept = [&] {
    int n = 0;
    for (int i = 0; i < e.pointFlags.count(); ++i) n += e.pointFlags[i];
    return n;
  };
  const int all = e.points.count();
  EXPECT_EQ(kept(), all - erased);
  m.undo();
  EXPECT_EQ(kept(), all);
  EXPECT_EQ(m.historyPos, 1);
  EXPECT_TRUE(e.visible); // the edge's own step stays applied
  m.redo();               // steps over the stroke start
  EXPECT_EQ(kept(), all - erased);
  EXPECT_EQ(m.historyPos, m.historyEnd);
  // Radius 0 or less erases nothing.
  EXPECT_EQ(m.eraseAt({200, 200}, 0), 0);
  EXPECT_EQ(m.eraseAt({200, 200}, -2), 0);

  // A run of erased points not preceded by its stroke start: the undo stops
  // after the entry before the run, whatever it is (here the step that added
  // the vertical edge).
  ASSERT_EQ(m.releaseStroke({400, 50}, {400, 300}), 1);
  const int before = m.historyPos;
  EXPECT_GT(m.eraseAt({400, 100}, 2), 0);
  m.undo();
  EXPECT_FALSE(m.data.edges[1].visible);
  EXPECT_EQ(m.historyPos, before - 1);
  EXPECT_EQ(kept(), all - erased);
  for (int i = 0; i < m.data.edges[1].pointFlags.count(); ++i) EXPECT_EQ(m.data.edges[1].pointFlags[i], 1);
}

TEST(ManualMarking, TheWheelStopsTheRadiusAtOne) {
  EXPECT_FLOAT_EQ(ManualMarking::wheelRadius(10, 120), 11);
  EXPECT_FLOAT_EQ(ManualMarking::wheelRadius(10, -120), 9);
  EXPECT_FLOAT_EQ(ManualMarking::wheelRadius(10, 99), 10); // integer division
  EXPECT_FLOAT_EQ(ManualMarking::wheelRadius(2, -360), 1);
  EXPECT_FLOAT_EQ(ManualMarking::wheelRadius(0.5f, 0), 1);
}

TEST(ManualMarking, RightClickPicksTheEdgeWithTheSmallestScore) {
  Color8Bit image;
  fill(image, 1600, 1200, [](int, int) { return 0; });
  ManualAnalysisData record;
  ManualMarking m(record);
  m.setImages(&image, &image);
  auto edge = [&](FloatPair a, FloatPair b) {
    SelectedEdge e;
    e.start = a;
    e.end = b;
    m.data.edges.append(e);
  };
  edge({100, 100}, {300, 100}); // 0
  edge({100, 110}, {300, 110}); // 1
  edge({100, 110}, {300, 110}); // 2: same as 1
  // Limit: (1600 * 1600 / 2) * 0.01 = 12800, a distance of 64 from a 200-long edge.
  EXPECT_EQ(m.hitTest({200, 103}), 0);
  EXPECT_EQ(m.hitTest({200, 107}), 1);  // equal scores keep the earlier edge
  EXPECT_EQ(m.hitTest({200, 105}), 0);  // tie between 0 and 1: the earlier
  EXPECT_EQ(m.hitTest({200, 300}), -1); // beyond the limit
  // On the line through the edge but farther than 1.1 lengths from one end.
  EXPECT_EQ(m.hitTest({521, 100}), -1);
  EXPECT_EQ(m.hitTest({319, 100}), 0);
  m.data.edges[0].visible = false;
  EXPECT_EQ(m.hitTest({200, 100}), 1);
}

TEST(ManualAnalyze, ResamplesKeptPointsInRunsOfTwentyPixels) {
  ManualAnalysisData data;
  data.width = 1600;
  data.height = 1200; // L = 2000 / 100 = 20
  data.edges.append(SelectedEdge());
  SelectedEdge &e = data.edges[0];
  e.owner = &data;
  for (int i = 0; i <= 50; ++i) {
    e.points.append({static_cast<float>(100 + i), 50});
    e.pointFlags.append(i == 3 ? 0 : 1);
  }
  e.resample(100);
  // Runs 100..120 and 121..141 are emitted, the last run (142..150) is not.
  ASSERT_EQ(e.resampled.count(), 2);
  EXPECT_FLOAT_EQ(e.resampled[0].x, 110);
  EXPECT_FLOAT_EQ(e.resampled[1].x, 131);
  e.dropErasedPoints();
  EXPECT_EQ(e.points.count(), 50);
  EXPECT_EQ(e.pointFlags.count(), 50);
  EXPECT_FLOAT_EQ(e.points[3].x, 104);
  e.resample(100);
  ASSERT_EQ(e.resampled.count(), 2);
  EXPECT_NEAR(e.resampled[0].x, (2310.0 - 103) / 20, 1e-4); // 100..120 without 103
  // All points within L of the first: nothing.
  e.points.setCount(10);
  e.resample(100);
  EXPECT_EQ(e.resampled.count(), 0);
}

TEST(ManualAnalyze, NormalisesByTheWorkingCentreAndHalfDiagonal) {
  ManualAnalysisData data;
  data.edges.append(SelectedEdge());
  data.edges[0].resampled.append({800, 600});
  data.edges[0].resampled.append({1600, 1200});
  data.edges.append(SelectedEdge()); // no resampled point: an empty table
  MarkedEdges list = manual_fit::normalisedEdges(data, 1600, 1200);
  ASSERT_EQ(list.size, 2);
  ASSERT_EQ(list.data[0].count(), 2);
  EXPECT_DOUBLE_EQ(list.data[0][0].x, 0);
  EXPECT_DOUBLE_EQ(list.data[0][1].x, 0.8);
  EXPECT_DOUBLE_EQ(list.data[0][1].y, 0.6);
  EXPECT_EQ(list.data[1].count(), 0);
  list = manual_fit::normalisedEdges(data, 1599, 1199);
  const double R = std::sqrt(1599.0 * 1599.0 + 1199.0 * 1199.0) / 2;
  EXPECT_DOUBLE_EQ(list.data[0][0].x, 1 / R); // centre (799, 599)
  EXPECT_DOUBLE_EQ(list.data[0][0].y, 1 / R);
  EXPECT_DOUBLE_EQ(list.data[0][1].x, 801 / R);
}

TEST(ManualAnalyze, PerpendicularPairs) {
  ManualAnalysisData data;
  auto edgeAt = [&](double degrees) {
    SelectedEdge e;
    e.direction = {static_cast<float>(std::cos(degrees * M_PI / 180)),
                   static_cast<float>(std::sin(degrees * M_PI / 180))};
    data.edges.append(e);
  };
  EXPECT_EQ(manual_fit::visibleEdgeCount(data), 0);
  edgeAt(10);
  edgeAt(80); // 70 degrees apart: cos 0.342
  EXPECT_FALSE(manual_fit::hasPerpendicularPair(data));
  edgeAt(90); // 80 degrees from the first: cos 0.174
  EXPECT_TRUE(manual_fit::hasPerpendicularPair(data));
  data.edges[2].visible = false; // a removed edge does not count
  EXPECT_FALSE(manual_fit::hasPerpendicularPair(data));
  EXPECT_EQ(manual_fit::visibleEdgeCount(data), 2);
  edgeAt(-76); // 86 degrees from the first, but read both ways
  EXPECT_TRUE(manual_fit::hasPerpendicularPair(data));
}

// Straight scene lines seen through a barrel lens: the traced-like points
// (distorted) are fitted back to k1, k2; vertical edges included.
TEST(ManualAnalyze, AnalyzeFitsK1K2AndFlagsTheEntry) {
  const int W = 1600, H = 1200;
  const double k1 = -0.08, k2 = 0.02;
  KUtils::MeasuredCameraDistortion truth;
  const double params[6] = {1, k1, k2, 1, 0, 0};
  truth.setParamArray(params);
  truth.setImageSize(W, H);
  Color8Bit edgeImage;
  fill(edgeImage, W, H, [](int, int) { return 0; });
  ManualAnalysisData data;
  data.edgeImage = &edgeImage;
  // Scene lines in corrected pixels: 3 horizontal, 3 exactly vertical.
  auto addLine = [&](bool vertical, double at) {
    SelectedEdge e;
    e.owner = &data;
    for (int i = 0; i <= 1000; ++i) {
      const double t = 150 + i * (vertical ? 0.9 : 1.3);
      const KUtils::DVector2 corrected = vertical ? KUtils::DVector2(at, t) : KUtils::DVector2(t, at);
      const KUtils::DVector2 photo = truth.distortPoint(corrected);
      e.points.append({static_cast<float>(photo.x), static_cast<float>(photo.y)});
      e.pointFlags.append(1);
    }
    e.direction = vertical ? FloatPair{0, 1} : FloatPair{1, 0};
    data.edges.append(e);
  };
  for (double at : {150.0, 600.0, 1050.0}) addLine(false, at);
  for (double at : {200.0, 800.0, 1400.0}) addLine(true, at);
  // A hidden edge with nonsense points must not reach the fit.
  SelectedEdge junk;
  junk.owner = &data;
  for (int i = 0; i < 200; ++i) {
    junk.points.append({static_cast<float>(i * 7 % 1600), static_cast<float>(i * 13 % 1200)});
    junk.pointFlags.append(1);
  }
  junk.visible = false;
  data.edges.append(junk);

  CalibrationEntry entry;
  entry.flags = 0;
  KUtils::ErrorChain error = manual_fit::analyzeMarkedEdges(data, entry);
  ASSERT_FALSE(error.isError());
  EXPECT_EQ(entry.flags & 3, 3);
  EXPECT_NEAR(entry.k1, k1, 0.01);
  EXPECT_NEAR(entry.k2, k2, 0.02);
  EXPECT_EQ(entry.k0, 1);
  EXPECT_TRUE(std::isfinite(entry.k1) && std::isfinite(entry.k2));
  // The record itself is untouched.
  EXPECT_EQ(data.edges.count(), 7);
  EXPECT_EQ(data.edges[0].resampled.count(), 0);
}

} // namespace
