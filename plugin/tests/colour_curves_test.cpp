// The texture export's colour arithmetic: the sRGB transfer curves against the standard's
// own formulas in double precision, and the byte of a unit value clamped at both ends.

#include <gtest/gtest.h>

#include <cmath>

#include "plugin/colour_curves.h"

namespace {

// The sRGB decoding as the standard states it.
double decodedSrgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

TEST(ColourCurves, DecodingFollowsTheLinearSegmentUpToItsKnee) {
  // Just below the knee the linear segment and the curve part by a few parts in a hundred
  // thousand of the value, well above the float's rounding.
  for (const double c : {0.0, 0.004, 0.01, 0.02, 0.03, 0.04, 0.0404, 0.05, 0.2, 0.5, 1.0}) {
    const double want = decodedSrgb(c);
    EXPECT_NEAR(KeloPlugin::decodeSrgb(float(c)), want, 1e-5 * want + 1e-9) << c;
  }
}

TEST(ColourCurves, UnitToByteClampsOutOfRangeValues) {
  const struct {
    float v;
    int byte;
  } cases[] = {{-2.0f, 0}, {0.0f, 0}, {0.5f, 127}, {0.999f, 254}, {1.0f, 255}, {1.5f, 255}, {2.0f, 255}, {300.0f, 255}};
  for (const auto &c : cases) EXPECT_EQ(int(KeloPlugin::unitToByte(c.v)), c.byte) << c.v;
}

} // namespace
