#pragma once

// Helpers of the bitmap tests: a destination image that checks every pixel
// call and records what it was given, and a small float picture that offers
// the pixel-buffer interfaces the writers read.

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/bitmap/img_info.h"
#include "imagefiles/pixel_buffer.h"
#include "utils/tests/files_test_support.h"

namespace bitmap_test {

using files_test::TempDir;

// One pixel of a TestPixelBuffer: red, green, blue, alpha.
using Rgba = std::array<float, 4>;

// An IMGINFO of the given size, the rest zero: what the raw-pixel writers are handed.
inline IMGINFO sizedInfo(int width, int height) {
  IMGINFO info;
  info.width = width;
  info.height = height;
  return info;
}

// Every pixel call must land inside the allocated image; the test fails (and
// the pixel is dropped) otherwise. Records floats for every call and the ARGB
// value of setPixel calls.
class TestImage : public ImgBuffer {
public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
    ++setSizeCalls;
  }
  int allocate() override {
    ++allocateCalls;
    if (refuseAllocate || width <= 0 || height <= 0 || int64_t(width) * height > maxPixels) return 0;
    const size_t n = size_t(width) * size_t(height);
    rgba.assign(n * 4, -1.0f);
    argb.assign(n, 0);
    allocated = true;
    return 1;
  }
  void deallocate() override {
    rgba.clear();
    argb.clear();
    allocated = false;
  }
  void setPixel(int x, int y, uint32_t v) override {
    if (!check(x, y)) return;
    argb[index(x, y)] = v;
    float *p = &rgba[index(x, y) * 4];
    p[0] = float((v >> 16) & 0xFF) / 255.0f;
    p[1] = float((v >> 8) & 0xFF) / 255.0f;
    p[2] = float(v & 0xFF) / 255.0f;
    p[3] = float(v >> 24) / 255.0f;
    ++byteCalls;
  }
  void setPixelFloat(int x, int y, const float v[4]) override {
    if (!check(x, y)) return;
    std::memcpy(&rgba[index(x, y) * 4], v, 4 * sizeof(float));
    ++floatCalls;
    rowsSeen = std::max(rowsSeen, y + 1);
  }

  const float *at(int x, int y) const { return &rgba[index(x, y) * 4]; }
  uint32_t argbAt(int x, int y) const { return argb[index(x, y)]; }

  int width = 0, height = 0;
  bool allocated = false;
  bool refuseAllocate = false;
  int64_t maxPixels = int64_t(1) << 28;
  int setSizeCalls = 0, allocateCalls = 0;
  int64_t byteCalls = 0, floatCalls = 0;
  int rowsSeen = 0;
  std::vector<float> rgba;
  std::vector<uint32_t> argb;

private:
  size_t index(int x, int y) const { return size_t(y) * size_t(width) + size_t(x); }
  bool check(int x, int y) {
    if (!allocated) {
      ADD_FAILURE() << "pixel (" << x << ", " << y << ") before allocate";
      return false;
    }
    if (x < 0 || y < 0 || x >= width || y >= height) {
      ADD_FAILURE() << "pixel (" << x << ", " << y << ") outside " << width << " x " << height;
      return false;
    }
    return true;
  }
};

// A float RGBA picture with two channels, colour (index 0, id 1) and alpha
// (index 1, id 2), offering the version-2 and -3 views unless told not to.
// It delivers the integer formats the writers ask for and records the calls.
class TestPixelBuffer : public PluginBase, public KUtils::PixelBufferInterface3 {
public:
  TestPixelBuffer(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4) {}

  PluginBase *getPlugin() override { return this; }
  PluginInterface *getInterface(int64_t id) override {
    if (id == KUtils::kPixelBufferInterfaceId) return static_cast<KUtils::PixelBufferInterface *>(this);
    if (offerVersion2 && (id == KUtils::kPixelBufferInterface2Id || id == KUtils::kPixelBufferInterface3Id))
      return static_cast<KUtils::PixelBufferInterface2 *>(this);
    return nullptr;
  }

  float *at(int x, int y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
  // Sets every pixel to pattern(x, y) -> Rgba: the test picture of a case.
  template <typename Pattern> void paint(Pattern pattern) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Rgba v = pattern(x, y);
        std::copy(v.begin(), v.end(), at(x, y));
      }
  }

  int getWidth() override { return width; }
  int getHeight() override { return height; }
  int getNumChannels() override { return 2; }
  int getChannelInfo(int index, KUtils::PixelChannelInfo *out) override {
    if (index < 0 || index > 1) return 0;
    out->type = index == 0 ? KUtils::kPixelChannelColor : KUtils::kPixelChannelFloat;
    out->name = index == 0 ? "RGB" : "Alpha";
    out->id = index == 0 ? KUtils::kPixelChannelIdSimpleColor : KUtils::kPixelChannelIdSimpleAlpha;
    return 1;
  }
  int findChannel(int id) override { return id == 1 ? 0 : id == 2 ? 1 : -1; }
  int getChannelFlags(int) override { return 0; }

  int getChannelPixels(int channel, int alphaChannel, const KUtils::PixelRect *rect, int format, int bufferBytes,
                       void *buffer, int bgrOrder, int filterCount, void **filters) override {
    ++plainCalls;
    return fill(channel, alphaChannel, rect, format, bufferBytes, buffer, bgrOrder, filterCount, filters);
  }
  int getChannelPixels(int channel, int alphaChannel, const KUtils::PixelRect *rect, int format, int bufferBytes,
                       void *buffer, int bgrOrder, int filterCount, void **filters, int mode) override {
    ++version2Calls;
    lastMode = mode;
    return fill(channel, alphaChannel, rect, format, bufferBytes, buffer, bgrOrder, filterCount, filters);
  }

  int width, height;
  std::vector<float> pixels;
  bool offerVersion2 = true;
  int failAtRow = -1;
  int plainCalls = 0, version2Calls = 0, lastMode = -1;
  std::vector<int> formats;

private:
  int fill(int channel, int alphaChannel, const KUtils::PixelRect *rect, int format, int bufferBytes, void *buffer,
           int bgrOrder, int, void **) {
    formats.push_back(format);
    if (channel != 0 || !rect || rect->y0 == failAtRow) return 0;
    if (rect->x0 < 0 || rect->y0 < 0 || rect->x1 > width || rect->y1 > height || rect->width <= 0) return 0;
    const int components = format / 100 == 1 ? 1 : format / 100 == 2 ? 3 : 4;
    const int sample = format % 100;
    const int bytes = KUtils::getBytesPerPixel(format);
    if (bytes == 0 || int64_t(bytes) * rect->width * rect->height > bufferBytes) return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (int y = rect->y0; y < rect->y1; ++y) {
      for (int x = rect->x0; x < rect->x1; ++x) {
        const float *p = at(x, y);
        float v[4] = {p[0], p[1], p[2], alphaChannel >= 0 ? p[3] : 1.0f};
        if (bgrOrder) std::swap(v[0], v[2]);
        for (int c = 0; c < components; ++c) {
          const float f = std::min(std::max(v[c], 0.0f), 1.0f);
          if (sample == 0) {
            *out++ = uint8_t(std::lround(f * 255.0f));
          } else if (sample == 1) {
            const uint16_t s = uint16_t(std::lround(f * 65535.0f));
            std::memcpy(out, &s, 2);
            out += 2;
          } else {
            std::memcpy(out, &v[c], 4);
            out += 4;
          }
        }
      }
    }
    return 1;
  }
};

// A scanline EXR of float or half channels named in `names`, pixel values
// from value(x, y, channel index), over the data window (x0, y0)-(x1, y1).
template <typename Value>
void writeExr(const std::string &path, const std::vector<std::string> &names, Imf::PixelType type, int x0, int y0,
              int x1, int y1, Value value, Imath::Box2i display = Imath::Box2i()) {
  if (display.isEmpty()) display = Imath::Box2i(Imath::V2i(x0, y0), Imath::V2i(x1, y1));
  Imf::Header header(display, Imath::Box2i(Imath::V2i(x0, y0), Imath::V2i(x1, y1)));
  for (const std::string &n : names) header.channels().insert(n, Imf::Channel(Imf::FLOAT));
  header.compression() = Imf::ZIP_COMPRESSION;
  const int w = x1 - x0 + 1, h = y1 - y0 + 1;
  std::vector<std::vector<float>> planes(names.size(), std::vector<float>(size_t(w) * size_t(h)));
  for (size_t c = 0; c < names.size(); ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) planes[c][size_t(y) * w + x] = value(x, y, int(c));
  for (auto it = header.channels().begin(); it != header.channels().end(); ++it) it.channel().type = type;
  // OpenEXR does not convert on output: half channels get half planes.
  std::vector<std::vector<half>> halves(names.size());
  Imf::FrameBuffer fb;
  for (size_t c = 0; c < names.size(); ++c) {
    char *origin = reinterpret_cast<char *>(planes[c].data());
    size_t sample = 4;
    if (type == Imf::HALF) {
      halves[c].assign(planes[c].begin(), planes[c].end());
      origin = reinterpret_cast<char *>(halves[c].data());
      sample = 2;
    }
    char *base = origin - (intptr_t(x0) + intptr_t(y0) * w) * intptr_t(sample);
    fb.insert(names[c], Imf::Slice(type, base, sample, size_t(w) * sample));
  }
  Imf::OutputFile out(path.c_str(), header);
  out.setFrameBuffer(fb);
  out.writePixels(h);
}

} // namespace bitmap_test
