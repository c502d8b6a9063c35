/*
 * Computes one blended pixel from a base and a top colour for every mode in a table of
 * four-character keys. findBlendFunction picks a function from the table, and that function first
 * has scale work out the result's alpha and its reciprocal, then mixes the colour with both. Most
 * modes supply only a per-component formula to the shared separable template, while the
 * whole-colour modes compare brightness or go through HSL and back. Nothing is kept between calls.
 * The result must be a different object from base and top, because its alpha is written before
 * theirs are read for the colour.
 */
#include "imagefiles/bitmap/psd/psd_blend.h"

#include <cmath>
#include <cstring>

namespace {

// The weights add up to 1, so white has brightness 1.
float lum(const PsdColor &c) { return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b; }

// Sets the result's alpha to the union and returns its reciprocal, by which the mixed colour is
// divided. Two alphas of 0.5 give 0.75 and a factor of about 1.333. When both are 0 the factor is
// 0, which makes the colour black instead of dividing by zero.
float scale(const PsdColor &b, const PsdColor &t, PsdColor &r) {
  r.a = b.a + t.a - b.a * t.a;
  return (b.a == 0.0f && t.a == 0.0f) ? 0.0f : 1.0f / r.a;
}

// A separable mode: B(Cb, Cs) per component, mixed as X = (Cs + Cb) - B.
template <float (*B)(float, float)> void separable(const PsdColor &b, const PsdColor &t, PsdColor &r) {
  const float k = scale(b, t, r);
  auto mix = [&](float cb, float cs) {
    // Multiplied out, the mix is cb * b.a * (1 - t.a) + cs * t.a * (1 - b.a) + B * b.a * t.a. With
    // both alphas 1 only B remains; with a transparent base only the top colour does.
    const float x = (cs + cb) - B(cb, cs);
    return ((cb - x * t.a) * b.a + t.a * cs) * k;
  };
  r.r = mix(b.r, t.r);
  r.g = mix(b.g, t.g);
  r.b = mix(b.b, t.b);
}

float normalB(float, float cs) { return cs; }
float darkenB(float cb, float cs) { return cb <= cs ? cb : cs; }
float multiplyB(float cb, float cs) { return cs * cb; }
// A base of 0.8 under 0.5 gives 1 - 0.2 / 0.5 = 0.6; a base of 0.4 would give -0.2 and becomes 0.
// A top of 0 cannot be divided by, so only a full base survives it.
float colorBurnB(float cb, float cs) {
  if (cs != 0.0f) {
    const float v = 1.0f - (1.0f - cb) / cs;
    return v <= 0.0f ? 0.0f : v;
  }
  return cb == 1.0f ? 1.0f : 0.0f;
}
float linearBurnB(float cb, float cs) {
  const float v = cb - 1.0f + cs;
  return v <= 0.0f ? 0.0f : v;
}
float lightenB(float cb, float cs) { return cb <= cs ? cs : cb; }
float colorDodgeB(float cb, float cs) {
  // Tested before the top, so a black base stays black even under a top of 1. Otherwise 0.3 under
  // 0.5 gives 0.3 / 0.5 = 0.6.
  if (cb == 0.0f) return 0.0f;
  if (cs == 1.0f) return 1.0f;
  const float v = cb / (1.0f - cs);
  return v >= 1.0f ? 1.0f : v;
}
float linearDodgeB(float cb, float cs) {
  const float v = cb + cs;
  return v >= 1.0f ? 1.0f : v;
}
// The same formula as hardLightB with base and top exchanged: here the base decides between
// darkening and lightening.
float overlayB(float cb, float cs) { return cb >= 0.5f ? 1.0f - (1.0f - cb) * 2.0f * (1.0f - cs) : cb * 2.0f * cs; }
// Both halves give cb at cs = 0.5, so the curve has no step there.
float softLightB(float cb, float cs) {
  return cs >= 0.5f ? std::sqrt(cb) * (2.0f * cs - 1.0f) + cb * 2.0f * (1.0f - cs)
                    : (2.0f * cs + (1.0f - 2.0f * cs) * cb) * cb;
}
float hardLightB(float cb, float cs) { return cs >= 0.5f ? 1.0f - (1.0f - cs) * 2.0f * (1.0f - cb) : cs * 2.0f * cb; }
// The upper half of the top range dodges with s = 2 * cs - 1, the lower half burns with s = 2 *
// cs. The early returns keep both divisors away from 0.
float vividLightB(float cb, float cs) {
  if (cs >= 0.5f) {
    const float s = (cs - 0.5f) * 2.0f;
    if (cb == 0.0f) return 0.0f;
    if (s == 1.0f) return 1.0f;
    const float v = cb / (1.0f - s);
    return v >= 1.0f ? 1.0f : v;
  }
  const float s = 2.0f * cs;
  if (s == 0.0f) return 0.0f;
  const float v = 1.0f - (1.0f - cb) / s;
  return v <= 0.0f ? 0.0f : v;
}
float linearLightB(float cb, float cs) {
  if (cs >= 0.5f) {
    const float v = (cs - 0.5f) * 2.0f + cb;
    return v >= 1.0f ? 1.0f : v;
  }
  const float v = cb - 1.0f + 2.0f * cs;
  return v <= 0.0f ? 0.0f : v;
}
// The top is stretched to s in 0..1 and then acts as a floor or a ceiling: 0.75 gives a floor of
// 0.5, 0.25 a ceiling of 0.5.
float pinLightB(float cb, float cs) {
  if (cs >= 0.5f) {
    const float s = (cs - 0.5f) * 2.0f;
    return cb > s ? cb : s;
  }
  const float s = 2.0f * cs;
  return cb < s ? cb : s;
}
// A vivid light value cut at 0.5, so each component ends at 0 or 1. It is no plain call of
// vividLightB: for cb = 1 and cs = 0 the value here is 1, there 0.
float hardMixB(float cb, float cs) {
  float v;
  if (cs >= 0.5f) {
    const float s = (cs - 0.5f) * 2.0f;
    if (cb == 0.0f) {
      v = 0.0f;
    } else if (s == 1.0f) {
      v = 1.0f;
    } else {
      v = cb / (1.0f - s);
      if (v >= 1.0f) v = 1.0f;
    }
  } else {
    const float s = 2.0f * cs;
    if (s == 0.0f) {
      v = cb == 1.0f ? 1.0f : 0.0f;
    } else if (cb == 0.0f) {
      v = 0.0f;
    } else {
      v = 1.0f - (1.0f - cb) / s;
      if (v <= 0.0f) v = 0.0f;
    }
  }
  return v >= 0.5f ? 1.0f : 0.0f;
}
float differenceB(float cb, float cs) { return std::fabs(cb - cs); }
float exclusionB(float cb, float cs) {
  const float v = cs + cb - cb * 2.0f * cs;
  return v <= 0.0f ? 0.0f : v;
}

void screen(const PsdColor &b, const PsdColor &t, PsdColor &r) {
  const float k = scale(b, t, r);
  auto mix = [&](float cb, float cs) {
    // This reduces to cb * cs, so the mixed value is cs + cb - cb * cs, the usual screen.
    const float x = (cb - (1.0f - cs)) + (1.0f - cb) * (1.0f - cs);
    return ((cb - x * t.a) * b.a + t.a * cs) * k;
  };
  r.r = mix(b.r, t.r);
  r.g = mix(b.g, t.g);
  r.b = mix(b.b, t.b);
}

// Darker and lighter colour choose a whole colour; X is the chosen colour's
// other side: Cb when the top is chosen, Cs when the base is.
template <bool darker> void chooseColor(const PsdColor &b, const PsdColor &t, PsdColor &r) {
  const float k = scale(b, t, r);
  // At equal brightness the top is chosen in both directions.
  const bool topChosen = darker ? lum(t) <= lum(b) : lum(b) <= lum(t);
  auto mix = [&](float cb, float cs) {
    const float x = topChosen ? cb : cs;
    return ((cb - x * t.a) * b.a + t.a * cs) * k;
  };
  r.r = mix(b.r, t.r);
  r.g = mix(b.g, t.g);
  r.b = mix(b.b, t.b);
}

enum class HslMode { Hue, Saturation, Color, Luminosity };

template <HslMode mode> void hslBlend(const PsdColor &b, const PsdColor &t, PsdColor &r) {
  const float k = scale(b, t, r);
  float hb[3], ht[3], out[3];
  rgbToHsl(b.r, b.g, b.b, hb);
  rgbToHsl(t.r, t.g, t.b, ht);
  switch (mode) {
  case HslMode::Hue: hslToRgb(ht[0], hb[1], hb[2], out); break;
  case HslMode::Saturation: hslToRgb(hb[0], ht[1], hb[2], out); break;
  case HslMode::Color: hslToRgb(ht[0], ht[1], hb[2], out); break;
  case HslMode::Luminosity: hslToRgb(hb[0], hb[1], ht[2], out); break;
  }
  // The mode's colour takes the place of the top colour here, and the base enters only where the
  // top leaves it visible, by 1 - t.a.
  r.r = ((b.r - t.a * b.r) * b.a + t.a * out[0]) * k;
  r.g = ((b.g - t.a * b.g) * b.a + t.a * out[1]) * k;
  r.b = ((b.b - t.a * b.b) * b.a + t.a * out[2]) * k;
}

struct BlendRow {
  // Four characters and the literal's terminator; a trailing space belongs to the key.
  char key[5];
  PsdBlendFunction function;
};

// "norm" has to stay first, because findBlendFunction falls back to row 0.
const BlendRow kBlendModes[] = {
    {"norm", separable<normalB>},       {"dark", separable<darkenB>},
    {"mul ", separable<multiplyB>},     {"idiv", separable<colorBurnB>},
    {"lbrn", separable<linearBurnB>},   {"dkCl", chooseColor<true>},
    {"lite", separable<lightenB>},      {"scrn", screen},
    {"div ", separable<colorDodgeB>},   {"lddg", separable<linearDodgeB>},
    {"lgCl", chooseColor<false>},       {"over", separable<overlayB>},
    {"sLit", separable<softLightB>},    {"hLit", separable<hardLightB>},
    {"vLit", separable<vividLightB>},   {"lLit", separable<linearLightB>},
    {"pLit", separable<pinLightB>},     {"hMix", separable<hardMixB>},
    {"diff", separable<differenceB>},   {"smud", separable<exclusionB>},
    {"hue ", hslBlend<HslMode::Hue>},   {"sat ", hslBlend<HslMode::Saturation>},
    {"colr", hslBlend<HslMode::Color>}, {"lum ", hslBlend<HslMode::Luminosity>},
};

} // namespace

// Compares exactly four bytes, so the key needs no terminator.
PsdBlendFunction findBlendFunction(const char key[4]) {
  for (const BlendRow &row : kBlendModes)
    if (std::memcmp(row.key, key, 4) == 0) return row.function;
  return kBlendModes[0].function;
}

int blendModeCount() { return int(sizeof kBlendModes / sizeof kBlendModes[0]); }

void rgbToHsl(float r, float g, float b, float hsl[3]) {
  const float mx = std::fmax(r, std::fmax(g, b));
  const float mn = std::fmin(r, std::fmin(g, b));
  const float l = (mx + mn) * 0.5f;
  const float d = mx - mn;
  float h = 0.0f, s = 0.0f;
  // Equal components mean a grey, which keeps hue and saturation 0. Skipping them also avoids both
  // divisions by zero, since mx + mn is 0 or 2 only for black or white.
  if (d != 0.0f) {
    s = l >= 0.5f ? d / (2.0f - mx - mn) : d / (mx + mn);
    const float dr = ((mx - r) / 6.0f + d / 2.0f) / d;
    const float dg = ((mx - g) / 6.0f + d / 2.0f) / d;
    const float db = ((mx - b) / 6.0f + d / 2.0f) / d;
    if (r == mx)
      h = db - dg;
    else if (g == mx)
      h = 0.3333333f + dr - db;
    else
      h = 0.666666f + dg - dr;
    // Hue is a circle of length 1: for (1, 0, 0.5) db - dg is about -0.083, which becomes 0.917.
    if (h < 0.0f) h += 1.0f;
    if (h > 1.0f) h -= 1.0f;
  }
  hsl[0] = h, hsl[1] = s, hsl[2] = l;
}

void hslToRgb(float h, float s, float l, float rgb[3]) {
  if (s == 0.0f) {
    rgb[0] = rgb[1] = rgb[2] = l;
    return;
  }
  // hi and lo are the largest and smallest component of the result; f places each component
  // between them by its distance round the hue circle. Hue 0 with saturation 1 and lightness 0.5
  // gives hi 1, lo 0 and so red.
  const float hi = l < 0.5f ? l * (1.0f + s) : (l + s) - s * l;
  const float lo = 2.0f * l - hi;
  auto f = [&](float x) {
    if (x < 0.0f)
      x += 1.0f;
    else if (x > 1.0f)
      x -= 1.0f;
    if (x < 0.166667f) return lo + (hi - lo) * 6.0f * x;
    if (x < 0.5f) return hi;
    if (x < 0.666666f) return lo + (hi - lo) * (0.666666f - x) * 6.0f;
    return lo;
  };
  rgb[0] = f(h + 0.333333f);
  rgb[1] = f(h);
  rgb[2] = f(h - 0.333333f);
}
