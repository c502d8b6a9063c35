// The edge map's filters spread their rows over one thread pool they share:
// the result must not depend on the scheduling, also with two edge maps built
// at once from two threads (run under ThreadSanitizer by `make test-tsan`).

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tools/lenscal/edge_map_filters.h"

namespace {

void photoLike(Color8Bit &img, int w, int h, int seed) {
  img.setSize(w, h);
  ASSERT_TRUE(img.allocate());
  unsigned state = 12345u + seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      state = state * 1103515245u + 12345u;
      const int v = ((x / 37 + y / 23) % 2 ? 190 : 60) + static_cast<int>((state >> 16) % 20);
      img.setPixel(x, y, static_cast<uint32_t>(v << 16 | (v / 2) << 8 | (255 - v)));
    }
}

bool same(const Color8Bit &a, const Color8Bit &b) {
  return a.width == b.width && a.height == b.height &&
         std::memcmp(a.data, b.data, static_cast<size_t>(a.width) * a.height * 3) == 0;
}

TEST(EdgeMapThreads, TwoEdgeMapsAtOnceEqualTheirSerialResults) {
  Color8Bit photoA, photoB;
  photoLike(photoA, 900, 700, 1);
  photoLike(photoB, 1300, 500, 2);
  Color8Bit serialA, serialB;
  {
    Color8Bit work;
    work.copyFrom(photoA);
    work.resize(640, 497);
    edge_map::buildEdgeMap(work, serialA);
  }
  edge_map::buildEdgeMap(photoB, serialB);
  for (int round = 0; round < 3; ++round) {
    Color8Bit edgesA, edgesB;
    std::thread other([&] {
      Color8Bit work;
      work.copyFrom(photoA);
      work.resize(640, 497);
      edge_map::buildEdgeMap(work, edgesA);
    });
    edge_map::buildEdgeMap(photoB, edgesB);
    other.join();
    EXPECT_TRUE(same(edgesA, serialA)) << round;
    EXPECT_TRUE(same(edgesB, serialB)) << round;
  }
}

} // namespace
