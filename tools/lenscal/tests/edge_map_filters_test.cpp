// The manual analysis's image operations: borders, the Gaussian's flat value,
// the gradient of a flat image, the edge map against the general filters, the
// resize table and the working sizes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tools/lenscal/edge_map_filters.h"

namespace {

void makeImage(Color8Bit &img, int w, int h, unsigned char (*value)(int x, int y)) {
  img.deallocate();
  img.setSize(w, h);
  ASSERT_TRUE(img.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char v = value(x, y);
      img.setPixel(x, y, v * 0x010101u);
    }
}

unsigned char at(const Color8Bit &img, int x, int y) {
  return img.data[(static_cast<size_t>(y) * img.width + x) * 3 + 2];
}

TEST(EdgeMapFilters, KernelBordersStayZero) {
  Color8Bit src, dst;
  makeImage(src, 12, 9, [](int, int) -> unsigned char { return 255; });
  const float ones[9] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  src.convolve(dst, ones, 3, 3);
  ASSERT_EQ(dst.width, 12);
  ASSERT_EQ(dst.height, 9);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) {
      bool inner = x >= 1 && x <= 10 && y >= 1 && y <= 7;
      EXPECT_EQ(at(dst, x, y), inner ? 225 : 0) << x << "," << y; // 9 x (int)25.5
    }
  // 5 x 1: every row, columns 2 .. W-3; a flat 255 comes out as 253.
  src.convolve(dst, edge_map::kGaussian, 5, 1);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(at(dst, x, y), (x >= 2 && x <= 9) ? 253 : 0) << x << "," << y;
  src.convolve(dst, edge_map::kGaussian, 1, 5);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(at(dst, x, y), (y >= 2 && y <= 6) ? 253 : 0) << x << "," << y;
  // Narrower or lower than the kernel: all zero, of the source's size.
  Color8Bit narrow;
  makeImage(narrow, 4, 9, [](int, int) -> unsigned char { return 200; });
  narrow.convolve(dst, edge_map::kGaussian, 5, 1);
  ASSERT_EQ(dst.width, 4);
  ASSERT_EQ(dst.height, 9);
  for (int i = 0; i < 4 * 9 * 3; ++i) EXPECT_EQ(dst.data[i], 0);
  makeImage(narrow, 9, 2, [](int, int) -> unsigned char { return 200; });
  narrow.convolve(dst, edge_map::kSobelVertical, 3, 3);
  for (int i = 0; i < 9 * 2 * 3; ++i) EXPECT_EQ(dst.data[i], 0);
}

TEST(EdgeMapFilters, GradientOfAFlatImageIsZeroAndStrongEdgesClip) {
  Color8Bit img, edges;
  makeImage(img, 40, 30, [](int, int) -> unsigned char { return 137; });
  edge_map::buildEdgeMap(img, edges);
  for (int i = 0; i < 40 * 30 * 3; ++i) ASSERT_EQ(edges.data[i], 0);
  // A black-to-white step: the Sobel sum 1020 and the magnitude clip at 255.
  makeImage(img, 40, 30, [](int x, int) -> unsigned char { return x < 20 ? 0 : 255; });
  edge_map::detectEdges(img, edges);
  EXPECT_EQ(at(edges, 19, 10), 255);
  EXPECT_EQ(at(edges, 20, 10), 255);
  EXPECT_EQ(at(edges, 10, 10), 0);
}

// The edge map as the general filters build it, step by step with a full
// image between steps.
void referenceEdgeMap(const Color8Bit &image, Color8Bit &edges, bool blur) {
  Color8Bit grey, vertical, copy;
  image.copyGreyTo(grey);
  grey.convolve(edges, edge_map::kSobelHorizontal, 3, 3);
  grey.convolve(vertical, edge_map::kSobelVertical, 3, 3);
  edges.combineMagnitude(vertical);
  if (!blur) return;
  copy.copyFrom(edges);
  copy.convolve(edges, edge_map::kGaussian, 5, 1);
  copy.copyFrom(edges);
  copy.convolve(edges, edge_map::kGaussian, 1, 5);
}

// The edge map's row filters give the general filters' bytes at every size,
// down to images smaller than the kernels, on noise of the full range (Sobel
// sums past 255, magnitudes past 255) and on blocks with soft edges.
TEST(EdgeMapFilters, EdgeMapEqualsTheGeneralFilters) {
  const int sizes[][2] = {{1, 1}, {2, 9}, {3, 3}, {4, 700}, {5, 5}, {7, 4}, {640, 5}, {97, 61}, {1600, 1066}};
  unsigned state = 99;
  for (const auto &size : sizes)
    for (int kind = 0; kind < 2; ++kind) {
      const int w = size[0], h = size[1];
      Color8Bit img;
      img.setSize(w, h);
      ASSERT_TRUE(img.allocate());
      for (int i = 0; i < w * h * 3; ++i) {
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) & 255);
        const int block = ((i / 3 % w) / 13 + (i / 3 / w) / 9) % 2 ? 200 : 40;
        img.data[i] = static_cast<unsigned char>(kind == 0 ? noise : block + noise % 16);
      }
      Color8Bit expected, edges, detected, blurred;
      referenceEdgeMap(img, expected, true);
      edge_map::buildEdgeMap(img, edges);
      ASSERT_EQ(edges.width, w);
      ASSERT_EQ(edges.height, h);
      EXPECT_EQ(std::memcmp(edges.data, expected.data, static_cast<size_t>(w) * h * 3), 0)
          << w << "x" << h << " " << kind;
      // Each half alone, too.
      referenceEdgeMap(img, expected, false);
      edge_map::detectEdges(img, detected);
      EXPECT_EQ(std::memcmp(detected.data, expected.data, static_cast<size_t>(w) * h * 3), 0)
          << w << "x" << h << " " << kind;
      Color8Bit copy;
      ASSERT_TRUE(blurred.copyFrom(img));
      ASSERT_TRUE(copy.copyFrom(img));
      edge_map::blurEdges(blurred);
      Color8Bit once;
      copy.convolve(once, edge_map::kGaussian, 5, 1);
      once.convolve(expected, edge_map::kGaussian, 1, 5);
      EXPECT_EQ(std::memcmp(blurred.data, expected.data, static_cast<size_t>(w) * h * 3), 0)
          << w << "x" << h << " " << kind;
    }
}

TEST(EdgeMapFilters, CombineMagnitudeRefusesOtherSizes) {
  Color8Bit a, b;
  makeImage(a, 5, 4, [](int, int) -> unsigned char { return 3; });
  makeImage(b, 4, 5, [](int, int) -> unsigned char { return 4; });
  EXPECT_FALSE(a.combineMagnitude(b));
  EXPECT_EQ(at(a, 1, 1), 3);
  makeImage(b, 5, 4, [](int, int) -> unsigned char { return 4; });
  EXPECT_TRUE(a.combineMagnitude(b));
  EXPECT_EQ(at(a, 1, 1), 5);
}

TEST(EdgeMapFilters, ResizeTakesTheTruncatedSourcePixel) {
  Color8Bit img;
  img.setSize(3000, 2000);
  ASSERT_TRUE(img.allocate());
  // Each pixel holds its column and row in its bytes (mod 256 / 8).
  for (int y = 0; y < 2000; ++y)
    for (int x = 0; x < 3000; ++x) {
      unsigned char *p = img.data + (static_cast<size_t>(y) * 3000 + x) * 3;
      p[0] = x & 255;
      p[1] = (x >> 8) | ((y >> 8) << 4);
      p[2] = y & 255;
    }
  img.resize(1600, 1066);
  ASSERT_EQ(img.width, 1600);
  ASSERT_EQ(img.height, 1066);
  for (int y = 0; y < 1066; y += 7)
    for (int x = 0; x < 1600; x += 5) {
      const int sx = static_cast<int>(x / (1600.0 / 3000)), sy = static_cast<int>(y / (1066.0 / 2000));
      const unsigned char *p = img.data + (static_cast<size_t>(y) * 1600 + x) * 3;
      ASSERT_EQ(p[0] | ((p[1] & 15) << 8), sx) << x << "," << y;
      ASSERT_EQ(p[2] | ((p[1] >> 4) << 8), sy) << x << "," << y;
    }
}

TEST(EdgeMapFilters, WorkingSizes) {
  const int cases[][4] = {{3000, 2000, 1600, 1066}, {1000, 1500, 800, 1200},  {1600, 1200, 1600, 1200},
                          {1500, 1300, 1600, 1386}, {2000, 1900, 1600, 1520}, {800, 600, 800, 600}};
  for (const auto &c : cases) {
    int w, h;
    edge_map::workingSize(c[0], c[1], w, h);
    EXPECT_EQ(w, c[2]) << c[0] << "x" << c[1];
    EXPECT_EQ(h, c[3]) << c[0] << "x" << c[1];
  }
}

} // namespace
