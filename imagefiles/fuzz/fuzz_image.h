#pragma once

// The destination image of the bitmap fuzz targets: it takes any size the
// library's readers accept (up to kMaxBitmapPixels, a gigabyte), touches every
// pixel it stores, and traps on any pixel call outside the image. Run the
// targets with -malloc_limit_mb and -rss_limit_mb: a reader that allocates
// for a header's claim before its data is known to exist shows as an
// allocation over the limit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/img_info.h"

class FuzzImage : public ImgBuffer {
public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  int allocate() override {
    if (!KUtils::isBitmapSizeValid(width, height)) return 0;
    pixels.assign(size_t(width) * size_t(height), 0);
    return 1;
  }
  void deallocate() override { pixels.clear(); }
  void setPixel(int x, int y, uint32_t argb) override { at(x, y) = argb; }
  void setPixelFloat(int x, int y, const float rgba[4]) override {
    at(x, y) = uint32_t(rgba[0] > 0.5f) | uint32_t(rgba[3] > 0.5f) << 1;
  }

private:
  uint32_t &at(int x, int y) {
    if (pixels.empty() || x < 0 || y < 0 || x >= width || y >= height) __builtin_trap();
    return pixels[size_t(y) * size_t(width) + size_t(x)];
  }
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};
