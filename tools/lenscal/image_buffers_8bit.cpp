/*
 * Allocates, fills and copies the pixel arrays of the grey and colour images. setSize only stores
 * the dimensions, so allocate must follow it before a pixel is written; the setters check neither
 * bounds nor storage.
 */
#include "tools/lenscal/image_buffers_8bit.h"

#include <cstring>
#include <new>

namespace {

// Sizes come from file headers: refuse what does not fit in memory's index
// range instead of wrapping.
bool byteCount(int width, int height, int channels, size_t &out) {
  if (width <= 0 || height <= 0) return false;
  // Even two maximal int sizes times 3 channels fit in 64 unsigned bits, so the product cannot
  // wrap before the limit is tested.
  const unsigned long long n = static_cast<unsigned long long>(width) * height * channels;
  if (n > (1ULL << 40)) return false;
  out = static_cast<size_t>(n);
  return true;
}

// A float channel limited to 0..1 (NaN counts as 0) and scaled to a byte.
unsigned char floatToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v > 1.0f) v = 1.0f;
  // The fraction is cut off: 0.5 gives 127.5 and so 127.
  return static_cast<unsigned char>(static_cast<int>(v * 255));
}

} // namespace

template <int Channels> int Image8bit<Channels>::allocate() {
  // Freeing first lets allocate be called again without a leak, and leaves data null if the size
  // is refused.
  deallocate();
  size_t n = 0;
  if (!byteCount(width, height, Channels, n)) return 0;
  data = new (std::nothrow) unsigned char[n];
  return data != nullptr;
}

template <int Channels> void Image8bit<Channels>::deallocate() {
  delete[] data;
  data = nullptr;
}

template class Image8bit<1>;
template class Image8bit<3>;

void Gray8bit::setPixel(int x, int y, uint32_t argb) {
  const unsigned r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  data[static_cast<long long>(y) * width + x] = static_cast<unsigned char>((r + g + b) / 3);
}

void Gray8bit::setPixelFloat(int x, int y, const float rgba[4]) {
  // The mean is limited, not each channel: (1.5, 0, 0) gives 0.5 and so 127.
  float v = (rgba[0] + rgba[1] + rgba[2]) * 0.33333334f;
  data[static_cast<long long>(y) * width + x] = floatToByte(v);
}

bool Gray8bit::copyFrom(const Gray8bit &other) {
  // The size changes even when the copy then fails. other must be a different image, because
  // allocate frees this one's pixels.
  setSize(other.width, other.height);
  if (!other.data || !allocate()) return false;
  std::memcpy(data, other.data, static_cast<size_t>(other.pixelCount()));
  return true;
}

void Gray8bit::replaceValue(unsigned char a, unsigned char b) {
  if (!data) return;
  const long long n = pixelCount();
  for (long long i = 0; i < n; ++i)
    if (data[i] == a) data[i] = b;
}

void Color8Bit::setPixel(int x, int y, uint32_t argb) {
  unsigned char *p = data + (static_cast<long long>(y) * width + x) * 3;
  p[0] = (argb >> 16) & 0xFF;
  p[1] = (argb >> 8) & 0xFF;
  p[2] = argb & 0xFF;
}

void Color8Bit::setPixelFloat(int x, int y, const float rgba[4]) {
  unsigned char *p = data + (static_cast<long long>(y) * width + x) * 3;
  p[0] = floatToByte(rgba[0]);
  p[1] = floatToByte(rgba[1]);
  p[2] = floatToByte(rgba[2]);
}

void Color8Bit::clear() {
  if (data) std::memset(data, 0, static_cast<size_t>(width) * 3 * height);
}
