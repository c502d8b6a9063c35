/*
 * Converts colours between sRGB, linear and HSL values and applies that to whole images.
 * makePixelRows works out the row layout and checks it against the data size; tintPixels and
 * packPixels then walk the rows by that layout without checking it again. Tinting takes two
 * passes, one for the average colour and one that shifts each pixel by the difference between
 * target and average.
 */
#include "plugin/colour_curves.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace KeloPlugin {

namespace {

constexpr float kTolerance = 0.001f;

// One component of HSL to RGB from the two levels and a hue in degrees.
float hueComponent(float m1, float m2, float h) {
  // Callers pass a hue moved by up to 120 degrees, so a single turn brings it back into range: 300
  // + 120 = 420 becomes 60.
  if (h - 360.0f >= kTolerance)
    h -= 360.0f;
  else if (h <= -kTolerance)
    h += 360.0f;
  // Around the circle a component climbs from m1 to m2 over 0..60, stays at m2 until 180, falls
  // back by 240 and rests at m1. A hue of 30 gives the midpoint of the two levels.
  if (h - 60.0f <= -kTolerance) return m1 + (m2 - m1) * h / 60.0f;
  if (h - 180.0f <= -kTolerance) return m2;
  if (h - 240.0f <= -kTolerance) return m1 + (m2 - m1) * (240.0f - h) / 60.0f;
  return m1;
}

bool isGrey(int32_t red, int32_t green, int32_t blue) { return red == green && green == blue; }

} // namespace

float encodeSrgb(float c) {
  // A NaN fails the comparison and takes the curve.
  if (c <= 0.0031308f) return c * 12.92f;
  return 1.055f * std::pow(c, 0.41666666f) - 0.055f;
}

float decodeSrgb(float c) {
  // Negative inputs take the straight part too, so pow never gets a negative base. 0.04045 / 12.92
  // is about 0.0031308, where encodeSrgb changes over.
  if (c < 0.04045f) return c / 12.92f;
  return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

Hsl rgbToHsl(int32_t red, int32_t green, int32_t blue) {
  const float r = float(red) / 255.0f, g = float(green) / 255.0f, b = float(blue) / 255.0f;
  const float max = std::max({r, g, b}), min = std::min({r, g, b});
  Hsl hsl;
  hsl.l = (max + min) / 2.0f;
  // Two different integer components are at least 1/255, about 0.0039, apart, so only equal ones
  // end here. This also keeps the divisions by d below from dividing by zero.
  if (std::fabs(max - min) < kTolerance) {
    hsl.s = 0.0f;
    hsl.h = -1.0f;
    return hsl;
  }
  const float d = max - min;
  hsl.s = hsl.l < 0.5f + kTolerance ? d / (max + min) : d / (2.0f - max - min);
  // Exact comparison works because max is a copy of one of the three. For 255, 0, 128 the red
  // branch gives about -30, which the wrap below turns into 330.
  if (r == max)
    hsl.h = 60.0f * ((g - b) / d);
  else if (g == max)
    hsl.h = 60.0f * (2.0f + (b - r) / d);
  else
    hsl.h = 60.0f * (4.0f + (r - g) / d);
  if (hsl.h <= -kTolerance) hsl.h += 360.0f;
  return hsl;
}

void hslToRgb(const Hsl &hsl, float &red, float &green, float &blue) {
  const float l = hsl.l, s = hsl.s;
  // m2 is the higher level and m1 the lower, with l halfway between. For l = 0.5 and s = 1 they
  // are 1 and 0, and hue 0 then yields pure red.
  const float m2 = l - 0.5f <= -kTolerance ? l * (1.0f + s) : l + s - l * s;
  if (std::fabs(s) < kTolerance) {
    red = green = blue = l;
    return;
  }
  const float m1 = 2.0f * l - m2;
  red = hueComponent(m1, m2, hsl.h + 120.0f);
  green = hueComponent(m1, m2, hsl.h);
  blue = hueComponent(m1, m2, hsl.h - 120.0f);
}

uint8_t unitToByte(float v) {
  if (v <= 0.0f) return 0;
  if (v >= 1.0f) return 255;
  return uint8_t(v * 255.0f);
}

bool makePixelRows(uint8_t *data, size_t dataSize, size_t width, size_t height, size_t bitsPerPixel, PixelRows &rows) {
  if (bitsPerPixel != 24 && bitsPerPixel != 32) return false;
  rows.data = data;
  rows.width = width;
  rows.height = height;
  rows.bytesPerPixel = bitsPerPixel / 8;
  // Bytes beyond the pixels of a row count as padding: 24 bytes in 2 rows give a stride of 12,
  // enough for 4 pixels of 3 bytes. The check below divides instead of multiplying, so a huge
  // width cannot overflow it.
  rows.stride = height > 0 ? dataSize / height : 0;
  return width == 0 || height == 0 || width <= rows.stride / rows.bytesPerPixel;
}

void tintPixels(PixelRows rows, int32_t red, int32_t green, int32_t blue, bool replaceHue) {
  const uint64_t count = uint64_t(rows.width) * uint64_t(rows.height);
  // Without pixels there is no average to tint from.
  if (count == 0) return;
  uint64_t sums[3] = {0, 0, 0};
  for (size_t y = 0; y < rows.height; ++y) {
    const uint8_t *p = rows.data + y * rows.stride;
    for (size_t x = 0; x < rows.width; ++x, p += rows.bytesPerPixel)
      for (int k = 0; k < 3; ++k) sums[k] += p[k];
  }
  // The sums follow the byte order blue, green, red, hence the reversed indices.
  const int32_t averageRed = int32_t(sums[2] / count), averageGreen = int32_t(sums[1] / count),
                averageBlue = int32_t(sums[0] / count);
  const Hsl average = rgbToHsl(averageRed, averageGreen, averageBlue);
  const Hsl target = rgbToHsl(red, green, blue);
  const bool averageGrey = isGrey(averageRed, averageGreen, averageBlue);
  const bool targetGrey = isGrey(red, green, blue);

  const float dL = target.l - average.l;
  float dS = 0.0f, hueTerm = 0.0f;
  // A grey has no hue to subtract, so a hue difference is taken only when both colours have one.
  // Two greys change lightness alone.
  if (!averageGrey && !targetGrey) {
    dS = target.s - average.s;
    hueTerm = replaceHue ? target.h : target.h - average.h;
  } else if (!averageGrey && targetGrey) {
    // Saturation is at most 1, so the clamp below takes every pixel to 0, which is grey.
    dS = -1.0f;
  } else if (averageGrey && !targetGrey) {
    hueTerm = target.h;
    dS = target.s;
  }

  for (size_t y = 0; y < rows.height; ++y) {
    uint8_t *p = rows.data + y * rows.stride;
    for (size_t x = 0; x < rows.width; ++x, p += rows.bytesPerPixel) {
      const Hsl pixel = rgbToHsl(p[2], p[1], p[0]);
      Hsl tinted;
      // With an average hue of 200 and a target of 30 the term is -170: a pixel at 100 lands on
      // -70 and wraps to 290.
      tinted.h = replaceHue ? hueTerm : pixel.h + hueTerm;
      while (tinted.h <= -kTolerance) tinted.h += 360.0f;
      while (tinted.h - 360.0f >= kTolerance) tinted.h -= 360.0f;
      tinted.s = std::clamp(pixel.s + dS, 0.0f, 1.0f);
      // The floor of 0.01 keeps dark pixels just above black: a grey one ends at byte 2, from 2.55
      // truncated.
      tinted.l = std::clamp(pixel.l + dL, 0.01f, 1.0f);
      if (std::fabs(tinted.s) < kTolerance) {
        p[0] = p[1] = p[2] = unitToByte(tinted.l);
        continue;
      }
      float r, g, b;
      hslToRgb(tinted, r, g, b);
      p[2] = unitToByte(r);
      p[1] = unitToByte(g);
      p[0] = unitToByte(b);
    }
  }
}

std::vector<int32_t> packPixels(const PixelRows &rows) {
  // The result is tightly packed, so row padding is dropped. Bytes 1, 2, 3 at 24 bits become
  // 0xFF030201.
  std::vector<int32_t> words(rows.width * rows.height);
  int32_t *out = words.data();
  for (size_t y = 0; y < rows.height; ++y) {
    const uint8_t *p = rows.data + y * rows.stride;
    if (rows.bytesPerPixel == 4) {
      // Four bytes read as one little-endian word, alpha in the top byte.
      for (size_t x = 0; x < rows.width; ++x, p += 4)
        *out++ = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    } else {
      for (size_t x = 0; x < rows.width; ++x, p += rows.bytesPerPixel)
        *out++ = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | 0xFF000000u);
    }
  }
  return words;
}

} // namespace KeloPlugin
