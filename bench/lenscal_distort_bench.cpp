// Correcting one 24-megapixel float RGBA image (6000 x 4000) through a
// barrel lens: the distorter's fast bilinear, backward bilinear and area
// paths, against a harness that takes lensfun's own coordinate map for a
// poly5 calibration of similar strength (lfModifier::ApplyGeometryDistortion)
// and samples the same float pixels bilinearly. One thread each.

#include <benchmark/benchmark.h>
#include <lensfun/lensfun.h>

#include <cmath>
#include <vector>

#include "tools/lenscal/image_distorter.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

const FPImage &source() {
  static FPImage image;
  if (!image.hasStorage()) {
    image.create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        image.setPixel(
            x, y, KUtils::AColor(0.5f + 0.4f * std::sin(x * 0.01f), 0.5f + 0.4f * std::cos(y * 0.013f), 0.5f, 1.0f));
  }
  return image;
}

DistortionProfile barrel() {
  DistortionProfile p;
  CalibrationEntry e;
  e.k0 = 0.97;
  e.k1 = 0.06;
  e.k2 = 0.02;
  e.focalLength = 50;
  e.flags = CalibrationEntry::kFitted;
  p.append(e);
  return p;
}

void distort(benchmark::State &state, int quality, int slow) {
  const FPImage &src = source();
  // One untimed run first, as for the harness: the distorter keeps the rows
  // (and working memory) of a destination of the same size, so what is timed
  // is the work per pixel, not the first touch of fresh pages.
  FPImage out;
  DistortionSettings s(barrel(), DistortionSettings::kUndistort, quality, 50, nullptr);
  s.slowAlgorithm = slow;
  runImageDistorter(src, s, out);
  for (auto _ : state) benchmark::DoNotOptimize(runImageDistorter(src, s, out).isError());
}

void BM_FastBilinear(benchmark::State &state) { distort(state, DistortionSettings::kBilinear, 0); }
void BM_BackwardBilinear(benchmark::State &state) { distort(state, DistortionSettings::kBilinear, 1); }
void BM_Area(benchmark::State &state) { distort(state, DistortionSettings::kArea, 0); }

void BM_LensfunHarness(benchmark::State &state) {
  const FPImage &src = source();
  lfLens lens;
  lens.Type = LF_RECTILINEAR;
  lens.CropFactor = 1.0f;
  lens.AspectRatio = 1.5f;
  lfLensCalibDistortion calib = {LF_DIST_MODEL_POLY5, 50.0f, {-0.06f, -0.01f, 0.0f}};
  lens.AddCalibDistortion(&calib);
  lfModifier modifier(&lens, 1.0f, kWidth, kHeight);
  modifier.Initialize(&lens, LF_PF_F32, 50.0f, 2.8f, 1000.0f, 1.0f, LF_RECTILINEAR, LF_MODIFY_DISTORTION, false);
  FPImage out;
  out.create(kWidth, kHeight);
  std::vector<float> coords(static_cast<size_t>(kWidth) * 2);
  auto correct = [&] {
    for (int y = 0; y < kHeight; ++y) {
      modifier.ApplyGeometryDistortion(0.0f, static_cast<float>(y), kWidth, 1, coords.data());
      for (int x = 0; x < kWidth; ++x) sampleBilinear(src, coords[2 * x], coords[2 * x + 1], out.pixel(x, y));
    }
  };
  correct(); // untimed, so that the output's pages are touched before timing
  for (auto _ : state) {
    correct();
    benchmark::ClobberMemory();
  }
}

} // namespace

BENCHMARK(BM_FastBilinear)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BackwardBilinear)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Area)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LensfunHarness)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
