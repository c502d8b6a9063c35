#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tools/kdenoise/denoiser.h"
#include "tools/kdenoise/tests/denoise_test_support.h"
#include "utils/tests/recording_progress.h"

using KUtils::KLRegionData;

namespace {

std::unique_ptr<KUtils::Denoiser> processor(RecordingProgress *log = nullptr) {
  return std::unique_ptr<KUtils::Denoiser>(createDenoiser(0, "", nullptr, log));
}

DenoiseOptions options(RecordingProgress *log, float threshold, float radius) {
  DenoiseOptions o;
  o.progress = log;
  o.threshold = threshold;
  o.radius = radius;
  o.newOutput = 1;
  return o;
}

TEST(DenoiseCoreTest, ALoneCandidateKeepsItsValue) {
  // A checkerboard of very different colours and almost no noise: every pixel
  // rejects all candidates but itself and keeps its own value.
  KLRegionData r;
  auto colour = [](int x, int y, int) { return (x + y) % 2 ? 0.05f : 0.8f + 0.01f * x; };
  makeTestRegion(r, 9, 7, {{2, 126, "RGB color", colour}});
  KUtils::ErrorChain err;
  processor()->denoiseSingle(err, options(nullptr, 1e-6f, 3.0f), &r);
  ASSERT_FALSE(err.isError());
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_NEAR(pixelOf(r, 126, x, y, 0), colour(x, y, 0), 1e-5f) << x << "," << y;
}

TEST(DenoiseCoreTest, FirefliesAreIgnoredButBrightPixelsUpToOneAreNot) {
  for (float spot : {5.0f, 0.9f}) {
    KLRegionData r;
    // A huge noise level makes every candidate similar enough.
    makeTestRegion(r, 9, 9,
                   {{2, 126, "RGB color", [&](int x, int y, int) { return x == 4 && y == 4 ? spot : 0.1f; }},
                    {1, 142, "noiseLevel", [](int, int, int) { return 1000.0f; }}});
    KUtils::ErrorChain err;
    processor()->denoiseSingle(err, options(nullptr, 0.1f, 3.0f), &r);
    // A neighbour of the spot: a firefly (above 1 and three times its
    // brightest component) is no candidate; a pixel of at most 1 is.
    const float v = pixelOf(r, 126, 3, 4, 0);
    if (spot > 1.0f)
      EXPECT_NEAR(v, 0.1f, 1e-6f);
    else
      EXPECT_GT(v, 0.1001f);
  }
}

TEST(DenoiseCoreTest, PixelsWithoutFilterAreLeftAlone) {
  // Multipass: the lighting element's filter is black at (3, 2), so the pass
  // does not touch that pixel of the fresh output; elsewhere it is denoised.
  KLRegionData r;
  auto filter = [](int x, int y, int) { return x == 3 && y == 2 ? 0.0f : 0.5f; };
  auto lighting = [](int x, int y, int) { return x == 3 && y == 2 ? 0.0f : 0.25f; };
  makeTestRegion(r, 7, 5,
                 {{2, 126, "RGB color", lighting}, {2, 107, "lighting", lighting}, {2, 101, "diffuseFilter", filter}});
  DenoiseOptions o = options(nullptr, 0.01f, 2.0f);
  o.singlePass = 0;
  KUtils::ErrorChain err;
  processor()->denoiseSingle(err, o, &r);
  EXPECT_EQ(pixelOf(r, 126, 3, 2, 1), 0.0f);
  EXPECT_NEAR(pixelOf(r, 126, 2, 2, 1), 0.25f, 1e-5f);
}

TEST(DenoiseCoreTest, WithoutNewOutputTheDenoiserElementTakesTheResult) {
  KLRegionData r;
  auto colour = [](int x, int, int c) { return 0.2f + 0.01f * x + 0.05f * c; };
  makeTestRegion(r, 6, 5,
                 {{2, 126, "RGB color", colour}, {2, 144, "KeloDenoiser", [](int, int, int) { return 9.0f; }}});
  DenoiseOptions o = options(nullptr, 0.05f, 2.0f);
  o.newOutput = 0;
  KUtils::ErrorChain err;
  processor()->denoiseSingle(err, o, &r);
  ASSERT_FALSE(err.isError());
  for (int x = 0; x < 6; ++x) {
    EXPECT_EQ(pixelOf(r, 126, x, 2, 2), colour(x, 2, 2));
    EXPECT_NEAR(pixelOf(r, 144, x, 2, 2), colour(x, 2, 2), 0.02f);
  }
}

TEST(DenoiseCoreTest, MissingElementsAreReportedAndAColourlessFrameFails) {
  RecordingProgress log;
  KLRegionData r;
  makeTestRegion(r, 4, 4, {{2, 126, "RGB color", [](int, int, int) { return 0.5f; }}});
  KUtils::ErrorChain err;
  DenoiseOptions o = options(&log, 0.01f, 2.0f);
  o.singlePass = 0;
  processor(&log)->denoiseSingle(err, o, &r);
  EXPECT_FALSE(err.isError());
  const std::string warnings = log.textsAt(KUtils::LEVEL_WARNING);
  for (const char *w : {"worldPositions render element not found.", "worldNormals render element not found.",
                        "Noise levels render element not found.", "Background render element not found."})
    EXPECT_NE(warnings.find(w), std::string::npos) << w;

  KLRegionData noColour;
  makeTestRegion(noColour, 4, 4, {{1, 142, "noiseLevel", [](int, int, int) { return 0.5f; }}});
  processor(&log)->denoiseSingle(err, o, &noColour);
  EXPECT_TRUE(err.isError());

  // A stop asked for through the log leaves the colour alone and says so.
  log.abortCode = 1;
  processor(&log)->denoiseSingle(err, o, &r);
  EXPECT_TRUE(err.isError());
  EXPECT_EQ(pixelOf(r, 126, 1, 1, 0), 0.5f);
}

TEST(DenoiseCoreTest, ARadiusThatIsNotAboveZeroIsRefusedAndTheColourKept) {
  // A window without any extent leaves no candidate to average: the call fails
  // rather than writing a black image.
  for (float radius : {0.0f, -3.0f, std::nanf(""), HUGE_VALF}) {
    RecordingProgress log;
    KLRegionData r;
    makeTestRegion(r, 5, 4, {{2, 126, "RGB color", [](int x, int, int) { return 0.25f + 0.1f * x; }}});
    KUtils::ErrorChain err;
    processor(&log)->denoiseSingle(err, options(&log, 0.01f, radius), &r);
    EXPECT_TRUE(err.isError()) << radius;
    EXPECT_NE(log.textsAt(KUtils::LEVEL_ERROR).find("radius"), std::string::npos) << radius;
    EXPECT_EQ(pixelOf(r, 126, 3, 2, 0), 0.55f) << radius;
  }
  // A radius far beyond the image reaches every pixel and nothing more.
  KLRegionData big, wide;
  for (KLRegionData *r : {&big, &wide})
    makeTestRegion(*r, 6, 5, {{2, 126, "RGB color", [](int x, int y, int) { return 0.2f + 0.01f * (x + y); }}});
  KUtils::ErrorChain err;
  processor()->denoiseSingle(err, options(nullptr, 0.05f, 3e9f), &big);
  ASSERT_FALSE(err.isError());
  processor()->denoiseSingle(err, options(nullptr, 0.05f, 1e38f), &wide);
  ASSERT_FALSE(err.isError());
  for (int x = 0; x < 6; ++x) EXPECT_EQ(pixelOf(big, 126, x, 2, 0), pixelOf(wide, 126, x, 2, 0));
}

} // namespace
