/*
 * Measures a photographed grid chart and fits the lens model to it, with one grey buffer reworked
 * in place from step to step. The buffer is evened out and then reduced to 0 and 255 at one of two
 * thresholds. That strict black and white is what the later steps rely on: the cell measurement
 * borrows the value 1 as a marker, and the bud search counts zeros. The points found are in pixels
 * until the photo has been shown, and are normalised just before the fit. Errors travel back as
 * chains, and the calibration entry is written after everything else has succeeded.
 */
#include "tools/lenscal/photo_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/grid_walk.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/model_fitting.h"
#include "tools/lenscal/photo_input.h"

namespace {

const char *const kAnalyzeContext = "analyzePhoto";
const char *const kDetectContext = "<unnamed>::detectFeatures";
constexpr int kMinPhotoSide = 400;
// Blocks per axis for evening out the light, so the gain table is 20 by 20 whatever the photo's
// size.
constexpr int kBlocks = 20;
// Cells whose sides differ by more than this in log scale (about 1.297) are
// not a photographed square grid.
constexpr double kMaxLogRatio = 0.26;

bool isWhite(const Gray8bit &image, int x, int y) { return image.at(x, y) == 255; }

// From (x, y) diagonally down and right to the first white pixel.
bool findWhiteDiagonally(const Gray8bit &image, int &x, int &y) {
  // Without a white pixel on the diagonal, x and y end outside the image, so callers must not use
  // them after a false.
  while (x >= 0 && y >= 0 && x < image.width && y < image.height) {
    if (isWhite(image, x, y)) return true;
    ++x;
    ++y;
  }
  return false;
}

// Measures the white cell around (x, y) and leaves the image as it was.
BlobMeasure measureCell(Gray8bit &image, int x, int y) {
  // The value 1 works as a marker because a binarised image holds just 0 and 255. Turning it back
  // into 255 therefore restores exactly the pixels filled here. (x, y) must be white, or nothing
  // is marked and the measure is all zeros.
  floodFill(x, y, image, 1, 255);
  const BlobMeasure m = measureBlob(image, 1);
  image.replaceValue(1, 255);
  return m;
}

bool tooSkewed(int width, int height) {
  return std::fabs(std::log(static_cast<double>(width)) - std::log(static_cast<double>(height))) > kMaxLogRatio;
}

// The first (row-major) square of side m + 1 in the middle quarter of the
// image that is dark at its corners and more than 90 % black.
bool findBud(const Gray8bit &image, int m, int &budX, int &budY) {
  // These limits apply to the square's top left corner: in an image 4000 wide it runs from 1500 to
  // 2499, and the square itself may reach further right.
  const int x0 = static_cast<int>(0.375 * image.width), x1 = static_cast<int>(0.625 * image.width);
  const int y0 = static_cast<int>(0.375 * image.height), y1 = static_cast<int>(0.625 * image.height);
  const long long area = static_cast<long long>(m + 1) * (m + 1);
  for (int y = y0; y < y1; ++y) {
    if (y + m >= image.height) break;
    for (int x = x0; x < x1; ++x) {
      if (x + m >= image.width) break;
      if (isWhite(image, x, y) || isWhite(image, x + m, y) || isWhite(image, x, y + m) || isWhite(image, x + m, y + m))
        continue;
      // The four corner tests above reject most places cheaply; the full count costs (m + 1)
      // squared pixels. With m = 40 the area is 1681, so at least 1513 pixels must be black.
      long long black = 0;
      for (int yy = y; yy <= y + m; ++yy) {
        const unsigned char *row = image.data + static_cast<long long>(yy) * image.width;
        for (int xx = x; xx <= x + m; ++xx) black += row[xx] == 0;
      }
      if (black > 0.9 * area) {
        budX = x;
        budY = y;
        return true;
      }
    }
  }
  return false;
}

} // namespace

// Scales each pixel by the mean of all block means over the local block mean, in place. With an
// overall mean of 100, a block of mean 50 gets gain 2, and a pixel of 60 at its centre becomes
// 120.
void flattenBrightness(Gray8bit &image) {
  const int w = image.width, h = image.height;
  if (!image.data || w <= 0 || h <= 0) return;
  double sums[kBlocks][kBlocks] = {};
  long long counts[kBlocks][kBlocks] = {};
  std::vector<int> blockOf(w);
  // The product is taken in 64 bits and divided last, so the blocks cover the width evenly: at w =
  // 400, columns 0 to 19 give block 0 and column 399 gives block 19.
  for (int x = 0; x < w; ++x) blockOf[x] = static_cast<int>(static_cast<long long>(x) * kBlocks / w);
  for (int y = 0; y < h; ++y) {
    const int by = static_cast<int>(static_cast<long long>(y) * kBlocks / h);
    const unsigned char *row = image.data + static_cast<long long>(y) * w;
    unsigned long long rowSums[kBlocks] = {};
    for (int x = 0; x < w; ++x) rowSums[blockOf[x]] += row[x];
    for (int bx = 0; bx < kBlocks; ++bx) sums[by][bx] += static_cast<double>(rowSums[bx]);
  }
  // Block sizes are counted with the same integer formula that assigned the pixels, so each sum is
  // divided by exactly the number of pixels in it, even when the size is no multiple of 20.
  for (int bx = 0, x = 0; bx < kBlocks; ++bx) {
    long long n = 0;
    for (; x < w && blockOf[x] == bx; ++x) ++n;
    for (int by = 0, y = 0; by < kBlocks; ++by) {
      long long rows = 0;
      for (; y < h && static_cast<long long>(y) * kBlocks / h == by; ++y) ++rows;
      counts[by][bx] = n * rows;
    }
  }
  double means[kBlocks][kBlocks];
  double global = 0.0;
  for (int by = 0; by < kBlocks; ++by)
    for (int bx = 0; bx < kBlocks; ++bx) {
      means[by][bx] = counts[by][bx] ? sums[by][bx] / counts[by][bx] : 0.0;
      global += means[by][bx];
    }
  global /= kBlocks * kBlocks;
  // A block without light (or without pixels, in an image narrower than the
  // block count) has no meaningful gain; it keeps its pixels as they are.
  float factors[kBlocks][kBlocks];
  for (int by = 0; by < kBlocks; ++by)
    for (int bx = 0; bx < kBlocks; ++bx)
      factors[by][bx] = means[by][bx] > 0.0 ? static_cast<float>(global / means[by][bx]) : 1.0f;

  // Converts a pixel index to a position between block centres, where a block's own factor applies
  // in full. For n = 400, pixel 30 gives 1.5 - 0.5 = 1.0, the centre of block 1. The upper clamp
  // to 18.999 keeps the floor at 18, so the reads at index + 1 below stay within the 20 blocks.
  auto blockPosition = [](int i, int n) {
    float f = static_cast<float>(i) / n * kBlocks - 0.5f;
    if (f < 0.0f) f = 0.0f;
    if (f >= kBlocks - 1) f = 18.999f;
    return f;
  };
  // The factor is bilinear in the block positions: per row, mix the two
  // block rows once, then each pixel mixes two neighbouring columns.
  std::vector<int> bxs(w);
  std::vector<float> wxs(w), rowFactor(w);
  for (int x = 0; x < w; ++x) {
    const float fx = blockPosition(x, w);
    bxs[x] = static_cast<int>(std::floor(fx));
    wxs[x] = fx - bxs[x];
  }
  for (int y = 0; y < h; ++y) {
    const float fy = blockPosition(y, h);
    const int by = static_cast<int>(std::floor(fy));
    const float wy = fy - by;
    float mixed[kBlocks];
    for (int bx = 0; bx < kBlocks; ++bx) mixed[bx] = (1 - wy) * factors[by][bx] + wy * factors[by + 1][bx];
    for (int x = 0; x < w; ++x) rowFactor[x] = (1 - wxs[x]) * mixed[bxs[x]] + wxs[x] * mixed[bxs[x] + 1];
    unsigned char *row = image.data + static_cast<long long>(y) * w;
    for (int x = 0; x < w; ++x) {
      float v = rowFactor[x] * row[x];
      // The clamp must come before the conversion: a gain above 1 can lift a bright pixel past
      // 255, which would not fit in a byte.
      v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
      row[x] = static_cast<unsigned char>(static_cast<int>(v));
    }
  }
}

namespace {

void histogram(const Gray8bit &image, long long h[256]) {
  std::fill(h, h + 256, 0LL);
  const long long n = image.pixelCount();
  for (long long i = 0; i < n; ++i) ++h[image.data[i]];
}

} // namespace

// Returns the level for which the share of pixels strictly below it comes nearest to the fraction.
// If levels up to 19 hold 6 % and level 20 raises that to 12 %, a fraction of 0.1 is nearer to 12
// % and the result is 21. Ties take the higher level, and an image without pixels gives 0.
int percentileThreshold(const Gray8bit &image, float fraction) {
  long long h[256];
  histogram(image, h);
  const long long n = image.pixelCount();
  if (n <= 0) return 0;
  long long cumulative = 0;
  float previous = 0.0f;
  for (int t = 0; t < 256; ++t) {
    cumulative += h[t];
    const float f = static_cast<float>(cumulative) / n;
    if (f >= fraction) {
      const int result = std::fabs(fraction - f) <= std::fabs(fraction - previous) ? t + 1 : t;
      return std::min(result, 255);
    }
    previous = f;
  }
  return 255;
}

// Otsu's method: picks the split with the largest product of both class sizes and the squared
// distance of their means. Level j belongs to the dark class, which matches binarise making only
// brighter pixels white.
int otsuThreshold(const Gray8bit &image) {
  long long h[256];
  histogram(image, h);
  const long long total = image.pixelCount();
  double levelSum = 0.0;
  for (int k = 0; k < 256; ++k) levelSum += static_cast<double>(k) * h[k];
  long long n = 0;
  double s = 0.0;
  float best = 0.0f;
  int result = 0;
  bool any = false;
  for (int j = 0; j < 256; ++j) {
    n += h[j];
    s += static_cast<double>(j) * h[j];
    // A split with an empty side has no mean there and would divide by zero. An image of a single
    // grey level has no other splits, so it returns 0.
    if (n == 0 || n == total) continue;
    const double d = s / n - (levelSum - s) / (total - n);
    const float score = static_cast<float>(static_cast<double>(n) * (total - n) * d * d);
    // The strict comparison keeps the lowest of equal splits: with equally many pixels at 10 and
    // 200, levels 10 to 199 all score the same and the result is 10.
    if (!any || score > best) {
      best = score;
      result = j;
      any = true;
    }
  }
  return result;
}

void floodFill(int x, int y, Gray8bit &image, unsigned char newValue, unsigned char oldValue) {
  // Equal values must be turned away: a filled run would still look unfilled, and its neighbours
  // would seed each other for ever.
  if (newValue == oldValue || x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  const int w = image.width, h = image.height;
  // A scanline fill: each seed fills the whole run of its row and leaves one
  // seed per run of the rows above and below. The work list then holds runs
  // waiting to be filled, a few per row of the region's outline, where a
  // list of pixels would grow towards the region's area (8 bytes a pixel).
  struct Seed {
    int x, y;
  };
  std::vector<Seed> work;
  work.push_back({x, y});
  // Seeds the first matching pixel of each run between from and to. If columns 3 to 9 were just
  // filled and the next row matches at 1 to 4 and 7 to 8, the seeds are 3 and 7; seed 3 widens
  // back to column 1 when its turn comes.
  auto seedRuns = [&](int row, int from, int to) {
    const unsigned char *line = image.data + static_cast<long long>(row) * w;
    for (int i = from; i <= to; ++i) {
      if (line[i] != oldValue) continue;
      work.push_back({i, row});
      while (i <= to && line[i] == oldValue) ++i;
    }
  };
  while (!work.empty()) {
    const Seed seed = work.back();
    work.pop_back();
    unsigned char *line = image.data + static_cast<long long>(seed.y) * w;
    if (line[seed.x] != oldValue) continue; // filled since it was seeded
    int left = seed.x, right = seed.x;
    while (left > 0 && line[left - 1] == oldValue) --left;
    while (right + 1 < w && line[right + 1] == oldValue) ++right;
    std::fill(line + left, line + right + 1, newValue);
    if (seed.y > 0) seedRuns(seed.y - 1, left, right);
    if (seed.y + 1 < h) seedRuns(seed.y + 1, left, right);
  }
}

// Each row's width spans its first to last matching pixel, gaps included, and each column's height
// likewise. Taking medians keeps a few ragged rows or a spur from changing the size. Without a
// matching pixel all fields stay 0.
BlobMeasure measureBlob(const Gray8bit &image, unsigned char value) {
  BlobMeasure m;
  const int w = image.width, h = image.height;
  std::vector<int> colFirst(w, -1), colLast(w, -1);
  std::vector<int> rowWidths;
  int firstRow = -1, rowCount = 0;
  for (int y = 0; y < h; ++y) {
    const unsigned char *row = image.data + static_cast<long long>(y) * w;
    int first = -1, last = -1;
    for (int x = 0; x < w; ++x) {
      if (row[x] != value) continue;
      if (first < 0) first = x;
      last = x;
      if (colFirst[x] < 0) colFirst[x] = y;
      colLast[x] = y;
    }
    if (first >= 0) {
      rowWidths.push_back(last - first + 1);
      if (firstRow < 0) firstRow = y;
      ++rowCount;
    }
  }
  std::vector<int> colHeights;
  int firstCol = -1;
  for (int x = 0; x < w; ++x)
    if (colFirst[x] >= 0) {
      colHeights.push_back(colLast[x] - colFirst[x] + 1);
      if (firstCol < 0) firstCol = x;
    }
  if (rowWidths.empty()) return m;
  std::sort(rowWidths.begin(), rowWidths.end());
  std::sort(colHeights.begin(), colHeights.end());
  m.width = rowWidths[rowWidths.size() / 2];
  m.height = colHeights[colHeights.size() / 2];
  // Half the number of occupied columns past the first is the middle only if those columns have no
  // gap, as in a connected region: columns 100 to 139 give 100 + 20 = 120. The rows below work the
  // same way.
  m.centreX = firstCol + static_cast<int>(colHeights.size()) / 2;
  m.centreY = firstRow + rowCount / 2;
  return m;
}

// The output must already have room for as many pixels as the input, since nothing is allocated
// here.
void binarise(const Gray8bit &grey, int threshold, Gray8bit &out) {
  const long long n = grey.pixelCount();
  for (long long i = 0; i < n; ++i) out.data[i] = grey.data[i] > threshold ? 255 : 0;
}

// Measures two cells to learn the grid's scale, uses that scale to find the bud, then hands both
// to walkGrid through the cursor. The image must be binarised; the cell markings are undone before
// anything else reads it.
KUtils::ErrorChain detectFeatures(Gray8bit &image, CalibrationPoints &points) {
  int x = image.width / 2, y = image.height / 4;
  if (!findWhiteDiagonally(image, x, y)) return makeLensError(kDetectContext, kLensTooDark);
  const BlobMeasure first = measureCell(image, x, y);
  if (tooSkewed(first.width, first.height)) return makeLensError(kDetectContext, kLensCellsSkewed);

  // Line width: the longest dark run right of the first cell, over three rows.
  const int q = first.width / 4;
  int lineWidth = 0;
  for (int row = first.centreY - 1; row <= first.centreY + 1; ++row)
    lineWidth = std::max(lineWidth, longestDarkRun(image, first.centreX + 2 * q, row, 1, 0, q).length);

  // One cell width from the first centre lies about half a cell beyond its right edge, so it
  // normally passes the line and lands in the neighbour. If it lands on dark pixels, the diagonal
  // search moves on.
  x = first.centreX + first.width;
  y = first.centreY;
  if (!findWhiteDiagonally(image, x, y)) return makeLensError(kDetectContext, kLensTooDark);
  const BlobMeasure second = measureCell(image, x, y);
  if (tooSkewed(second.width, second.height)) return makeLensError(kDetectContext, kLensCellsSkewed);
  if (std::fabs(std::log(static_cast<double>(second.width)) - std::log(static_cast<double>(first.width))) >
      kMaxLogRatio)
    return makeLensError(kDetectContext, kLensCellsDiffer);
  const float s = (first.height + second.width + second.height + first.width) * 0.25f;

  // The test square is 0.4 of a cell so that grid lines cannot pass for the bud. With 100 pixel
  // cells its side is 41, and a crossing of two 10 pixel lines covers about 43 % of it, far from
  // the 90 % needed.
  const int m = static_cast<int>(0.4 * s);
  int bx = 0, by = 0;
  if (!findBud(image, m, bx, by)) return makeLensError(kDetectContext, kLensNoBud);
  // Each side is searched outwards from a corner of the square already known to be dark, to the
  // first white pixel or the image border. With white at 100 and 150 the dark run is 101 to 149,
  // and the midpoint 125 is its centre.
  int right = bx + m;
  while (right < image.width && !isWhite(image, right, by + m)) ++right;
  int bottom = by + m;
  while (bottom < image.height && !isWhite(image, bx + m, bottom)) ++bottom;
  int left = bx;
  while (left > 0 && !isWhite(image, left, by)) --left;
  int top = by;
  while (top > 0 && !isWhite(image, bx, top)) --top;

  points.setCount(0);
  CalibrationPoint bud;
  bud.measured = KUtils::DVector2((right + left) * 0.5, (bottom + top) * 0.5);
  bud.ideal = KUtils::DVector2(-1.0, -1.0);
  points.append(bud);

  GridCursor cursor;
  cursor.image = &image;
  cursor.cellSize = static_cast<int>(std::floor(s + 0.5f));
  cursor.quarterCell = std::max(cursor.cellSize / 4, 1);
  cursor.lineWidth = lineWidth;
  // A third of the line width, rounded up: 7 gives 3. The lower limit of 1 covers a line width of
  // 0.
  cursor.minLineRun = std::max((lineWidth + 2) / 3, 1);
  cursor.x = (right + left) / 2;
  // The walk starts a quarter cell above the bud's centre, while position keeps the centre itself
  // with its half pixels.
  cursor.y = (bottom + top) / 2 - static_cast<int>(s) / 4;
  cursor.position = bud.measured;
  return walkGrid(cursor, points);
}

namespace {

KUtils::ErrorChain runAnalysis(CalibrationEntry &entry, AnalysisQuality &quality, ShowImageInterface *show);

} // namespace

KUtils::ErrorChain analyzePhoto(CalibrationEntry &entry, AnalysisQuality &quality, ShowImageInterface *show) {
  // A photo too large for the memory at hand (the working images take two bytes
  // a pixel, the picture's reader more) fails as this photo's error: the
  // analysis of the other photos goes on.
  try {
    return runAnalysis(entry, quality, show);
  } catch (...) {
    return lensErrorOfException(kAnalyzeContext);
  }
}

namespace {

KUtils::ErrorChain runAnalysis(CalibrationEntry &entry, AnalysisQuality &quality, ShowImageInterface *show) {
  // Reset before anything can fail, so measures from an earlier photo cannot be taken for this
  // one's.
  quality = AnalysisQuality();
  Gray8bit grey;
  IMGINFO info;
  KUtils::ErrorChain err = loadPhotoFile(entry.calibrationPhotoFile, &grey, &info);
  if (err.isError()) return err;
  if (grey.width < kMinPhotoSide || grey.height < kMinPhotoSide)
    return makeLensError(kAnalyzeContext, kLensImageTooSmall, kMinPhotoSide);

  flattenBrightness(grey);
  // Both thresholds hold for the whole image, so the lighting has to be evened out first, and both
  // must be taken before binarise overwrites the grey levels.
  const int thresholds[2] = {percentileThreshold(grey, 0.1f), otsuThreshold(grey)};
  // Keeps the grey levels for the second threshold, because binarise writes its result into grey.
  Gray8bit flat;
  if (!flat.copyFrom(grey)) return makeLensMemoryError(kAnalyzeContext);
  CalibrationPoints points;
  for (int threshold : thresholds) {
    binarise(flat, threshold, grey);
    // A failed attempt may have left points behind. The second threshold is tried only if the
    // first finds no grid; when both fail, the error and the image kept are those of the second.
    points.setCount(0);
    err = detectFeatures(grey, points);
    if (!err.isError()) break;
  }
  // A shot refused here is not tried again with the other threshold.
  if (!err.isError()) err = processPoints(grey, quality, points);

  // Shown before the error is returned, so failed photos appear too, and before the points are
  // normalised, while they still match the image's pixels.
  if (show) {
    ShowImageData data;
    data.image = &grey;
    if (err.isError()) {
      char errorText[256];
      err.getText(errorText, sizeof errorText);
      std::snprintf(data.text, sizeof data.text, "%s -- ERROR: %s", entry.calibrationPhotoFile.c_str(), errorText);
    } else {
      std::snprintf(data.text, sizeof data.text, "%s", entry.calibrationPhotoFile.c_str());
      data.points = &points;
    }
    show->showImage(&data);
  }
  if (err.isError()) return err;

  // Puts the image centre at the origin and the corner pixels at distance 1. For 4001 by 3001 the
  // centre is (2000, 1500) and its length 2500, so pixel (0, 0) becomes (-0.8, -0.6). The minimum
  // side checked above keeps the length from being 0.
  const KUtils::DVector2 centre((grey.width - 1) / 2.0, (grey.height - 1) / 2.0);
  const double scale = 1.0 / centre.length();
  for (int i = 0; i < points.count(); ++i) {
    CalibrationPoint &p = points[i];
    p.measured = KUtils::DVector2((p.measured.x - centre.x) * scale, (p.measured.y - centre.y) * scale);
    p.ideal = KUtils::DVector2((p.ideal.x - centre.x) * scale, (p.ideal.y - centre.y) * scale);
  }
  KUtils::MeasuredCameraDistortion model;
  model.setDefaultParams();
  fitDistortionSimplex(model, err, points, false);
  // This return has to precede getParams: after a failed fit the model holds its starting
  // parameters, which would look like a result in the entry.
  if (err.isError()) return err;
  model.getParams(entry);
  // Other flag bits of the entry are kept.
  entry.flags = (entry.flags | CalibrationEntry::kFitted) & ~CalibrationEntry::kManual;
  return KUtils::ErrorChain();
}

} // namespace
