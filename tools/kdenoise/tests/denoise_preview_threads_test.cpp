// The preview pixels are written by the row jobs while the window's thread
// copies them for painting; under ThreadSanitizer this run must be clean.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "tools/kdenoise/denoise_channel.h"
#include "tools/kdenoise/denoiser.h"
#include "tools/kdenoise/tests/denoise_test_support.h"

namespace {

class CountingWindow : public PreviewRepaint {
public:
  void requestRepaint() override { requests.fetch_add(1); }
  std::atomic<int> requests{0};
};

TEST(DenoisePreviewThreadsTest, RowsWritePreviewWhileItIsPainted) {
  const int w = 48, h = 40;
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h, 0);
  CountingWindow window;
  PreviewTarget preview{pixels.data(), w, h, &window};
  auto colour = [](int x, int y, int c) { return 0.3f + 0.2f * std::sin(x * 0.7f + y * 1.3f + c); };
  KUtils::KLRegionData r;
  makeTestRegion(r, w, h, {{2, 126, "RGB color", colour}, {1, 142, "noiseLevel", [](int, int, int) { return 0.05f; }}});

  std::atomic<bool> running{true};
  std::thread painter([&] {
    std::vector<uint32_t> copy(pixels.size());
    while (running.load())
      for (size_t i = 0; i < pixels.size(); ++i) copy[i] = previewLoad(&pixels[i]);
  });
  std::unique_ptr<KUtils::Denoiser> denoiser(createDenoiser(0, "", &preview, nullptr));
  DenoiseOptions o;
  o.newOutput = 1;
  o.radius = 3.0f;
  KUtils::ErrorChain err;
  denoiser->denoiseSingle(err, o, &r);
  running.store(false);
  painter.join();
  ASSERT_FALSE(err.isError());
  EXPECT_GE(window.requests.load(), h);
  // The preview ends with the result, encoded for the screen.
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 5) {
      const float *p = static_cast<const float *>(r.channel(0)->data->getElement(x + y * w));
      EXPECT_EQ(pixels[static_cast<size_t>(y) * w + x], previewWord(p[0], p[1], p[2]));
    }
}

} // namespace
