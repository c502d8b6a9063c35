// OpenEXR's thread pool is made once however many threads ask at once, with the
// program's thread count, EXR bitmaps load on several threads at the same time, and a
// file loads to the same pixels whatever the pool and the bands.

#include <gtest/gtest.h>

#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/thread_manager.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

TEST(ExrThreads, InitialisedOnceFromSeveralThreads) {
  TempDir dir;
  const std::string name = dir / "t.exr";
  bitmap_test::writeExr(name, {"R", "G", "B"}, Imf::HALF, 0, 0, 31, 15,
                        [](int x, int y, int c) { return float(x + y * c) * 0.125f; });
  std::vector<std::thread> threads;
  std::vector<int> codes(4, -1);
  std::vector<TestImage> images(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      initExrThreads();
      codes[i] = LoadEXRFile(name.c_str(), &images[i], nullptr).getCode(0);
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(codes[i], 0);
    EXPECT_EQ(images[i].rgba, images[0].rgba);
  }
  EXPECT_EQ(images[0].at(31, 15)[2], float(31 + 15 * 2) * 0.125f);
  // The program's threads decode: KELO_NUM_THREADS or the processors it may use, no pool for one.
  const int programThreads = KUtils::getDefaultNumThreads();
  const int count = Imf::globalThreadCount();
  EXPECT_EQ(count, programThreads < 2 ? 0 : std::min(programThreads, 64));
  initExrThreads();
  EXPECT_EQ(Imf::globalThreadCount(), count);
}

// A count the program chose stays over the default, within OpenEXR's bounds.
TEST(ExrThreads, ChosenCountKept) {
  const int before = Imf::globalThreadCount();
  const struct { int chosen, pool; } cases[] = {{3, 3}, {1, 0}, {0, 0}, {-2, 0}, {1000, 64}, {2, 2}};
  for (const auto &c : cases) {
    setExrThreadCount(c.chosen);
    initExrThreads();
    EXPECT_EQ(Imf::globalThreadCount(), c.pool) << c.chosen;
  }
  setExrThreadCount(before);
}

// Remembers whether rows ever came out of order (the image is handed rows from one
// thread at a time, band after band, even while OpenEXR decodes the next band).
class OrderedImage : public TestImage {
public:
  void setPixelFloat(int x, int y, const float v[4]) override {
    inOrder = inOrder && y >= lastRow;
    lastRow = y;
    TestImage::setPixelFloat(x, y, v);
  }
  bool inOrder = true;
  int lastRow = 0;
};

TEST(ExrThreads, SamePixelsOnOneAndSeveralThreadsInAnyBands) {
  TempDir dir;
  // 150 rows of 16-row ZIP chunks from row 5: the last chunk is short, and the bands below
  // end inside chunks, on them, and past the image.
  const int w = 21, h = 150;
  auto value = [](int x, int y, int c) { return float((x * 7 + y * 3 + c * 11) % 97) * 0.0625f - 1.5f; };
  const std::string colour = dir / "colour.exr", grey = dir / "grey.exr";
  bitmap_test::writeExr(colour, {"R", "G", "B", "A"}, Imf::HALF, 3, 5, 3 + w - 1, 5 + h - 1, value);
  bitmap_test::writeExr(grey, {"Y", "A"}, Imf::HALF, 3, 5, 3 + w - 1, 5 + h - 1, value);
  const int before = Imf::globalThreadCount();
  for (const bool isGrey : {false, true}) {
    for (const int threads : {1, 2, 5}) {
      setExrThreadCount(threads);
      for (const int bandRows : {0, 5, 40, 64}) {
        SCOPED_TRACE(::testing::Message()
                     << (isGrey ? "grey" : "colour") << " threads " << threads << " rows " << bandRows);
        const uint32_t bandBytes = bandRows ? uint32_t(w * 16 * bandRows) : kExrBandBytes;
        OrderedImage image;
        ASSERT_FALSE(LoadEXRFileBanded((isGrey ? grey : colour).c_str(), &image, nullptr, bandBytes).isError());
        ASSERT_EQ(image.width, w);
        ASSERT_EQ(image.height, h);
        EXPECT_EQ(image.floatCalls, w * h);
        EXPECT_TRUE(image.inOrder);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const float first = float(half(value(x, y, 0))), second = float(half(value(x, y, 1)));
            const float want[4] = {first, isGrey ? first : second, isGrey ? first : float(half(value(x, y, 2))),
                                   isGrey ? second : float(half(value(x, y, 3)))};
            for (int c = 0; c < 4; ++c) ASSERT_EQ(image.at(x, y)[c], want[c]) << x << "," << y << " " << c;
          }
      }
    }
  }
  setExrThreadCount(before);
}

} // namespace
