#pragma once

// Colours of scene values: three single-precision channels, and the same with alpha.

namespace KUtils {

struct Color {
  float r = 0.0f, g = 0.0f, b = 0.0f;

  Color() = default;
  Color(float ar, float ag, float ab) : r(ar), g(ag), b(ab) {}
  bool operator==(const Color &o) const { return r == o.r && g == o.g && b == o.b; }
};

struct AColor {
  Color color;
  float alpha = 0.0f;

  AColor() = default;
  AColor(float r, float g, float b, float a) : color(r, g, b), alpha(a) {}
  bool operator==(const AColor &o) const { return color == o.color && alpha == o.alpha; }
};

static_assert(sizeof(Color) == 12 && sizeof(AColor) == 16, "colours are stored as plain floats");

} // namespace KUtils
