#pragma once

// Photoshop image planes: the channel record, its four codings (raw,
// PackBits run-length, zip, zip with prediction), the reduction of 16- and
// 32-bit samples to bytes, and the conversion of each colour mode's planes
// into red, green and blue bytes.

#include <cstdint>
#include <cstdio>
#include <vector>

// top, left, bottom, right
struct PsdRect {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int64_t width() const { return int64_t(right) - left; }
  int64_t height() const { return int64_t(bottom) - top; }
  int64_t area() const { return width() > 0 && height() > 0 ? width() * height() : 0; }
  bool contains(int y, int x) const { return y >= top && y < bottom && x >= left && x < right; }
};

struct PsdChannel {
  int16_t id = 0;                // 0.. colour, -1 transparency, -2 layer mask, -3 real user mask
  const PsdRect *rect = nullptr; // the rectangle the plane covers (not owned), or none
  uint16_t compression = 0;      // 0 raw, 1 run-length, 2 zip, 3 zip with prediction
  uint32_t length = 0;           // bytes in the file, then bytes of data
  uint32_t filePosition = 0;     // after the compression field
  std::vector<uint8_t> data;     // empty until decoded
};

// Colour channels per colour mode (0 Bitmap .. 9 Lab).
extern const int kPsdColourChannels[10];

// The decoding always leaves data at exactly the plane's size (bytes per
// sample x rect area): whatever the file could not supply stays 0, so a
// plane is never read beyond its end. fileSize bounds what raw and zip
// data may claim. The stream position is restored. False when the file
// does not hold the plane: raw data cut short, a run-length table or row
// cut short, a run-length row that decodes to more or fewer bytes than a
// row of the plane has, zip data that does not fill the plane exactly, or
// a coding nothing decodes.
bool decodeChannel(PsdChannel &channel, FILE *stream, int depth, uint64_t fileSize);
// 16- and 32-bit samples become one byte per sample, in place.
void reduceDepth(PsdChannel &channel, int depth);
// PackBits decoding of one row; literals and runs never reach past the input.
std::vector<uint8_t> unpackBits(const uint8_t *input, size_t inputLength);
// The same decoding straight into place: the first `room` bytes unpackBits would give,
// written to out; returns how many were written.
size_t unpackBitsInto(const uint8_t *input, size_t inputLength, uint8_t *out, size_t room);
// How many bytes a run-length row decodes to, without making them: what a row is held
// to. SIZE_MAX when a literal or a run reaches past the row's bytes.
size_t unpackedLength(const uint8_t *input, size_t inputLength);

// Red, green, blue bytes of one pixel from the mode's source bytes
// (kPsdColourChannels of them); palette: 768 bytes, planar, or null.
void convertPixel(int mode, const uint8_t *const *sources, uint8_t rgb[3], const uint8_t *palette);
// D65 Lab to sRGB in 0..1.
void labToSrgb(float L, float a, float b, float rgb[3]);
