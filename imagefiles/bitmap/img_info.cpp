/*
 * Turns rows of grey, RGB or RGBA samples into four floats per pixel and gives ImgBuffer its
 * default row methods. The default setRow cuts a row into pieces, has convertImgRow expand each
 * one into a stack buffer, and passes the pixels on to setPixelFloat. The default setArgbRow
 * involves no floats and goes straight to setPixel.
 */
#include "imagefiles/bitmap/img_info.h"

#include <cstring>
#include <vector>

namespace {

// Unsigned samples as floats, divided once (a float division is correctly rounded, so every
// reader that divides v by 2^n - 1 gets these values).
template <int Bits> const float *unsignedSampleFloats() {
  // Built once per Bits, on first use: 256 entries for 8 bits, 65536 for 16.
  static const std::vector<float> table = [] {
    std::vector<float> t(size_t(1) << Bits);
    const float top = float((1u << Bits) - 1);
    for (size_t v = 0; v < t.size(); ++v) t[v] = float(v) / top;
    return t;
  }();
  return table.data();
}

template <class Sample, class Value>
void convertSamples(const uint8_t *in, int channels, int count, float *rgba, Value value) {
  for (int i = 0; i < count; ++i, rgba += 4) {
    Sample s[4];
    // Copying avoids any alignment demand on the input. channels must be 1, 3 or 4: two would
    // leave s[2] unset, more would overrun s.
    std::memcpy(s, in + size_t(i) * size_t(channels) * sizeof(Sample), size_t(channels) * sizeof(Sample));
    if (channels == 1) {
      rgba[0] = rgba[1] = rgba[2] = value(s[0]);
      rgba[3] = 1.0f;
    } else {
      rgba[0] = value(s[0]);
      rgba[1] = value(s[1]);
      rgba[2] = value(s[2]);
      rgba[3] = channels == 4 ? value(s[3]) : 1.0f;
    }
  }
}

} // namespace

void convertImgRow(const void *samples, int channels, ImgSampleType type, int count, float *rgba) {
  const uint8_t *in = static_cast<const uint8_t *>(samples);
  if (type == kImgSampleUInt8) {
    const float *table = unsignedSampleFloats<8>();
    convertSamples<uint8_t>(in, channels, count, rgba, [table](uint8_t v) { return table[v]; });
  } else if (type == kImgSampleUInt16) {
    const float *table = unsignedSampleFloats<16>();
    convertSamples<uint16_t>(in, channels, count, rgba, [table](uint16_t v) { return table[v]; });
  } else {
    // Floats pass through unscaled and unclamped, so values above 1 survive.
    convertSamples<float>(in, channels, count, rgba, [](float v) { return v; });
  }
}

void ImgBuffer::setArgbRow(int y, int count, const uint32_t *argb) {
  for (int x = 0; x < count; ++x) setPixel(x, y, argb[x]);
}

// Given null, the JPEG reader decodes into its own row buffer instead.
uint32_t *ImgBuffer::argbRowStorage(int) { return nullptr; }

void ImgBuffer::setRow(int x, int y, int count, int channels, ImgSampleType type, const void *samples) {
  // In pieces, so that a long row needs no allocation.
  constexpr int kPiece = 256;
  float rgba[kPiece * 4];
  const uint8_t *in = static_cast<const uint8_t *>(samples);
  const size_t pixelBytes = size_t(channels) * size_t(type);
  for (int first = 0; first < count; first += kPiece) {
    // A row of 600 pixels goes as 256, 256 and 88.
    const int n = count - first < kPiece ? count - first : kPiece;
    convertImgRow(in + size_t(first) * pixelBytes, channels, type, n, rgba);
    for (int i = 0; i < n; ++i) setPixelFloat(x + first + i, y, rgba + 4 * i);
  }
}
