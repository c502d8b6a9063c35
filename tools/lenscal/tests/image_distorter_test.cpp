// The image distorter: identity, the paths against each other, maps, progress,
// cancel and the refused cases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tools/lenscal/image_distorter.h"
#include "tools/lenscal/lens_errors.h"

namespace {

// Each channel is a slow sine wave, red along x, green along y and blue along the diagonal. All
// stay between 0.1 and 0.9 with alpha 1, so the tolerances below rest on a small step between
// neighbouring pixels: at most 0.4 * 0.07 = 0.028, in red.
FPImage pattern(int w, int h) {
  FPImage img;
  EXPECT_TRUE(img.create(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.setPixel(x, y,
                   KUtils::AColor(0.5f + 0.4f * std::sin(x * 0.07f), 0.5f + 0.4f * std::cos(y * 0.05f),
                                  0.5f + 0.3f * std::sin((x + y) * 0.03f), 1.0f));
  return img;
}

// The single entry sits at focal length 50, the same value that run() and the map tests put in
// their settings. Fields other than k0, k1 and k2 keep the defaults of CalibrationEntry, apart
// from the fitted flag.
DistortionProfile lens(double k0, double k1, double k2) {
  DistortionProfile p;
  CalibrationEntry e;
  e.k0 = k0;
  e.k1 = k1;
  e.k2 = k2;
  e.focalLength = 50;
  e.flags = CalibrationEntry::kFitted;
  p.append(e);
  return p;
}

// Alpha counts too, so a border pixel blended with transparent black shows up as a difference. The
// margin leaves such pixels out where two results may differ there.
float maxDiff(const FPImage &a, const FPImage &b, int margin) {
  float m = 0;
  for (int y = margin; y < a.height - margin; ++y)
    for (int x = margin; x < a.width - margin; ++x)
      for (int c = 0; c < 4; ++c) m = std::max(m, std::fabs(a.pixel(x, y)[c] - b.pixel(x, y)[c]));
  return m;
}

// Colour only, for a peak value of 1: a mean squared error of 1e-4 gives 40 dB. Identical images
// give infinity, which passes a greater-than check. The margin must leave at least one pixel, or n
// stays 0.
double psnr(const FPImage &a, const FPImage &b, int margin) {
  double sum = 0;
  long n = 0;
  for (int y = margin; y < a.height - margin; ++y)
    for (int x = margin; x < a.width - margin; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = a.pixel(x, y)[c] - b.pixel(x, y)[c];
        sum += d * d;
        ++n;
      }
  return 10 * std::log10(1.0 / (sum / n));
}

// Direction 0 applies the distortion and 1 corrects it; quality 0 is nearest, 1 bilinear and 2
// area. A nonzero slow asks for the slow algorithm in place of the default path.
KUtils::ErrorChain run(const FPImage &src, const DistortionProfile &p, int direction, int quality, FPImage &out,
                       int slow = 0, ImageProgressCallback *cb = nullptr) {
  DistortionSettings s(p, direction, quality, 50, cb);
  s.slowAlgorithm = slow;
  return runImageDistorter(src, s, out);
}

TEST(ImageDistorter, IdentityGivesTheSourceBack) {
  const FPImage src = pattern(64, 48);
  const DistortionProfile identity = lens(1, 0, 0);
  for (int direction = 0; direction <= 1; ++direction)
    for (int quality = 0; quality <= 2; ++quality)
      for (int slow = 0; slow <= 1; ++slow) {
        SCOPED_TRACE(testing::Message() << direction << " " << quality << " " << slow);
        FPImage out;
        ASSERT_FALSE(run(src, identity, direction, quality, out, slow).isError());
        ASSERT_EQ(out.width, 64);
        // Not exact equality, because the positions may be off by a rounding error. With margin 0
        // the border counts as well: under bilinear sampling, a position 0.0001 pixel past the
        // last column already loses 0.0001 of alpha.
        EXPECT_LT(maxDiff(src, out, 0), 1e-4f);
      }
}

TEST(ImageDistorter, DistortThenCorrectAndThePathsAgree) {
  const FPImage src = pattern(200, 150);
  const DistortionProfile barrel = lens(0.97, 0.06, 0.02);
  FPImage distorted, back, fastBilinear, fastNearest, slowNearest, area;
  ASSERT_FALSE(run(src, barrel, 0, 1, distorted).isError());
  ASSERT_FALSE(run(distorted, barrel, 1, 1, back, 1).isError());
  // The margin of 20 leaves out the edge, where the round trip may have lost picture content. 40
  // dB corresponds to a root mean square error of 0.01.
  EXPECT_GT(psnr(src, back, 20), 40.0); // two bilinear resamplings of a smooth pattern
  ASSERT_FALSE(run(distorted, barrel, 1, 1, fastBilinear).isError());
  EXPECT_LT(maxDiff(back, fastBilinear, 4), 0.02f);
  ASSERT_FALSE(run(distorted, barrel, 1, 0, fastNearest).isError());
  ASSERT_FALSE(run(distorted, barrel, 1, 0, slowNearest, 1).isError());
  // Looser than the bilinear bound: where a position falls almost midway, the two paths may round
  // to neighbouring pixels, which differ by up to about 0.028 here.
  EXPECT_LT(maxDiff(fastNearest, slowNearest, 4), 0.05f);
  ASSERT_FALSE(run(distorted, barrel, 1, 2, area).isError());
  EXPECT_GT(psnr(src, area, 20), 35.0);
}

// The destination keeps its rows and working memory from one run to the next
// of the same size; every path must still give what it gives into a fresh
// image, bit for bit (the scratch of one path reused by another included).
TEST(ImageDistorter, AReusedDestinationGivesWhatAFreshOneGives) {
  const FPImage src = pattern(120, 90);
  const DistortionProfile barrel = lens(0.97, 0.06, 0.02);
  // Declared outside the loop so that it carries its memory through all the runs, while the image
  // compared against is new each time.
  FPImage reused;
  // Each triple is direction, quality, slow. The order matters: fast bilinear and fast nearest
  // come back after each other, after the area path and after the slow one, so leftovers of a
  // different path would show.
  const int runs[][3] = {{1, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 2, 0}, {1, 0, 1}, {1, 1, 0}, {1, 0, 0}};
  for (const auto &r : runs) {
    SCOPED_TRACE(testing::Message() << r[0] << " " << r[1] << " " << r[2]);
    FPImage fresh;
    ASSERT_FALSE(run(src, barrel, r[0], r[1], fresh, r[2]).isError());
    ASSERT_FALSE(run(src, barrel, r[0], r[1], reused, r[2]).isError());
    ASSERT_EQ(reused.width, fresh.width);
    ASSERT_EQ(reused.height, fresh.height);
    // Compared row by row through the row pointers, so nothing is assumed about how rows lie
    // relative to each other in memory.
    for (int y = 0; y < fresh.height; ++y)
      ASSERT_EQ(std::memcmp(reused.rows[y], fresh.rows[y], sizeof(float) * 4 * fresh.width), 0) << y;
  }
}

TEST(ImageDistorter, BilinearBlendsTheLastColumnWithTransparentBlack) {
  FPImage src;
  ASSERT_TRUE(src.create(4, 1));
  for (int x = 0; x < 4; ++x) src.setPixel(x, 0, KUtils::AColor(1, 1, 1, 1));
  float out[4];
  // Position 3.25 takes 0.75 of column 3 and 0.25 of column 4, which lies outside: 0.75 * 1 + 0.25
  // * 0 = 0.75. Alpha drops along with the colour.
  sampleBilinear(src, 3.25, 0.0, out);
  EXPECT_FLOAT_EQ(out[0], 0.75f);
  EXPECT_FLOAT_EQ(out[3], 0.75f);
}

TEST(ImageDistorter, Maps) {
  FPImage src = pattern(101, 51), map;
  DistortionSettings s(lens(1, 0, 0), 1, 1, 50, nullptr);
  s.distortionMap = 1;
  ASSERT_FALSE(runImageDistorter(src, s, map).isError());
  // Red runs from 0 in the first column to 1 in the last, and green from 0 in the bottom row to 1
  // in the top one. The top right and bottom left corners together pin both directions.
  EXPECT_EQ(map.pixel(100, 0)[0], 1.0f);
  EXPECT_EQ(map.pixel(100, 0)[1], 1.0f);
  EXPECT_EQ(map.pixel(100, 0)[3], 1.0f);
  EXPECT_EQ(map.pixel(0, 50)[0], 0.0f);
  EXPECT_EQ(map.pixel(0, 50)[1], 0.0f);
  EXPECT_EQ(map.pixel(0, 50)[3], 1.0f);

  FPImage big = pattern(400, 300);
  DistortionSettings quarter(lens(1, 0, 0), 1, 1, 50, nullptr);
  quarter.mapDownscale = 4; // a map even without the flag
  ASSERT_FALSE(runImageDistorter(big, quarter, map).isError());
  // The map still has the 101 x 51 size of the run before, so this also checks that a destination
  // of another size is replaced: 400 / 4 = 100 and 300 / 4 = 75.
  EXPECT_EQ(map.width, 100);
  EXPECT_EQ(map.height, 75);
  EXPECT_EQ(map.pixel(99, 0)[2], 0.0f);
  EXPECT_EQ(map.pixel(99, 0)[3], 1.0f);

  FPImage tiny = pattern(1, 1);
  // A map of a single pixel is refused, and the message must name the size.
  const KUtils::ErrorChain e27 = runImageDistorter(tiny, s, map);
  EXPECT_EQ(e27.getCode(0), 27);
  EXPECT_NE(std::string(e27.getText().ptr()).find("[1,1]"), std::string::npos);
  s.mapDownscale = 3;
  EXPECT_EQ(runImageDistorter(big, s, map).getCode(0), 28);
  // The image paths work on one pixel.
  FPImage one;
  EXPECT_FALSE(run(tiny, lens(1, 0, 0), 1, 1, one).isError());
}

// Keeps the reported fractions in order and gives the same answer whenever it is asked about
// cancelling, so a cancelling recorder stops the run at the first question.
class Recorder : public ImageProgressCallback {
public:
  explicit Recorder(bool cancel) : cancel_(cancel) {}
  void progress(float f) override { reports.push_back(f); }
  bool aborted() override { return cancel_; }
  std::vector<float> reports;

private:
  bool cancel_;
};

TEST(ImageDistorter, ProgressAndCancel) {
  FPImage wide;
  ASSERT_TRUE(wide.create(30000, 20));
  FPImage out;
  {
    ImageDistorter d(wide, DistortionSettings(lens(1, 0, 0), 0, 0, 50, nullptr), out);
    d.doIt();
    // The step depends on the image: 10 rows for rows of 30000 pixels here, 250 for the 1000 x 600
    // image below.
    EXPECT_EQ(d.progressStep(), 10);
  }
  FPImage src = pattern(1000, 600);
  Recorder all(false);
  ImageDistorter d(src, DistortionSettings(lens(1, 0, 0), 0, 0, 50, &all), out);
  ASSERT_FALSE(d.doIt().isError());
  EXPECT_EQ(d.progressStep(), 250);
  // With 600 rows and a step of 250 there are reports at 250 and 500 only; 750 is past the end,
  // and no closing report of 1.0 is made.
  EXPECT_EQ(all.reports, (std::vector<float>{250 / 600.0f, 500 / 600.0f}));

  for (int quality = 0; quality <= 2; ++quality)
    for (int direction = 0; direction <= 1; ++direction) {
      // A new recorder for each combination, since its reports add up and the count below must be
      // that of one run.
      Recorder cancel(true);
      EXPECT_EQ(run(src, lens(1, 0, 0), direction, quality, out, 0, &cancel).getCode(0), 1);
      EXPECT_EQ(cancel.reports.size(), 1u); // stopped after the first row that reported
    }
}

TEST(ImageDistorter, RefusedAndDegenerateCases) {
  FPImage empty, out;
  // The source was never given a size, which is refused with its own code.
  EXPECT_EQ(run(empty, lens(1, 0, 0), 1, 1, out).getCode(0), 21);
  const FPImage src = pattern(16, 16);
  EXPECT_EQ(run(src, lens(1, 0, 0), 1, 7, out).getCode(0), 3); // unknown quality
  // k0 = 0 folds every pixel onto the centre: the area path's quadrilaterals
  // have no area and stay transparent black, without NaN.
  ASSERT_FALSE(run(src, lens(0, 0, 0), 0, 2, out).isError());
  // Every channel of every pixel is checked for NaN, as the exact check after the loop looks at
  // one pixel only.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_FALSE(std::isnan(out.pixel(x, y)[c]));
  EXPECT_EQ(out.pixel(3, 3)[3], 0.0f);
}

} // namespace
