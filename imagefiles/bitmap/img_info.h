#pragma once

// The two records every bitmap reader shares: IMGINFO, what a header says
// about an image, and ImgBuffer, the destination image that a full reader
// fills pixel by pixel or row by row. The destination owns and converts the
// pixels, so a reader never needs to know whether its caller keeps grey
// bytes, ARGB or floats.

#include <cstdint>

struct IMGINFO {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;                // over all channels, as stored in the file
  int32_t channels = 0;                    // 1 grey, 2 grey + alpha, 3 colour, 4 colour + alpha
  int32_t bytesPerPixel = 0;               // as each reader sets it
  int32_t dataWindow[4] = {0, 0, 0, 0};    // x, y, width, height of the pixels
  int32_t displayWindow[4] = {0, 0, 0, 0}; // x, y, width, height of the picture
  int32_t signedSamples = 0;               // 1: a TIFF with signed integer samples
};

// Sample types of the rows handed over whole (ImgBuffer::setRow); the value is
// the sample's size in bytes.
enum ImgSampleType : int {
  kImgSampleUInt8 = 1,
  kImgSampleUInt16 = 2,
  kImgSampleFloat = 4,
};

// Converts count pixels of `channels` interleaved samples (1 grey, 3 red,
// green, blue, 4 with alpha) to red, green, blue, alpha floats: an unsigned
// n-bit sample v is the float nearest v / (2^n - 1), grey stands for equal
// red, green and blue, and a missing alpha is 1. These are the values the
// per-pixel readers always gave, so a row and its pixels load alike.
void convertImgRow(const void *samples, int channels, ImgSampleType type, int count, float *rgba);

class ImgBuffer {
public:
  virtual ~ImgBuffer() {}
  // Records the size; allocates nothing.
  virtual void setSize(int width, int height) = 0;
  // Storage for the recorded size; non-zero on success.
  virtual int allocate() = 0;
  virtual void deallocate() = 0;
  // One pixel as 8-bit ARGB: alpha in bits 24-31, red 16-23, green 8-15,
  // blue 0-7. x counts from the left, y from the top row.
  virtual void setPixel(int x, int y, uint32_t argb) = 0;
  // Pixels 0 .. count - 1 of row y as setPixel takes them. A reader of 8-bit
  // samples hands a whole row over in one call, so that a destination holding
  // ARGB copies it instead of taking a call per pixel; the default passes each
  // pixel to setPixel.
  virtual void setArgbRow(int y, int count, const uint32_t *argb);
  // Where a reader may decode row y's ARGB words in place, when the image
  // keeps its pixels so (null otherwise, the default); the reader then hands
  // the row over with setArgbRow(y, count, that place), which copies nothing.
  virtual uint32_t *argbRowStorage(int y);
  // One pixel as red, green, blue, alpha floats (nominally 0 to 1).
  virtual void setPixelFloat(int x, int y, const float rgba[4]) = 0;
  // Pixels x .. x + count - 1 of row y (all inside the image), in the
  // file's own sample type: `channels` interleaved samples per pixel, read
  // as convertImgRow reads them. Large images spend most of their loading
  // time in the destination, so a destination that keeps the file's type can
  // take the row as it stands. The default converts the row and hands each
  // pixel to setPixelFloat.
  virtual void setRow(int x, int y, int count, int channels, ImgSampleType type, const void *samples);
};

// ARGB packing shared by the readers and writers.
inline uint32_t makeArgb(unsigned a, unsigned r, unsigned g, unsigned b) {
  return (uint32_t(a) << 24) | (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}
