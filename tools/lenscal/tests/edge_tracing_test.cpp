// Edge tracing on synthetic threshold images (black = edge), without a window.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>

#include "tools/lenscal/edge_tracing.h"

namespace {

// A white threshold image with black where `isBlack` says so.
void makeThreshold(Color8Bit &img, int w, int h, const std::function<bool(int, int)> &isBlack) {
  img.deallocate();
  img.setSize(w, h);
  ASSERT_TRUE(img.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, isBlack(x, y) ? 0 : 0xffffff);
}

TEST(EdgeTracing, TheBandExample) {
  Color8Bit threshold;
  makeThreshold(threshold, 400, 300, [](int x, int y) { return y >= 149 && y <= 151 && x >= 50 && x <= 349; });
  ManualAnalysisData data;
  data.thresholdImage = &threshold;
  SelectedEdge probe(&data, {150, 150}, {250, 150});
  EXPECT_FLOAT_EQ(probe.width, 5.12f); // 3.2 after the first probe row
  EXPECT_FLOAT_EQ(probe.start.x, 150);
  EXPECT_FLOAT_EQ(probe.start.y, 150);

  int i = data.addEdge({150, 150}, {250, 150});
  SelectedEdge &e = data.edges[i];
  ASSERT_GT(e.points.count(), 250);
  EXPECT_NEAR(e.points[0].x, 151, 1e-4);
  EXPECT_NEAR(e.points[0].y, 150.19, 1e-4);
  float minX = 1e9f, maxX = -1e9f;
  for (int k = 0; k < e.points.count(); ++k) {
    EXPECT_NEAR(e.points[k].y, 150, 0.31) << k;
    minX = std::min(minX, e.points[k].x);
    maxX = std::max(maxX, e.points[k].x);
  }
  EXPECT_NEAR(minX, 50, 1.5);
  EXPECT_NEAR(maxX, 349, 1.5);
  // Restored: start, end, direction; position is the release point.
  EXPECT_FLOAT_EQ(e.start.x, 150);
  EXPECT_FLOAT_EQ(e.start.y, 150);
  EXPECT_FLOAT_EQ(e.end.x, 250);
  EXPECT_FLOAT_EQ(e.end.y, 150);
  EXPECT_FLOAT_EQ(e.direction.x, 1);
  EXPECT_FLOAT_EQ(e.direction.y, 0);
  EXPECT_FLOAT_EQ(e.position.x, 250);
  EXPECT_FLOAT_EQ(e.position.y, 150);
  ASSERT_EQ(e.pointFlags.count(), e.points.count());
  for (int k = 0; k < e.pointFlags.count(); ++k) EXPECT_EQ(e.pointFlags[k], 1);
  // The fit of the second pass holds at most 101 points.
  EXPECT_LE(e.fit.points.count(), 101);
  EXPECT_GE(e.fit.points.count(), 100);
}

TEST(EdgeTracing, WidthCompounds) {
  Color8Bit threshold;
  // A band of half-extent 3 around row 500 of a wide image (L = 20).
  makeThreshold(threshold, 2000, 1000, [](int, int y) { return y >= 497 && y <= 503; });
  ManualAnalysisData data;
  data.thresholdImage = &threshold;
  // Probes at 0, then +-1, +-2, +-3 black: the first white pair is at +-4, so
  // t = 4 and the three rows give 6.4, 10.24 and 16.384.
  SelectedEdge e(&data, {1000, 500}, {1100, 500});
  EXPECT_FLOAT_EQ(e.width, 4 * 1.6f * 1.6f * 1.6f);
  // Half-extent 2 (probe 3 white): 4.8, 7.68, 12.288.
  makeThreshold(threshold, 2000, 1000, [](int, int y) { return y >= 498 && y <= 502; });
  SelectedEdge f(&data, {1000, 500}, {1100, 500});
  EXPECT_NEAR(f.width, 12.288f, 1e-4);
}

TEST(EdgeTracing, VerticalEdgesAndTheImageBorder) {
  Color8Bit threshold;
  // A vertical line at column 300 from the top border to the bottom one.
  makeThreshold(threshold, 600, 400, [](int x, int) { return x >= 299 && x <= 301; });
  ManualAnalysisData data;
  data.thresholdImage = &threshold;
  SelectedEdge &e = data.edges[data.addEdge({300, 150}, {300, 250})];
  float minY = 1e9f, maxY = -1e9f;
  for (int k = 0; k < e.points.count(); ++k) {
    EXPECT_NEAR(e.points[k].x, 300, 1.0);
    minY = std::min(minY, e.points[k].y);
    maxY = std::max(maxY, e.points[k].y);
  }
  EXPECT_LE(minY, 1.0f);
  EXPECT_GE(maxY, 398.0f);
  // Beyond the border every step is a miss... up to the clamped border row,
  // which still holds the line: the step cap ends the pass.
  EXPECT_LE(e.lastPassSteps[0], 4 * (600 + 400));
}

TEST(EdgeTracing, APassThatNeverMissesEndsAtTheStepCap) {
  // Black reaching the border: past the border the clamped samples stay
  // black, every step is a hit, and without the cap a pass would never end.
  Color8Bit threshold;
  makeThreshold(threshold, 300, 200, [](int, int y) { return y >= 90; });
  ManualAnalysisData data;
  data.thresholdImage = &threshold;
  auto t0 = std::chrono::steady_clock::now();
  SelectedEdge &e = data.edges[data.addEdge({150, 150}, {200, 150})];
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(e.lastPassSteps[0], 4 * 500);
  EXPECT_EQ(e.lastPassSteps[1], 4 * 500);
  EXPECT_EQ(e.points.count(), 2 * 4 * 500);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(e.pointFlags.count(), e.points.count());
}

TEST(EdgeTracing, RecordCopiesOwnTheirEdges) {
  Color8Bit threshold;
  makeThreshold(threshold, 400, 300, [](int x, int y) { return y >= 149 && y <= 151 && x >= 50 && x <= 349; });
  ManualAnalysisData data;
  data.thresholdImage = &threshold;
  data.addEdge({150, 150}, {250, 150});
  data.edges[0].resampled.append({1, 2});
  data.width = 400;
  data.setSelected(0);
  data.setSelected(5);
  EXPECT_EQ(data.selected, 0);
  ManualAnalysisData copy(data);
  EXPECT_EQ(copy.edges.count(), 1);
  EXPECT_EQ(copy.edges[0].owner, &copy);
  EXPECT_EQ(copy.edges[0].points.count(), data.edges[0].points.count());
  EXPECT_EQ(copy.edges[0].resampled.count(), 0);
  EXPECT_EQ(copy.width, -1.0f);
  EXPECT_EQ(copy.selected, 0);
  copy.setSelected(-1);
  EXPECT_EQ(copy.selected, -1);
}

} // namespace
