#pragma once

// Photoshop's blend modes on colours with alpha (floats in 0..1): the
// result's alpha is the union of both, its colour the mode's value mixed by
// the two alphas.

struct PsdColor {
  float r = 0, g = 0, b = 0, a = 0;
};

typedef void (*PsdBlendFunction)(const PsdColor &base, const PsdColor &top, PsdColor &result);

// The function of a four-character key ("norm", "mul ", "hue " ...); any
// key not in the table blends as "norm".
PsdBlendFunction findBlendFunction(const char key[4]);
// The number of keys in the table (for tests).
int blendModeCount();

void rgbToHsl(float r, float g, float b, float hsl[3]);
void hslToRgb(float h, float s, float l, float rgb[3]);
