/*
 * Creates, measures, copies, scales and blends images that each live in a single allocator block.
 * Whatever makes a new image goes through create, which enforces the size limits, and the caller
 * then owns the result and gives it back with release. Only valid checks a handle; the other
 * methods read the header straight away, so an outside handle has to pass valid first. Sizes and
 * offsets are computed in 64 bits.
 */
#include "platform/renderer-sdk/kelo_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/renderer-sdk/sdk_allocator.h"

namespace KeloStandin {

namespace {

constexpr uint32_t kMagic = 0x4b494d47; // "KIMG"

struct Header {
  uint32_t magic;
  int32_t width;
  int32_t height;
  int32_t reserved;
};

// The pixels start right after the header, so a header size that is no multiple of the float
// alignment would misalign them.
static_assert(sizeof(Header) % alignof(float) == 0);

Header *header(KeloImageHandle image) { return reinterpret_cast<Header *>(image); }

} // namespace

KeloImageHandle KeloImage::create(int32_t width, int32_t height) {
  // The product is taken in 64 bits, as two large int32 sides would overflow before the
  // comparison.
  if (width < 1 || height < 1 || int64_t(width) * height > kMaxPixels) return nullptr;
  std::size_t bytes = sizeof(Header) + std::size_t(width) * height * 4 * sizeof(float);
  void *block = SdkAllocator::allocate(bytes, BlockKind::Image);
  if (!block) return nullptr;
  // All-zero bytes are 0.0f in each channel and also clear the reserved field.
  std::memset(block, 0, bytes);
  Header *h = static_cast<Header *>(block);
  h->magic = kMagic;
  h->width = width;
  h->height = height;
  return reinterpret_cast<KeloImageHandle>(block);
}

bool KeloImage::valid(KeloImageHandle image) {
  // The allocator is asked first, so the magic is read only from a block that is live as an image.
  return SdkAllocator::isLive(image, BlockKind::Image) && header(image)->magic == kMagic;
}

int32_t KeloImage::width(KeloImageHandle image) { return header(image)->width; }
int32_t KeloImage::height(KeloImageHandle image) { return header(image)->height; }

float *KeloImage::pixels(KeloImageHandle image) {
  return reinterpret_cast<float *>(reinterpret_cast<char *>(image) + sizeof(Header));
}

int64_t KeloImage::memorySize(KeloImageHandle image) {
  // A 2 x 3 image takes 16 + 2 * 3 * 4 * 4 = 112 bytes.
  return int64_t(sizeof(Header)) + int64_t(width(image)) * height(image) * 4 * int64_t(sizeof(float));
}

void KeloImage::release(KeloImageHandle image) {
  if (image) SdkAllocator::release(image, BlockKind::Image);
}

KeloImageHandle KeloImage::clone(KeloImageHandle image) {
  KeloImageHandle copy = create(width(image), height(image));
  if (copy) std::memcpy(pixels(copy), pixels(image), std::size_t(width(image)) * height(image) * 4 * sizeof(float));
  return copy;
}

KeloImageHandle KeloImage::crop(KeloImageHandle image, int32_t x, int32_t y, int32_t w, int32_t h) {
  // Widened so that x + w cannot overflow. On a 10 x 10 image, x = -3 and w = 5 keep columns 0 to
  // 1: the result is 2 wide, not 5, and its origin is the clipped corner.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(x) + w, width(image));
  int64_t y1 = std::min<int64_t>(int64_t(y) + h, height(image));
  if (w < 1 || h < 1 || x1 <= x0 || y1 <= y0) return nullptr;
  KeloImageHandle result = create(int32_t(x1 - x0), int32_t(y1 - y0));
  if (!result) return nullptr;
  const float *src = pixels(image);
  float *dst = pixels(result);
  for (int64_t row = y0; row < y1; ++row)
    std::memcpy(dst + (row - y0) * (x1 - x0) * 4, src + (row * width(image) + x0) * 4,
                std::size_t(x1 - x0) * 4 * sizeof(float));
  return result;
}

KeloImageHandle KeloImage::resample(KeloImageHandle image, int32_t w, int32_t h) {
  KeloImageHandle result = create(w, h);
  if (!result) return nullptr;
  int64_t sw = width(image), sh = height(image);
  const float *src = pixels(image);
  float *dst = pixels(result);
  for (int64_t dy = 0; dy < h; ++dy) {
    // Integer box bounds: shrinking 5 rows to 2 averages rows 0-1 and 2-4, with no gap or overlap.
    // When enlarging, the end can equal the start, so at least one row is forced: 2 rows to 4 read
    // rows 0, 0, 1, 1.
    int64_t sy0 = dy * sh / h, sy1 = std::max(sy0 + 1, (dy + 1) * sh / h);
    for (int64_t dx = 0; dx < w; ++dx) {
      int64_t sx0 = dx * sw / w, sx1 = std::max(sx0 + 1, (dx + 1) * sw / w);
      double sum[4] = {0, 0, 0, 0};
      for (int64_t sy = sy0; sy < sy1; ++sy)
        for (int64_t sx = sx0; sx < sx1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += src[(sy * sw + sx) * 4 + c];
      // Never zero, since each box spans at least one row and one column. Each channel is averaged
      // on its own, without weighting by alpha.
      double count = double((sy1 - sy0) * (sx1 - sx0));
      for (int c = 0; c < 4; ++c) dst[(dy * w + dx) * 4 + c] = float(sum[c] / count);
    }
  }
  return result;
}

KeloImageHandle KeloImage::fit(KeloImageHandle image, int32_t w, int32_t h, bool cover) {
  if (w < 1 || h < 1) return nullptr;
  double sx = double(w) / width(image), sy = double(h) / height(image);
  // A 400 x 200 image for a 100 x 100 box has the factors 0.25 and 0.5: fitting inside gives 100 x
  // 50, covering gives 200 x 100. The overhang is not cropped here.
  double s = cover ? std::max(sx, sy) : std::min(sx, sy);
  // A very thin image could round to 0 on its short side, which create refuses, so each side is at
  // least 1.
  double nw = std::max(1.0, std::round(width(image) * s));
  double nh = std::max(1.0, std::round(height(image) * s));
  // Checked while still in double, because converting a value beyond int32 range would be
  // undefined.
  if (nw * nh > double(kMaxPixels)) return nullptr;
  return resample(image, int32_t(nw), int32_t(nh));
}

// Clips pixel by pixel, so negative or far positions are allowed, and the result is true even if
// nothing overlaps.
bool KeloImage::draw(KeloImageHandle destination, KeloImageHandle source, int32_t x, int32_t y) {
  int64_t dw = width(destination), dh = height(destination);
  int64_t sw = width(source), sh = height(source);
  const float *src = pixels(source);
  float *dst = pixels(destination);
  for (int64_t sy = 0; sy < sh; ++sy) {
    int64_t ty = sy + y;
    if (ty < 0 || ty >= dh) continue;
    for (int64_t sx = 0; sx < sw; ++sx) {
      int64_t tx = sx + x;
      if (tx < 0 || tx >= dw) continue;
      const float *s = src + (sy * sw + sx) * 4;
      float *d = dst + (ty * dw + tx) * 4;
      float a = std::clamp(s[3], 0.0f, 1.0f);
      // Source colours are not premultiplied and only alpha is clamped. Red 1 at alpha 0.5 over
      // opaque black gives red 0.5 and alpha 0.5 + 1 * 0.5 = 1.
      for (int c = 0; c < 3; ++c) d[c] = s[c] * a + d[c] * (1.0f - a);
      d[3] = a + d[3] * (1.0f - a);
    }
  }
  return true;
}

} // namespace KeloStandin
