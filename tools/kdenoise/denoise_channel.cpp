/*
 * Holds an image channel as floats in paged storage and does per-pixel arithmetic on it. The
 * storage is either the channel's own, made by allocate and deleted by the destructor, or borrowed
 * from a region; a non-null owner marks the borrowed case, and it is tested before any storage is
 * deleted. Pixels of one to four floats are handled as three components through a pair of read and
 * write helpers. Arithmetic between two channels goes through one shared walk, which can hand
 * bands of rows to threads. Previews are written as packed words with atomic stores.
 */
#include "tools/kdenoise/denoise_channel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "tools/kdenoise/denoise_options.h"
#include "utils/multi_threaded_for.h"

namespace {

constexpr int kPageBytes = 33554432;

// Floats a pixel of a channel type holds; 0 for types the core cannot read.
int floatsOfType(int type) {
  switch (type) {
  case 1: return 1;
  case 2: return 3;
  case 3: return 2;
  case 5: return 3;
  case 6: return 4;
  default: return 0;
  }
}

float encodeSrgb(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f; }

unsigned int byteOf(float x) {
  // Scaling by 256 gives the 256 byte values equal shares of the encoded range, and the clamp
  // brings 1.0 down from 256 to 255. The argument order of std::max also turns a NaN into 0.
  const float v = std::floor(std::min(255.0f, std::max(0.0f, encodeSrgb(x) * 256.0f)));
  return static_cast<unsigned int>(v);
}

// A pixel of `floats` floats as three components, as getPixel reads it.
inline void readPixel(const float *p, int floats, float rgb[3]) {
  switch (floats) {
  case 1: rgb[0] = rgb[1] = rgb[2] = p[0]; break;
  case 2:
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = 0.0f;
    break;
  default:
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = p[2];
    break;
  }
}

// As setPixel writes it: the components the pixel has.
inline void writePixel(float *p, int floats, const float rgb[3]) {
  const int n = std::min(3, floats);
  for (int c = 0; c < n; ++c) p[c] = rgb[c];
}

// Rows go to the threads in bands of this many.
constexpr int kBandRows = 16;

// Calls rows(first, last) for bands of the rows 0 .. height-1, on the threads when given.
template <class Rows> void forEachBand(KUtils::ThreadManager *threads, int height, Rows rows) {
  // The count rounds up and the last row is inclusive: 40 rows make 3 bands, 0 to 15, 16 to 31 and
  // 32 to 39.
  KUtils::forEachIndex(threads, (height + kBandRows - 1) / kBandRows, 0,
                       [&](int band) { rows(band * kBandRows, std::min(height, (band + 1) * kBandRows) - 1); });
}

// Runs `combine(pixel, otherPixel)` over the rectangle both channels cover and
// writes each pixel back: the one walk behind copying, adding, subtracting and
// dividing one channel by another. Without storage on either side it does
// nothing. Rows are looked up once each, not once per pixel.
template <class Combine>
void combinePixels(DenoiseChannel &self, const DenoiseChannel &other, Combine combine,
                   KUtils::ThreadManager *threads = nullptr) {
  if (!self.storage || !other.storage) return;
  // Pixels of self outside the shared rectangle keep their values.
  const int w = std::min(self.width, other.width), h = std::min(self.height, other.height);
  const int fs = self.floatsPerPixel(), fo = other.floatsPerPixel();
  forEachBand(threads, h, [&](int first, int last) {
    float v[3], o[3];
    for (int y = first; y <= last; ++y) {
      float *const row = self.row(y);
      const float *const otherRow = other.row(y);
      for (int x = 0; x < w; ++x) {
        readPixel(row + static_cast<int64_t>(x) * fs, fs, v);
        readPixel(otherRow + static_cast<int64_t>(x) * fo, fo, o);
        combine(v, o);
        // Only the components self has are stored: a one-float pixel keeps just the first result,
        // and a fourth float is never touched.
        writePixel(row + static_cast<int64_t>(x) * fs, fs, v);
      }
    }
  });
}

} // namespace

void previewStore(uint32_t *pixel, uint32_t value) {
  // A reader on another thread sees a whole old or whole new pixel; relaxed order promises nothing
  // about neighbouring pixels.
  std::atomic_ref<uint32_t>(*pixel).store(value, std::memory_order_relaxed);
}

uint32_t previewLoad(const uint32_t *pixel) {
  // The cast only satisfies atomic_ref, which wants a non-const type here; the pixel is not
  // written.
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(pixel)).load(std::memory_order_relaxed);
}

unsigned int previewWord(float r, float g, float b) { return byteOf(r) * 65536u + byteOf(g) * 256u + byteOf(b); }

DenoiseChannel::~DenoiseChannel() {
  if (!owner) delete storage;
}

void DenoiseChannel::allocate(int w, int h, int fmt) {
  width = std::max(0, w);
  height = std::max(0, h);
  format = fmt;
  if (owner) return;
  floatsPerPixel_ = floatsOfType(fmt) > 0 ? floatsOfType(fmt) : 3;
  delete storage;
  // Cleared before the early return, so that an empty channel does not keep a pointer to deleted
  // storage.
  storage = nullptr;
  if (width == 0 || height == 0) return;
  const int element = floatsPerPixel_ * 4;
  storage = new KUtils::PagedBuffer(element, kPageBytes);
  storage->resize(width * height, element, kPageBytes, width);
  storage->fill(0);
}

void DenoiseChannel::bindRegionChannel(KUtils::KLRegionData *region, int i) {
  if (!region) return;
  KUtils::KLRegionChannel *c = region->channel(i);
  if (!c) return;
  // This must come before owner is set, because a null owner is what tells that the old storage is
  // the channel's own.
  if (!owner) delete storage;
  storage = nullptr;
  owner = region;
  width = region->width;
  height = region->height;
  format = c->type;
  name.assign(c->name, static_cast<int>(strnlen(c->name, 63)));
  aliasId = c->aliasId;
  index = i;
  const int floats = floatsOfType(c->type);
  // On this return and the next the channel stays bound, with its name, size and type but without
  // storage.
  if (floats == 0 || !region->hasPixels(*c)) return;
  // Rows are addressed by one pointer each, so a page must hold whole rows.
  const KUtils::PagedBuffer *d = c->data;
  // For 100 by 50 pixels, pages of 1000 hold ten whole rows and pages of 8192 hold the entire
  // image; pages of 1024 would split a row and are refused.
  if (d->getPerPage() < static_cast<int64_t>(width) * height && d->getPerPage() % width != 0) return;
  floatsPerPixel_ = floats;
  storage = c->data;
}

float *DenoiseChannel::row(int y) const {
  if (!storage || y < 0 || y >= height) return nullptr;
  return static_cast<float *>(storage->getElement(y * width));
}

void DenoiseChannel::getPixel(int x, int y, float rgb[3]) const {
  // Storage must exist and x and y must lie inside the channel, as neither is checked here; the
  // same holds for getGrey and setPixel.
  readPixel(row(y) + static_cast<int64_t>(x) * floatsPerPixel_, floatsPerPixel_, rgb);
}

void DenoiseChannel::getGrey(int x, int y, float rgb[3]) const {
  rgb[0] = rgb[1] = rgb[2] = row(y)[static_cast<int64_t>(x) * floatsPerPixel_];
}

void DenoiseChannel::setPixel(int x, int y, const float rgb[3]) {
  writePixel(row(y) + static_cast<int64_t>(x) * floatsPerPixel_, floatsPerPixel_, rgb);
}

void DenoiseChannel::copyFrom(const DenoiseChannel &other, KUtils::ThreadManager *threads) {
  if (!storage) {
    aliasId = other.aliasId;
    name = other.name;
    // Type 2 gives the copy three floats per pixel whatever the source has, so a fourth component
    // is dropped. A channel that already has storage keeps its own size and type.
    allocate(other.width, other.height, 2);
  }
  combinePixels(
      *this, other, [](float v[3], const float o[3]) { std::copy(o, o + 3, v); }, threads);
}

void DenoiseChannel::viewOf(const DenoiseChannel &other, int alias) {
  if (!other.owner) {
    // Storage of the core's own has one owner: a copy in its place.
    copyFrom(other);
    aliasId = alias;
    return;
  }
  if (!owner) delete storage;
  // Both channels now share the region's pixels: a write through one shows in the other, and the
  // region must outlive them.
  storage = other.storage;
  owner = other.owner;
  width = other.width;
  height = other.height;
  format = other.format;
  name = other.name;
  aliasId = alias;
  index = other.index;
  floatsPerPixel_ = other.floatsPerPixel_;
}

void DenoiseChannel::divideByFilter(const DenoiseChannel &filter) {
  // Components whose filter is 1e-6 or less stay undivided, which avoids infinities and huge
  // values.
  combinePixels(*this, filter, [](float v[3], const float f[3]) {
    for (int c = 0; c < 3; ++c)
      if (f[c] > 1e-6f) v[c] /= f[c];
  });
}

void DenoiseChannel::setRemainderFraction(const DenoiseChannel &remainder) {
  combinePixels(*this, remainder, [](float v[3], const float r[3]) {
    const float a = (v[0] + v[1] + v[2]) / 3.0f;
    float f = 0.0f;
    // The remainder's share of the pixel's average: averages of 0.1 and 0.4 give 0.25. A pixel
    // that is nearly black or negative gets 0.
    if (a > 1e-12f) f = std::min(1.0f, std::max(0.0f, (r[0] + r[1] + r[2]) / 3.0f / a));
    v[0] = v[1] = v[2] = f;
  });
}

void DenoiseChannel::add(const DenoiseChannel &other) {
  combinePixels(*this, other, [](float v[3], const float o[3]) {
    for (int c = 0; c < 3; ++c) v[c] += o[c];
  });
}

void DenoiseChannel::subtractClamped(const DenoiseChannel &other) {
  combinePixels(*this, other, [](float v[3], const float o[3]) {
    // The clamp is on what is taken away, not on the result: 0.2 less 0.5 gives -0.3, while
    // subtracting -0.5 changes nothing.
    for (int c = 0; c < 3; ++c) v[c] -= std::max(0.0f, o[c]);
  });
}

void DenoiseChannel::toneMap(KUtils::ThreadManager *threads) {
  if (!storage) return;
  forEachBand(threads, height, [&](int first, int last) {
    float v[3];
    for (int y = first; y <= last; ++y) {
      float *const pixels = row(y);
      for (int x = 0; x < width; ++x) {
        float *const p = pixels + static_cast<int64_t>(x) * floatsPerPixel_;
        readPixel(p, floatsPerPixel_, v);
        for (float &c : v) {
          const float u = std::pow(std::max(0.0f, c), 0.625f);
          // Maps 0 to 0 and 1 to 0.725; negative input was raised to 0 above, which also keeps pow
          // from giving NaN. The result replaces the pixel, so a second call would map it again.
          c = (0.45f * u + 1.0f) * u / (u + 1.0f);
        }
        writePixel(p, floatsPerPixel_, v);
      }
    }
  });
}

void DenoiseChannel::clear() {
  if (storage) storage->fill(0);
}

void DenoiseChannel::clearRect(int x, int y, int w, int h) {
  if (!storage) return;
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  // Clipping both ends lets the rectangle hang over the edges: x = -5 with w = 10 clears columns 0
  // to 4.
  const int x1 = std::min(width, x + w), y1 = std::min(height, y + h);
  for (int yy = y0; yy < y1; ++yy)
    if (x0 < x1)
      std::memset(row(yy) + static_cast<int64_t>(x0) * floatsPerPixel_, 0,
                  static_cast<size_t>(x1 - x0) * floatsPerPixel_ * sizeof(float));
}

void DenoiseChannel::toPreview(PreviewTarget *preview) const {
  if (!storage || !preview || !preview->pixels) return;
  const int w = std::min(width, preview->width), h = std::min(height, preview->height);
  float v[3];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      getPixel(x, y, v);
      // Rows step by the preview's width, not the channel's, since the two may differ; the image
      // is cropped, not scaled.
      previewStore(preview->pixels + static_cast<int64_t>(y) * preview->width + x, previewWord(v[0], v[1], v[2]));
    }
}

bool DenoiseChannel::isBlack() const {
  if (!storage) return true;
  float v[3];
  for (int y = 0; y < height; ++y) {
    const float *const pixels = row(y);
    for (int x = 0; x < width; ++x) {
      readPixel(pixels + static_cast<int64_t>(x) * floatsPerPixel_, floatsPerPixel_, v);
      // The test is on the sum, so components of 1 and -1 cancel out and count as black.
      if (v[0] + v[1] + v[2] > 1e-6f) return false;
    }
  }
  return true;
}
