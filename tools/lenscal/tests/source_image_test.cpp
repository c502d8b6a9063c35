// SourceImage: the 8-bit photo of the batch, its storage kept from one photo
// of a size to the next; nothing of the last photo shows in the next.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lenscal/source_image.h"
#include "tools/lenscal/tests/gradient_image.h"

namespace {

std::vector<uint32_t> pixelsOf(const SourceImage &image) {
  const uint32_t *p = image.packed();
  return std::vector<uint32_t>(p, p + static_cast<size_t>(image.width) * image.height);
}

TEST(SourceImage, RefilledAtItsSizeShowsOnlyTheNewPixels) {
  const int w = 5, h = 6;
  SourceImage image;
  image.setSize(w, h);
  ASSERT_TRUE(image.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, 0xFF000000u | static_cast<uint32_t>(100 + x + 10 * y));
  // The same size again: row 0 whole as a row, row 1 a row of 3, row 2 one
  // pixel, row 3 decoded in place, rows 4 and 5 not at all.
  image.setSize(w, h);
  ASSERT_TRUE(image.allocate());
  const uint32_t row[w] = {1, 2, 3, 4, 5};
  image.setArgbRow(0, w, row);
  image.setArgbRow(1, 3, row);
  image.setPixel(2, 2, 7);
  uint32_t *const own = image.argbRowStorage(3);
  ASSERT_NE(own, nullptr);
  for (int x = 0; x < w; ++x) own[x] = 20 + x;
  image.setArgbRow(3, w, own);
  const std::vector<uint32_t> expected = {1,  2,  3,  4,  5,  1, 2, 3, 0, 0, 0, 0, 7, 0, 0,
                                          20, 21, 22, 23, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(pixelsOf(image), expected);
  EXPECT_EQ(image.argbRowStorage(-1), nullptr);
  EXPECT_EQ(image.argbRowStorage(h), nullptr);

  // Turned into floats part way: the rows not yet written are zeros there too.
  image.setSize(w, h);
  ASSERT_TRUE(image.allocate());
  image.setArgbRow(0, w, row);
  const float f[4] = {0.5f, 0.25f, 2.0f, 1.0f};
  image.setPixelFloat(0, 1, f);
  ASSERT_FALSE(image.isPacked());
  EXPECT_EQ(image.floats().pixel(4, 0)[2], 5 * (1.0f / 255.0f));
  for (int y = 2; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(image.floats().pixel(x, y)[c], 0.0f) << x << " " << y;
}

TEST(SourceImage, PhotosOfOneSizeLoadAsEachAlone) {
  // JPEG photos are decoded into the kept storage row by row; each loads as
  // it does into an image of its own.
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lenscal-source-image-XXXXXX";
  char *const dir = mkdtemp(&pattern[0]);
  ASSERT_NE(dir, nullptr);
  const std::string first = std::string(dir) + "/first.jpg", second = std::string(dir) + "/second.jpg";
  lenscal_test::writeGradientImage(first, 97, 61, 0.9f);
  lenscal_test::writeGradientImage(second, 97, 61, 0.1f);
  SourceImage kept, alone;
  ASSERT_FALSE(kept.load(first.c_str()).isError());
  ASSERT_FALSE(kept.load(second.c_str()).isError());
  ASSERT_FALSE(alone.load(second.c_str()).isError());
  ASSERT_TRUE(kept.isPacked());
  EXPECT_EQ(pixelsOf(kept), pixelsOf(alone));
  SourceImage other;
  ASSERT_FALSE(other.load(first.c_str()).isError());
  EXPECT_NE(pixelsOf(kept), pixelsOf(other));
  std::system(("rm -rf " + std::string(dir)).c_str());
}

} // namespace
