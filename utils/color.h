#pragma once

// Colours in 32-bit floats: an RGB triple and an RGB triple with alpha, the
// pixel values that image buffers are filled with.

namespace KUtils {

struct Color {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;

  Color() = default;
  Color(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}
};

struct AColor {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 0.0f;

  AColor() = default;
  AColor(float r_, float g_, float b_, float a_) : r(r_), g(g_), b(b_), a(a_) {}
  AColor(const Color &c, float a_) : r(c.r), g(c.g), b(c.b), a(a_) {}
};

} // namespace KUtils
