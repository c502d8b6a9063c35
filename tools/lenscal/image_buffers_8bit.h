#pragma once

// The two 8-bit images of the lens calibration program. The bitmap loaders
// write into them through ImgBuffer, so a photo arrives already reduced to
// what the analysis needs: Gray8bit keeps one grey byte per pixel (the mean
// of red, green and blue), Color8Bit three bytes red, green, blue. Both ignore
// alpha. Rows follow each other without padding, so the pixels can be
// treated as one array.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"

// What both images share: `Channels` bytes a pixel in one unpadded array,
// sized through ImgBuffer and freed with the image.
template <int Channels> class Image8bit : public ImgBuffer {
public:
  Image8bit() = default;
  Image8bit(const Image8bit &) = delete;
  Image8bit &operator=(const Image8bit &) = delete;
  ~Image8bit() override { deallocate(); }

  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  // width * Channels * height bytes, uninitialised; non-zero on success.
  int allocate() override;
  void deallocate() override;
  void free() { deallocate(); }

  unsigned char *data = nullptr;
  int width = 0;
  int height = 0;
};

extern template class Image8bit<1>;
extern template class Image8bit<3>;

class Gray8bit : public Image8bit<1> {
public:
  // Grey = (red + green + blue) / 3.
  void setPixel(int x, int y, uint32_t argb) override;
  // Grey = the mean of red, green and blue limited to 0..1, times 255.
  void setPixelFloat(int x, int y, const float rgba[4]) override;

  // Takes the other image's size and pixels (this one holds none yet).
  bool copyFrom(const Gray8bit &other);
  // Every byte equal to a becomes b.
  void replaceValue(unsigned char a, unsigned char b);

  unsigned char at(int x, int y) const { return data[static_cast<long long>(y) * width + x]; }
  long long pixelCount() const { return static_cast<long long>(width) * height; }
};

class Color8Bit : public Image8bit<3> {
public:
  void setPixel(int x, int y, uint32_t argb) override;
  // Each channel limited to 0..1, times 255.
  void setPixelFloat(int x, int y, const float rgba[4]) override;
  // All bytes to 0 (nothing when empty).
  virtual void clear();

  // The manual analysis's image operations (edge_map_filters.cpp). Results
  // above 255 are clipped to 255.
  //
  // Takes the other image's size and pixels (this one holds none yet).
  bool copyFrom(const Color8Bit &other);
  // Writes every pixel as grey (r + g + b) / 3 into `destination`.
  void copyGreyTo(ImgBuffer &destination) const;
  // Convolves the blue byte with a kw x kh kernel (row by row) into
  // `destination`, rows on the thread pool; pixels the kernel cannot reach
  // stay 0. Products are added truncated toward zero; the result is the
  // absolute value.
  void convolve(Color8Bit &destination, const float *kernel, unsigned char kw, unsigned char kh) const;
  // Every byte becomes (int)sqrt(a^2 + b^2); false (nothing changed) for
  // buffers of different sizes.
  bool combineMagnitude(const Color8Bit &other);
  // Nearest neighbour anchored at the top-left corner, rows on the thread pool.
  void resize(int newWidth, int newHeight);
};
