// OpenEXR's thread pool is made once however many threads ask at once, with the
// program's thread count, and EXR bitmaps load on several threads at the same time.

#include <gtest/gtest.h>

#include <OpenEXR/ImfThreading.h>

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

} // namespace
