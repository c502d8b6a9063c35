// The photo analysis's building blocks: the 8-bit buffers the loaders fill,
// the error table, the image helpers, the run scan and the quality checks on
// point sets whose measures are known; and analyzePhoto on a drawn chart.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/grid_walk.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/photo_analysis.h"
#include "utils/scratch_folder.h"

namespace {

std::string text(const KUtils::ErrorChain &e) { return e.getText().ptr(); }

// An ASSERT in a helper leaves only the helper, so after a failed allocation the calling test
// would go on with an unfilled buffer. Calling it again on the same image gives that image a new
// size and content.
void fill(Gray8bit &img, int w, int h, unsigned char v) {
  img.setSize(w, h);
  ASSERT_TRUE(img.allocate());
  std::memset(img.data, v, static_cast<size_t>(w) * h);
}

// Grey is the plain mean of the three channels, so pure red gives 255 / 3 = 85. A
// brightness-weighted formula would give about 76 and fail here.
TEST(ImageBuffers, ConvertPackedAndFloatColours) {
  Gray8bit g;
  Color8Bit c;
  g.setSize(3, 1);
  c.setSize(3, 1);
  ASSERT_TRUE(g.allocate());
  ASSERT_TRUE(c.allocate());
  g.setPixel(0, 0, 0xFFFF0000u); // pure red
  c.setPixel(0, 0, 0x00FF0000u); // the top byte is ignored
  EXPECT_EQ(g.data[0], 85);
  EXPECT_EQ(c.data[0], 255);
  EXPECT_EQ(c.data[1], 0);
  EXPECT_EQ(c.data[2], 0);
  // The fourth float differs between the inputs on purpose: it is 0 where white is expected and 1
  // where black is expected, so a conversion that mixed it into the result would show up.
  const float over[4] = {2, 2, 2, 0}, under[4] = {-1, -1, -1, 1}, mixed[4] = {1.0f, 0.5f, 0.0f, 0.0f};
  g.setPixelFloat(1, 0, over);
  g.setPixelFloat(2, 0, under);
  EXPECT_EQ(g.data[1], 255);
  EXPECT_EQ(g.data[2], 0);
  // Colour pixels take three bytes each, so pixel 1 starts at data[3]. The scaled value is cut,
  // not rounded: 0.5 * 255 = 127.5 is stored as 127.
  c.setPixelFloat(1, 0, mixed);
  EXPECT_EQ(c.data[3], 255);
  EXPECT_EQ(c.data[4], 127);
  EXPECT_EQ(c.data[5], 0);
  c.setPixelFloat(2, 0, over); // out of range: limited, not wrapped
  EXPECT_EQ(c.data[6], 255);
  c.clear();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(c.data[i], 0);
}

TEST(ImageBuffers, EmptyBuffersAndCopies) {
  Gray8bit g;
  Color8Bit c;
  // Freeing and clearing must work on buffers that never held memory, so clear() may not write
  // through the null pointer.
  g.free();
  c.free();
  c.clear();
  EXPECT_EQ(g.data, nullptr);
  EXPECT_EQ(c.data, nullptr);
  g.setSize(0, 5);
  EXPECT_FALSE(g.allocate());
  // The product is 2^60 pixels. In 32-bit arithmetic it would wrap to 0, so the size has to be
  // checked in a wider type or before multiplying.
  g.setSize(1 << 30, 1 << 30);
  EXPECT_FALSE(g.allocate()); // refused, not wrapped

  Gray8bit a, b;
  fill(a, 4, 2, 7);
  a.data[5] = 1;
  // The copy must own its pixels: replacing the 1 in b may not change the 1 in a, which a shared
  // pointer would do.
  ASSERT_TRUE(b.copyFrom(a));
  b.replaceValue(1, 255);
  EXPECT_EQ(b.width, 4);
  EXPECT_EQ(b.data[5], 255);
  EXPECT_EQ(a.data[5], 1);
}

TEST(ImageBuffers, LoadersFillThemThroughTheInterface) {
  std::string dir = KUtils::scratchPattern("lenscal-buffers");
  // mkdtemp rewrites the pattern in place, so from here on dir holds the name of the real folder,
  // and the path may only be built after this call.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/rgb.png";
  IMGINFO info;
  info.width = 2;
  info.height = 1;
  // The second pixel is 10, 20, 30 in red, green, blue order. Its three different values reveal
  // swapped channels in the colour buffer, and their mean gives the grey value 20.
  const uint32_t pixels[2] = {0xFFFF0000u, 0xFF0A141Eu};
  ASSERT_FALSE(SaveImageFile(path.c_str(), &info, pixels).isError());
  Gray8bit g;
  Color8Bit c;
  IMGINFO i1, i2;
  ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &g, &i1).isError());
  ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &c, &i2).isError());
  EXPECT_EQ(g.data[0], 85);
  EXPECT_EQ(g.data[1], 20);
  EXPECT_EQ(std::vector<int>(c.data, c.data + 6), (std::vector<int>{255, 0, 0, 10, 20, 30}));
  // The file goes first because rmdir removes only empty folders.
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(LensErrors, FormatsCodesAndContexts) {
  EXPECT_EQ(text(makeLensError("ctx", kLensVerticalPerspective, 3.4, 2.0)),
            "[ctx] Too much (vertical) perspective deformation of the grid (3.4%, tolerable: <2.0%)\n");
  EXPECT_EQ(text(makeLensError("ctx", kLensBrokenGrid, -1, 2, -2)),
            "[ctx] Broken grid pattern at (x = -1, y = 2), status -2");
  // The file name is an argument of the message and not part of its format, so percent signs in it
  // must come out as they went in.
  EXPECT_EQ(text(makeLensError("ctx", kLensBadFileName, "a%db%s.png")), "[ctx] Invalid filename : a%db%s.png");
  const KUtils::ErrorChain e = makeLensError("<unnamed>::detectFeatures", kLensMissingIntersections, 9, 8);
  EXPECT_EQ(e.getCode(0), 10);
  EXPECT_EQ(text(e), "[<unnamed>::detectFeatures] There are some undetected grid intersections. Expected: 9, got: 8");
  EXPECT_EQ(text(makeLensError("ctx", kLensNoError)), "[ctx] No Error");
  // A code without a known message is still kept as the error's code.
  EXPECT_EQ(makeLensError("ctx", 99).getCode(0), 99);
}

TEST(ImageHelpers, Thresholds) {
  Gray8bit img;
  fill(img, 10, 10, 200);
  // Read the result as the level below which the wanted share lies: 10 of the 100 pixels are below
  // 11, which is exactly 0.1.
  for (int i = 0; i < 10; ++i) img.data[i] = 10; // exactly a tenth at 10
  EXPECT_EQ(percentileThreshold(img, 0.1f), 11);
  // The share below the threshold now jumps from 0 at level 10 to 0.3 at level 11. The wanted 0.1
  // is 0.1 away from the first and 0.2 from the second, so 10 wins.
  for (int i = 0; i < 30; ++i) img.data[i] = 10; // 30 % at 10: 0.1 lies closer to the 0 below it
  EXPECT_EQ(percentileThreshold(img, 0.1f), 10);
  // Here the returned level itself counts as dark, unlike above. Every split from 10 to 199
  // separates the same two groups and scores the same, and the lowest of them is expected.
  EXPECT_EQ(otsuThreshold(img), 10);
  fill(img, 4, 4, 255);
  EXPECT_EQ(percentileThreshold(img, 0.1f), 255);
  EXPECT_EQ(otsuThreshold(img), 0); // one level: nothing scores
}

TEST(ImageHelpers, FloodFillAndBlobMeasure) {
  Gray8bit img;
  fill(img, 12, 10, 0);
  // A white 5 x 3 rectangle from (2, 4), and a white pixel elsewhere that
  // the fill must not reach.
  for (int y = 4; y < 7; ++y)
    for (int x = 2; x < 7; ++x) img.data[y * 12 + x] = 255;
  img.data[0] = 255;
  // The arguments after the image are the new value and then the value to be replaced. The blob
  // covers x 2 to 6 and y 4 to 6, hence the size 5 x 3 and the centre (4, 5).
  floodFill(3, 5, img, 1, 255);
  const BlobMeasure m = measureBlob(img, 1);
  EXPECT_EQ(m.width, 5);
  EXPECT_EQ(m.height, 3);
  EXPECT_EQ(m.centreX, 4);
  EXPECT_EQ(m.centreY, 5);
  EXPECT_EQ(img.data[0], 255);
  // With the label turned back to white no pixel has the value 1, and measuring a label that is
  // absent must give width 0.
  img.replaceValue(1, 255);
  EXPECT_EQ(measureBlob(img, 1).width, 0);
}

// The scanline fill reaches exactly the 4-connected region of the seed: on
// random mazes (many runs per row, regions that turn back on themselves) it
// leaves the same pixels as a plain pixel-by-pixel search.
TEST(ImageHelpers, FloodFillReachesExactlyTheConnectedRegion) {
  const int w = 61, h = 47;
  unsigned seed = 12345;
  // A fixed seed gives the same mazes in each run, so a failure can be repeated. The unsigned
  // product wraps by definition, and the upper bits are used because the low bits of such a
  // generator repeat after short periods.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  // The numbers are percentages of black pixels. Few black pixels leave one large region with
  // holes, many break the image into small islands, so both long and short fills are covered.
  for (int density : {20, 35, 45, 55}) {
    for (int round = 0; round < 5; ++round) {
      Gray8bit img;
      fill(img, w, h, 255);
      for (int i = 0; i < w * h; ++i)
        if (static_cast<int>(next() % 100) < density) img.data[i] = 0;
      // The seed may fall on a black pixel. The reference search then changes nothing, and the
      // fill has to leave the image alone as well.
      const int sx = static_cast<int>(next() % w), sy = static_cast<int>(next() % h);
      std::vector<unsigned char> expected(img.data, img.data + w * h);
      if (expected[sy * w + sx] == 255) {
        std::vector<int> todo{sy * w + sx};
        // Pixels are marked when they are put on the list, not when they are taken off, so none is
        // listed twice and the search ends.
        expected[sy * w + sx] = 1;
        while (!todo.empty()) {
          const int i = todo.back();
          todo.pop_back();
          const int x = i % w, y = i / w;
          const int around[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
          // The bounds are tested before the index is formed: at x = 0 the left neighbour would
          // otherwise be read as the last pixel of the row above, joining regions that do not
          // touch.
          for (const auto &n : around)
            if (n[0] >= 0 && n[1] >= 0 && n[0] < w && n[1] < h && expected[n[1] * w + n[0]] == 255) {
              expected[n[1] * w + n[0]] = 1;
              todo.push_back(n[1] * w + n[0]);
            }
        }
      }
      floodFill(sx, sy, img, 1, 255);
      ASSERT_EQ(std::vector<unsigned char>(img.data, img.data + w * h), expected)
          << "density " << density << " round " << round;
    }
  }
}

TEST(ImageHelpers, FlattenEvensOutAGradient) {
  Gray8bit img;
  fill(img, 400, 400, 0);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) img.data[y * 400 + x] = static_cast<unsigned char>(100 + x / 4);
  // Before this call the brightness rises from 105 at x = 20 to 185 at x = 340, the first and last
  // samples below, with 150 in the middle. A tolerance of 3 therefore fails unless the slope is
  // really removed.
  flattenBrightness(img);
  const int mid = img.at(200, 200);
  for (int x = 20; x < 380; x += 40) EXPECT_NEAR(img.at(x, 200), mid, 3) << x;
  // A black block keeps its pixels; no NaN or wrap comes out of it.
  fill(img, 400, 400, 200);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) img.data[y * 400 + x] = 0;
  flattenBrightness(img);
  EXPECT_EQ(img.at(0, 0), 0);
  EXPECT_GT(img.at(200, 200), 150);
}

TEST(GridWalk, RunScan) {
  Gray8bit img;
  fill(img, 20, 1, 255);
  img.data[3] = img.data[4] = 0;   // run of 2 at offsets -7, -6
  img.data[12] = img.data[13] = 0; // run of 2 at +2, +3: nearer the start
  // The scan covers offsets -8 to 8 from x = 10. Both runs have length 2, so the nearer one is
  // taken, and its centre is given as an offset from the start: (2 + 3) / 2 = 2.5.
  DarkRun r = longestDarkRun(img, 10, 0, 1, 0, 8);
  EXPECT_EQ(r.length, 2);
  EXPECT_FLOAT_EQ(r.centre, 2.5f);
  img.data[14] = 0;
  r = longestDarkRun(img, 10, 0, 1, 0, 8);
  EXPECT_EQ(r.length, 3);
  EXPECT_FLOAT_EQ(r.centre, 3.0f);
  fill(img, 20, 1, 255);
  r = longestDarkRun(img, 10, 0, 1, 0, 8);
  EXPECT_EQ(r.length, 0);
  // Pixels outside are skipped, not counted as white.
  fill(img, 5, 1, 0);
  // The offsets run from -3 to 3, and the three left of the image do not end the run but count
  // within its length, which makes 7 instead of 4.
  r = longestDarkRun(img, 0, 0, 1, 0, 3);
  EXPECT_EQ(r.length, 7);
}

TEST(GridQuality, FitLine) {
  const double xs[3] = {0, 1, 2}, ys[3] = {1, 3, 5};
  double a, b;
  fitLine(xs, ys, 3, a, b);
  EXPECT_DOUBLE_EQ(a, 1.0);
  EXPECT_DOUBLE_EQ(b, 2.0);
  // Equal x values leave the slope undetermined. The expected answer is slope 0 through the first
  // value, 7, and not through the mean, 8.
  const double same[2] = {4, 4}, vals[2] = {7, 9};
  fitLine(same, vals, 2, a, b);
  EXPECT_EQ(b, 0.0);
  EXPECT_EQ(a, 7.0);
  fitLine(nullptr, nullptr, 0, a, b);
  EXPECT_EQ(a, 0.0);
}

// A full grid of a columns and b rows each side of the centre, mapped by f.
template <class F> CalibrationPoints gridPoints(int a, int b, F f) {
  // Points are stored row by row from the top left, so a test can work out the index of a
  // position. The ideal position starts as (-1, -1), which shows whether processPoints has written
  // it.
  CalibrationPoints pts;
  for (int r = -b; r <= b; ++r)
    for (int c = -a; c <= a; ++c) {
      CalibrationPoint p;
      p.column = c;
      p.row = r;
      p.measured = f(c, r);
      p.ideal = KUtils::DVector2(-1, -1);
      pts.append(p);
    }
  return pts;
}

// A grid position names the first point there; a position no point has gives none.
TEST(GridQuality, FindPointTakesTheFirstAtItsPosition) {
  CalibrationPoints points;
  // The x value serves as a label that tells the points apart. Position (2, 1) occurs twice, and
  // comparing addresses below proves that the earlier entry is returned.
  for (const auto &[column, row, x] : {std::tuple{0, 0, 1.0}, {2, 1, 2.0}, {1, 2, 3.0}, {2, 1, 4.0}}) {
    CalibrationPoint p;
    p.column = column;
    p.row = row;
    p.measured.x = x;
    points.append(p);
  }
  ASSERT_NE(findPoint(points, 2, 1), nullptr);
  EXPECT_EQ(findPoint(points, 2, 1), &points[1]);
  EXPECT_EQ(findPoint(points, 1, 2)->measured.x, 3.0);
  EXPECT_EQ(findPoint(points, 1, 1), nullptr); // column and row are not interchangeable
  EXPECT_EQ(findPoint(points, 2, 2), nullptr);
  CalibrationPoints none;
  EXPECT_EQ(findPoint(none, 0, 0), nullptr);
}

TEST(GridQuality, MeasuresAndIdealPositions) {
  Gray8bit img;
  // Only the size is set and no pixels are allocated, because these measures need just the image
  // centre and the points.
  img.setSize(1001, 801); // centre (500, 400)
  const double cell = 20.0;
  auto plain = [&](int c, int r) { return KUtils::DVector2(500 + c * cell, 400 + r * cell); };
  CalibrationPoints pts = gridPoints(5, 4, plain);
  AnalysisQuality q;
  ASSERT_FALSE(processPoints(img, q, pts).isError());
  EXPECT_NEAR(q.interCentralDist, 0.0f, 1e-6);
  EXPECT_NEAR(q.perspDiff, 0.0f, 1e-6);
  EXPECT_NEAR(q.imageRotationAngle, 0.0f, 1e-6);
  EXPECT_NEAR(q.axial90AngleDev, 0.0f, 1e-4);
  for (int i = 0; i < pts.count(); ++i) {
    EXPECT_NEAR(pts[i].ideal.x, pts[i].measured.x, 1e-9);
    EXPECT_NEAR(pts[i].ideal.y, pts[i].measured.y, 1e-9);
  }
}

// Each case is shaped to pass the checks before its own and to fail at that one. The order matters
// because a failed check ends the processing, and measures not reached yet keep their -1.
TEST(GridQuality, ChecksInOrderWithTheirCodes) {
  Gray8bit img;
  img.setSize(1001, 801);
  struct Case {
    const char *name;
    std::function<KUtils::DVector2(int, int)> f;
    int code;
    const char *text;
  };
  const double cell = 20.0, pi = std::acos(-1.0);
  // Bottom row 3.46 % longer than the top row (rows widen linearly downwards).
  auto vertical = [&](int c, int r) {
    // The factor grows from 1.0 in the top row, r = -4, to 1.0346 in the bottom row, r = 4. The
    // message cuts the resulting 3.46 to 3.4, where rounding would print 3.5.
    const double s = 1.0 + 0.0346 * (r + 4) / 8.0;
    return KUtils::DVector2(500 + c * cell * s, 400 + r * cell);
  };
  auto horizontal = [&](int c, int r) {
    // The same widening turned by a quarter: the factor goes from 1.0 in column -5 to 1.0346 in
    // column 5, so the right side is taller than the left.
    const double s = 1.0 + 0.0346 * (c + 5) / 10.0;
    return KUtils::DVector2(500 + c * cell, 400 + r * cell * s);
  };
  auto rotated = [&](int c, int r) {
    const double a = 12 * pi / 180;
    return KUtils::DVector2(500 + cell * (c * std::cos(a) - r * std::sin(a)),
                            400 + cell * (c * std::sin(a) + r * std::cos(a)));
  };
  auto sheared = [&](int c, int r) {
    const double a = 0.6 * pi / 180; // the columns lean: axes at 90.6 degrees
    return KUtils::DVector2(500 + cell * (c - r * std::sin(a)), 400 + cell * r * std::cos(a));
  };
  // The centre is 16 pixels off, which is 16 / 20 = 80 % of a cell. That is the unit in which
  // interCentralDist is expected below.
  auto offCentre = [&](int c, int r) { return KUtils::DVector2(516 + c * cell, 400 + r * cell); };
  const Case cases[] = {
      {"off centre", offCentre, 11, "The grid center is too far from image center"},
      {"vertical", vertical, 12, "(3.4%, tolerable: <2.0%)\n"},
      {"horizontal", horizontal, 13, "(horizontal) perspective deformation of the grid (3.4%"},
      {"rotated", rotated, 14, "Grid is rotated too much"},
      {"sheared", sheared, 15, "isn't straight"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CalibrationPoints pts = gridPoints(5, 4, c.f);
    AnalysisQuality q;
    const KUtils::ErrorChain e = processPoints(img, q, pts);
    EXPECT_EQ(e.getCode(0), c.code);
    EXPECT_NE(text(e).find(c.text), std::string::npos) << text(e);
    EXPECT_NE(text(e).find("[<unnamed>::processPoints]"), std::string::npos);
    if (c.code == 11) {
      EXPECT_NEAR(q.interCentralDist, 80.0f, 1e-3);
      EXPECT_EQ(q.perspDiff, -1.0f);
    }
    if (c.code == 12 || c.code == 13) {
      EXPECT_NEAR(q.perspDiff, 3.46f, 1e-3);
      EXPECT_EQ(q.imageRotationAngle, -1.0f);
    }
    if (c.code == 14) {
      EXPECT_NEAR(q.imageRotationAngle, 12.0f, 1e-3);
    }
    if (c.code == 15) {
      EXPECT_NEAR(q.axial90AngleDev, 0.6f, 1e-3);
    }
  }
  // A repeated point standing in for a missing one is not read as garbage.
  CalibrationPoints pts =
      gridPoints(2, 2, [&](int c, int r) { return KUtils::DVector2(500 + c * cell, 400 + r * cell); });
  // Entry 3 belongs to column 1 of the top row and now repeats column 0. The count is still 25, so
  // only a search by position can notice that (1, -2) is missing.
  pts[3].column = pts[2].column;
  AnalysisQuality q;
  EXPECT_EQ(processPoints(img, q, pts).getCode(0), 10);
}

// Draws an undistorted chart: lines 3 pixels wide every `cell` pixels and the
// filled square on the middle intersection.
std::vector<uint32_t> drawChart(int w, int h, int cell, int half) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xFFE6E6E6u);
  const int cx = w / 2, cy = h / 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int u = x - cx, v = y - cy;
      // The extra pixel gives the outermost lines their full width of 3 and lets the grid end
      // there.
      const bool inGrid = std::abs(u) <= half * cell + 1 && std::abs(v) <= half * cell + 1;
      // The remainder of a negative number is negative in C++, so the cell size is added and the
      // remainder taken again. With 24 pixel cells u = -1 becomes 23, which belongs to the line at
      // 0.
      const int mu = ((u % cell) + cell) % cell, mv = ((v % cell) + cell) % cell;
      const bool line = inGrid && (mu <= 1 || mu >= cell - 1 || mv <= 1 || mv >= cell - 1);
      const bool bud = std::abs(u) <= cell / 4 && std::abs(v) <= cell / 4;
      if (line || bud) px[static_cast<size_t>(y) * w + x] = 0xFF000000u;
    }
  return px;
}

// Copies what the tests compare while the call is running, so that no check depends on the passed
// pointers afterwards.
class Recorder : public ShowImageInterface {
public:
  void showImage(const ShowImageData *data) override {
    ++calls;
    text = data->text;
    hadPoints = data->points != nullptr;
    if (data->points) firstX = (*data->points)[0].measured.x;
    hadImage = data->image != nullptr;
  }
  int calls = 0;
  std::string text;
  bool hadPoints = false, hadImage = false;
  double firstX = 0;
};

TEST(AnalyzePhoto, DrawnChartAndItsFailures) {
  std::string dir = KUtils::scratchPattern("lenscal-analyze");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // The name contains %d so that any use of it as a format string would change the text shown.
  const std::string good = std::string(dir) + "/chart 100%d.png", bare = std::string(dir) + "/bare.png";
  IMGINFO info;
  info.width = 640;
  info.height = 480;
  std::vector<uint32_t> px = drawChart(640, 480, 24, 8);
  ASSERT_FALSE(SaveImageFile(good.c_str(), &info, px.data()).isError());
  // An evenly grey image of the same size loads without error but has no grid, so the failure has
  // to come from the analysis and not from the loader.
  px.assign(px.size(), 0xFFE6E6E6u);
  ASSERT_FALSE(SaveImageFile(bare.c_str(), &info, px.data()).isError());

  CalibrationEntry entry;
  entry.calibrationPhotoFile = good.c_str();
  // Starting from another flag shows that a successful run replaces the flags instead of adding to
  // them.
  entry.flags = CalibrationEntry::kManual;
  AnalysisQuality q;
  Recorder rec;
  const KUtils::ErrorChain e = analyzePhoto(entry, q, &rec);
  ASSERT_FALSE(e.isError()) << text(e);
  EXPECT_EQ(entry.flags, CalibrationEntry::kFitted);
  // The coefficients are compared relative to k0, because a common scale in k0 does not bend
  // lines. An undistorted chart must give ratios near 0.
  EXPECT_NEAR(entry.k1 / entry.k0, 0.0, 2e-3);
  EXPECT_NEAR(entry.k2 / entry.k0, 0.0, 2e-3);
  EXPECT_EQ(rec.calls, 1);
  EXPECT_EQ(rec.text, good); // the name alone, percent signs as they are
  EXPECT_TRUE(rec.hadPoints);
  EXPECT_NEAR(rec.firstX, 320.0, 1.0); // pixel positions, not normalised
  EXPECT_GE(q.perspDiff, 0.0f);

  CalibrationEntry failed;
  failed.calibrationPhotoFile = bare.c_str();
  // A failed run may not touch the entry, so this value has to survive. The image is still shown,
  // without points, and with at most 255 characters of the error text after the file name.
  failed.k1 = 0.25;
  Recorder rec2;
  const KUtils::ErrorChain e2 = analyzePhoto(failed, q, &rec2);
  ASSERT_TRUE(e2.isError());
  EXPECT_EQ(failed.k1, 0.25);
  EXPECT_EQ(failed.flags, 0);
  EXPECT_EQ(rec2.calls, 1);
  EXPECT_FALSE(rec2.hadPoints);
  EXPECT_TRUE(rec2.hadImage);
  EXPECT_EQ(rec2.text, bare + " -- ERROR: " + text(e2).substr(0, 255));

  // A load error comes back unchanged and shows nothing.
  failed.calibrationPhotoFile = std::string(dir) + "/none.png";
  Recorder rec3;
  EXPECT_EQ(analyzePhoto(failed, q, &rec3).getCode(0), 1);
  EXPECT_EQ(rec3.calls, 0);
  // q was also used for the successful run, so -1 proves that old measures are not left standing
  // after a failure.
  EXPECT_EQ(q.interCentralDist, -1.0f);
  unlink(good.c_str());
  unlink(bare.c_str());
  rmdir(dir.c_str());
}

} // namespace
