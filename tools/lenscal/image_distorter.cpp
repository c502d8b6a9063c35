/*
 * Produces a corrected image, a distorted image or a distortion map from a float image. doIt
 * checks the source, creates the destination, sets up the lens model and then runs one resampling
 * step. The backward steps ask, for each destination pixel, where it comes from in the source; the
 * fast steps push source pixels forward and fill what stays uncovered by the backward mapping.
 * Steps return nothing: they leave failures in result_ and a cancel in stopped_, which doIt turns
 * into its return value.
 */
#include "tools/lenscal/image_distorter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "tools/lenscal/area_resampling.h"
#include "tools/lenscal/bilinear_resampling.h"
#include "tools/lenscal/lens_errors.h"

using area_resampling::areaPixel;
using KUtils::DVector2;

namespace {

const char *const kDoIt = "ImageDistorter::doIt";
const char *const kNearestFast = "ImageDistorter::undistortNearestFast";
const char *const kBilinearFast = "ImageDistorter::undistortBilinearFast";
const char *const kMap = "ImageDistorter::generateDistortionMap";

constexpr float kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};

// FPImage's pixels as the area resampling reads its cells.
struct FloatCells {
  // The image is held by reference and fetch does not check bounds, so a position has to pass
  // inside first.
  const FPImage &image;
  int width() const { return image.width; }
  int height() const { return image.height; }
  bool inside(long long x, long long y) const { return x >= 0 && y >= 0 && x < image.width && y < image.height; }
  void fetch(int x, int y, float out[4]) const { std::memcpy(out, image.pixel(x, y), sizeof(float) * 4); }
};

// The coordinates are long long because roundToPixel can return values up to 1e15; they may be
// narrowed to int only after this test.
bool inside(const FPImage &image, long long x, long long y) {
  return x >= 0 && y >= 0 && x < image.width && y < image.height;
}

} // namespace

long long roundToPixel(double v) {
  // floor rounds negative values downwards, so -0.7 becomes -1 and stays outside the image, where
  // a plain cast would give 0. 2.5 becomes 3.
  const double r = std::floor(v + 0.5);
  // Far-off positions (a mapping that runs away at the corners) stay far off
  // without overflowing the conversion.
  return r < -1e15 ? -1000000000000000LL : (r > 1e15 ? 1000000000000000LL : static_cast<long long>(r));
}

void sampleBilinear(const FPImage &image, double x, double y, float out[4]) {
  bilinear_resampling::sample(FloatCells{image}, x, y, out);
}

ImageDistorter::ImageDistorter(const FPImage &source, const DistortionSettings &settings, FPImage &destination)
    : src_(source), settings_(settings), dst_(destination) {}

bool ImageDistorter::rowDone(int rowsDone, int rows) {
  ImageProgressCallback *cb = settings_.progress;
  // The callback is asked about a cancel only on reported rows, so a step can run up to
  // progressStep_ rows further.
  if (!cb || rowsDone % progressStep_ != 0) return false;
  cb->progress(static_cast<float>(rowsDone) / rows);
  if (cb->aborted()) stopped_ = true;
  return stopped_;
}

DVector2 ImageDistorter::sourceOf(int x, int y) const {
  const DVector2 p(x, y);
  // The mapping runs against the requested direction: a pixel of the corrected image is found in
  // the photo at its distorted position.
  return settings_.direction == DistortionSettings::kUndistort ? model_.distortPoint(p) : model_.undistortPoint(p);
}

void ImageDistorter::resampleBackward(bool bilinear) {
  for (int i = 0; i < h_; ++i) {
    for (int j = 0; j < w_; ++j) {
      const DVector2 s = sourceOf(j, i);
      float *d = dst_.pixel(j, i);
      if (bilinear) {
        sampleBilinear(src_, s.x, s.y, d);
      } else {
        const long long sx = roundToPixel(s.x), sy = roundToPixel(s.y);
        if (inside(src_, sx, sy))
          std::memcpy(d, src_.pixel(static_cast<int>(sx), static_cast<int>(sy)), sizeof(float) * 4);
      }
    }
    if (rowDone(i + 1, h_)) return;
  }
}

void ImageDistorter::undistortNearestFast() {
  unsigned char *mask = static_cast<unsigned char *>(dst_.zeroedScratch(static_cast<size_t>(w_) * h_));
  if (!mask) {
    result_ = makeLensMemoryError(kNearestFast);
    return;
  }
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x < w_; ++x) {
      const DVector2 t = model_.undistortPoint(DVector2(x, y));
      const long long tx = roundToPixel(t.x), ty = roundToPixel(t.y);
      if (inside(dst_, tx, ty)) {
        std::memcpy(dst_.pixel(static_cast<int>(tx), static_cast<int>(ty)), src_.pixel(x, y), sizeof(float) * 4);
        // The mask records which destination pixels were hit. Where the mapping stretches the
        // image, neighbouring source pixels land more than one pixel apart and leave holes; where
        // it shrinks, a later pixel overwrites an earlier one.
        mask[static_cast<size_t>(ty) * w_ + tx] = 1;
      }
    }
    if (rowDone(y + 1, h_)) return;
  }
  // Holes the forward pass left get the pixel the inverse mapping points at.
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      if (mask[static_cast<size_t>(y) * w_ + x]) continue;
      const DVector2 s = model_.distortPoint(DVector2(x, y));
      const long long sx = roundToPixel(s.x), sy = roundToPixel(s.y);
      if (inside(src_, sx, sy))
        std::memcpy(dst_.pixel(x, y), src_.pixel(static_cast<int>(sx), static_cast<int>(sy)), sizeof(float) * 4);
    }
}

void ImageDistorter::undistortBilinearFast() {
  // For each destination pixel this sums the shares it has received, so that the colour sum can be
  // normalised afterwards.
  float *weight = static_cast<float *>(dst_.zeroedScratch(static_cast<size_t>(w_) * h_ * sizeof(float)));
  if (!weight) {
    result_ = makeLensMemoryError(kBilinearFast);
    return;
  }
  double params[KUtils::MeasuredCameraDistortion::kParamCount];
  model_.getParamArray(params);
  std::vector<DVector2> mapped;
  try {
    // Two more than the width, for the frame pixels at x = -1 and x = w_; the position of pixel x
    // is therefore at index x + 1.
    mapped.resize(static_cast<size_t>(w_) + 2);
  } catch (const std::bad_alloc &) {
    result_ = makeLensMemoryError(kBilinearFast);
    return;
  }
  // Every source pixel, and a one-pixel frame of transparent black around
  // them, is spread over the four destination pixels around its corrected
  // position.
  for (int y = -1; y <= h_; ++y) {
    model_.undistortRow(y, -1, w_ + 2, mapped.data(), params);
    const float *srcRow = y >= 0 && y < h_ ? src_.rows[y] : nullptr;
    for (int x = -1; x <= w_; ++x) {
      const float *c = srcRow && x >= 0 && x < w_ ? srcRow + 4 * static_cast<size_t>(x) : kTransparent;
      bilinear_resampling::Spread spread;
      if (!bilinear_resampling::spreadAt(mapped[x + 1], w_, h_, spread)) continue;
      const int iy = spread.iy;
      // The four target pixels can straddle the border: with iy = -1 only the lower row, row 0,
      // exists, and the upper one is passed as null.
      const bool has0 = iy >= 0 && iy < h_, has1 = iy + 1 >= 0 && iy + 1 < h_;
      float *w0 = has0 ? weight + static_cast<size_t>(iy) * w_ : nullptr;
      float *w1 = has1 ? weight + static_cast<size_t>(iy + 1) * w_ : nullptr;
      bilinear_resampling::addSpread(c, spread, w_, h_, has0 ? dst_.rows[iy] : nullptr,
                                     has1 ? dst_.rows[iy + 1] : nullptr, w0, w1);
    }
    // The frame row at y = -1 is not counted as progress.
    if (y >= 0 && rowDone(y + 1, h_)) return;
  }
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      float *d = dst_.pixel(x, y);
      const float wt = weight[static_cast<size_t>(y) * w_ + x];
      // The sum is divided by the weight collected: 0.4 with weight 0.8 gives 0.5. Pixels with
      // hardly any weight would rest on a sliver of one neighbour, so they are sampled anew from
      // the source, replacing the partial sum.
      if (wt > 0.1f) {
        for (int ch = 0; ch < 4; ++ch) d[ch] /= wt;
      } else {
        const DVector2 s = model_.distortPoint(DVector2(x, y));
        sampleBilinear(src_, s.x, s.y, d);
      }
    }
}

void ImageDistorter::resampleArea() {
  // Each pixel is treated as a square whose four corners are mapped into the source. A row of w_
  // pixels has w_ + 1 corners, and neighbouring pixels share them.
  std::vector<DVector2> above(static_cast<size_t>(w_) + 1), below(static_cast<size_t>(w_) + 1);
  for (int x = 0; x <= w_; ++x) above[x] = sourceOf(x, 0);
  for (int y = 0; y < h_; ++y) {
    for (int x = 0; x <= w_; ++x) below[x] = sourceOf(x, y + 1);
    for (int x = 0; x < w_; ++x) {
      // The corners go round the quadrilateral in order: top left, bottom left, bottom right, top
      // right. Another order would make its sides cross.
      areaPixel(above[x], below[x], below[x + 1], above[x + 1], FloatCells{src_}, dst_.pixel(x, y));
    }
    // The lower corners of this row are the upper corners of the next, so each corner row is
    // mapped once.
    std::swap(above, below);
    if (rowDone(y + 1, h_)) return;
  }
}

void ImageDistorter::generateDistortionMap() {
  // A side of one pixel would make the divisor w_ - 1 or h_ - 1 zero.
  if (w_ <= 1 || h_ <= 1) {
    result_ = makeLensError(kMap, kLensMapImageTooSmall, w_, h_);
    return;
  }
  const int d = settings_.mapDownscale;
  if (d != 1 && d != 4) {
    result_ = makeLensError(kMap, kLensMapDownscale);
    return;
  }
  const float inv = 1.0f / d, sx = 1.0f / (w_ - 1), sy = 1.0f / (h_ - 1);
  for (int y = 0; y < h_; y += d) {
    for (int x = 0; x < w_; x += d) {
      const DVector2 t = model_.undistortPoint(DVector2(x, y));
      const long long gx = roundToPixel(t.x), gy = roundToPixel(t.y);
      // Pixels that the correction moves out of the image get no entry in the map.
      if (!inside(src_, gx, gy)) continue;
      const int mx = static_cast<int>(x * inv), my = static_cast<int>(y * inv);
      // Source sizes that are not a multiple of 4 need this test: a width of 10 gives a map 2
      // wide, but x = 8 leads to mx = 2.
      if (!inside(dst_, mx, my)) continue;
      // Red is the target column from 0 to 1, green the target row counted from the bottom. In a
      // 101 x 101 image the target (25, 25) gives red 0.25 and green 0.75.
      dst_.setPixel(mx, my, KUtils::AColor(gx * sx, 1.0f - gy * sy, 0.0f, 1.0f));
    }
    if (rowDone(y + 1, h_)) return;
  }
}

KUtils::ErrorChain ImageDistorter::doIt() {
  w_ = src_.width;
  h_ = src_.height;
  if (w_ <= 0 || h_ <= 0 || !src_.hasStorage()) return makeLensError(kDoIt, kLensEmptyImage);
  // A downscale of 4 selects the map even when distortionMap is 0. The map records the correction
  // whatever the direction setting says.
  const bool map = settings_.distortionMap || settings_.mapDownscale == 4;
  // Downscaling makes sense for maps only; the image paths write a
  // destination of the source's size.
  const int scale = map && settings_.mapDownscale > 0 ? settings_.mapDownscale : 1;
  const int dw = std::max(w_ / scale, 1), dh = std::max(h_ / scale, 1);
  if (!dst_.create(dw, dh)) return makeLensMemoryError(kDoIt);
  // The model has to be complete before any step runs, since all of them map points through it.
  model_.setEntries(settings_.entries);
  model_.selectParamsForFocalLength(settings_.focalLength);
  model_.setImageSize(w_, h_);
  // Reports come about every 250000 pixels, but at least 10 rows apart: a width of 1000 gives 250
  // rows, a width of 50000 gives 10. The check for an empty image above rules out a zero divisor.
  progressStep_ = std::max(250000 / w_, 10);

  // The forward steps exist only for the correction; area sampling takes the same path either way.
  const bool fast = settings_.direction == DistortionSettings::kUndistort && !settings_.slowAlgorithm;
  if (map) {
    generateDistortionMap();
  } else {
    switch (settings_.quality) {
    case DistortionSettings::kNearest: fast ? undistortNearestFast() : resampleBackward(false); break;
    case DistortionSettings::kBilinear: fast ? undistortBilinearFast() : resampleBackward(true); break;
    case DistortionSettings::kArea: resampleArea(); break;
    default:
      // A quality this program does not have is refused rather than
      // answered with a black image reported as success.
      return makeLensError(kDoIt, kLensNotImplemented);
    }
  }
  // Asking once more catches a cancel made after the last report. It takes precedence over an
  // error in result_.
  if (settings_.progress && (stopped_ || settings_.progress->aborted())) return makeLensError(kDoIt, kLensAborted);
  return result_;
}

KUtils::ErrorChain runImageDistorter(const FPImage &source, const DistortionSettings &settings, FPImage &destination) {
  ImageDistorter distorter(source, settings, destination);
  return distorter.doIt();
}
