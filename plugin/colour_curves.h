#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Colour arithmetic of the texture export: the sRGB transfer curves, the HSL model with its
// 0.001 tolerances, tinting pixel rows towards a colour, and packing them into words.
namespace KeloPlugin {

// The sRGB transfer functions in 32-bit floats.
float encodeSrgb(float c);
float decodeSrgb(float c);

// Hue in degrees (-1: none), lightness and saturation in 0..1.
struct Hsl {
  float h = -1.0f, l = 0.0f, s = 0.0f;
};
Hsl rgbToHsl(int32_t red, int32_t green, int32_t blue);
// Components in 0..1.
void hslToRgb(const Hsl &hsl, float &red, float &green, float &blue);
// 0 at or below 0, 255 at or above 1, else v x 255 truncated.
uint8_t unitToByte(float v);

// Pixel rows as the host hands them: height rows of width pixels of blue, green, red (and
// alpha at 32 bits per pixel), one row every `stride` bytes.
struct PixelRows {
  uint8_t *data = nullptr;
  size_t width = 0, height = 0, stride = 0;
  size_t bytesPerPixel = 3;
};

// The rows of a host image's data, or false when the data cannot hold them: only 24 and 32
// bits per pixel, and at least height rows of width pixels, one every data size / height bytes.
bool makePixelRows(uint8_t *data, size_t dataSize, size_t width, size_t height, size_t bitsPerPixel, PixelRows &rows);

// Moves every pixel towards the colour in HSL: lightness by the target's minus the average's,
// saturation and hue as the grey or coloured average and target ask; hue-replace mode sets
// the hue instead of shifting it. Alpha is left alone; rows without pixels are left as they are.
void tintPixels(PixelRows rows, int32_t red, int32_t green, int32_t blue, bool replaceHue);

// The pixels as words, row by row: blue in the lowest byte, then green, red and alpha
// (0xFF at 24 bits per pixel).
std::vector<int32_t> packPixels(const PixelRows &rows);

} // namespace KeloPlugin
