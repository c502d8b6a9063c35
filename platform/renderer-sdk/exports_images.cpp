// Entry points of the library's images: encoding to PNG, JPEG and BMP (in memory and to
// files), copies, crops and resampling, pixel access and simple colour operations.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/renderer-sdk/call_recorder.h"
#include "platform/renderer-sdk/entry_points.h"
#include "platform/renderer-sdk/image_encoder.h"
#include "platform/renderer-sdk/kelo_image.h"
#include "platform/renderer-sdk/sdk_allocator.h"

using namespace KeloStandin;

namespace {

// Copies the bytes into a block from SdkAllocator, because the vector dies with the calling
// function while the block passes to the library's user, who gives it back through C_memory_free.
// A failed allocation returns 0 and leaves *buffer as it was.
int64_t handOut(const std::vector<unsigned char> &bytes, void **buffer) {
  void *copy = SdkAllocator::allocate(bytes.size());
  if (!copy) return 0;
  std::memcpy(copy, bytes.data(), bytes.size());
  *buffer = copy;
  return int64_t(bytes.size());
}

// A valid image's encoding handed out in one block: its size, or 0 (nothing handed out).
template <typename Encode> int64_t encodeToBuffer(KeloImageHandle image, void **buffer, Encode encode) {
  // The order of the tests matters: handOut writes through buffer, and encode reads the image it
  // captured, so both are checked before either is used.
  std::vector<unsigned char> bytes;
  if (!buffer || !KeloImage::valid(image) || !encode(bytes)) return 0;
  return handOut(bytes, buffer);
}

// A valid image's encoding written to path: 1, or 0 when any step fails.
template <typename Encode> int32_t encodeToFile(KeloImageHandle image, const char *path, Encode encode) {
  std::vector<unsigned char> bytes;
  // The && chain reaches writeFile only after a complete encoding, so an invalid image or a failed
  // encoding never touches the path.
  return KeloImage::valid(image) && encode(bytes) && ImageEncoder::writeFile(path, bytes) ? 1 : 0;
}

// Runs operation over the pixels in place, passing a pointer to the first of a pixel's four
// floats. The operation itself decides whether the fourth, alpha, changes.
template <typename Operation> int32_t forEachColour(KeloImageHandle image, Operation operation) {
  if (!KeloImage::valid(image)) return 0;
  float *p = KeloImage::pixels(image);
  // Widened before the multiplication: 65536 x 65536 pixels would overflow a 32-bit product.
  int64_t count = int64_t(KeloImage::width(image)) * KeloImage::height(image);
  // Four floats to a pixel, so pixel 3 starts at float 12.
  for (int64_t i = 0; i < count; ++i) operation(p + i * 4);
  return 1;
}

} // namespace

// The quality reaches ImageEncoder::jpeg unchanged, with no range check here; reserved is only
// passed to the entry macro and has no effect on the encoding.
int64_t KeloImage_compressToJpeg(KeloImageHandle image, int32_t quality, void **buffer, int32_t reserved) {
  // Cleared ahead of everything else, so that a caller sees null and not a stale pointer whenever
  // the result is 0.
  if (buffer) *buffer = nullptr;
  KELO_STANDIN_ENTER(0, image, quality, reserved);
  return encodeToBuffer(image, buffer, [&](auto &bytes) { return ImageEncoder::jpeg(image, quality, bytes); });
}

// Any nonzero preserveAlpha counts as true, not just 1.
int64_t KeloImage_compressToPng(KeloImageHandle image, int32_t preserveAlpha, void **buffer, int32_t reserved) {
  if (buffer) *buffer = nullptr;
  KELO_STANDIN_ENTER(0, image, preserveAlpha, reserved);
  return encodeToBuffer(image, buffer,
                        [&](auto &bytes) { return ImageEncoder::png(image, preserveAlpha != 0, bytes); });
}

int64_t KeloImage_convertToBmp(KeloImageHandle image, int32_t preserveAlpha, void **buffer, int32_t reserved) {
  if (buffer) *buffer = nullptr;
  KELO_STANDIN_ENTER(0, image, preserveAlpha, reserved);
  return encodeToBuffer(image, buffer,
                        [&](auto &bytes) { return ImageEncoder::bmp(image, preserveAlpha != 0, bytes); });
}

int32_t KeloImage_compressToJpegFile(KeloImageHandle image, const char *path, int32_t quality) {
  KELO_STANDIN_ENTER(0, image, path, quality);
  return encodeToFile(image, path, [&](auto &bytes) { return ImageEncoder::jpeg(image, quality, bytes); });
}

int32_t KeloImage_compressToPngFile(KeloImageHandle image, const char *path, int32_t preserveAlpha) {
  KELO_STANDIN_ENTER(0, image, path, preserveAlpha);
  return encodeToFile(image, path, [&](auto &bytes) { return ImageEncoder::png(image, preserveAlpha != 0, bytes); });
}

int32_t KeloImage_SaveToBmpFile(KeloImageHandle image, const char *path, int32_t preserveAlpha) {
  KELO_STANDIN_ENTER(0, image, path, preserveAlpha);
  return encodeToFile(image, path, [&](auto &bytes) { return ImageEncoder::bmp(image, preserveAlpha != 0, bytes); });
}

// Hands out the bytes of ImageEncoder::bgra as a block the caller must free. Pointer and size
// agree on failure: null and 0.
void *KeloImage_toBitmapData(KeloImageHandle image, int64_t *size) {
  if (size) *size = 0;
  KELO_STANDIN_ENTER(nullptr, image);
  if (!KeloImage::valid(image)) return nullptr;
  void *buffer = nullptr;
  int64_t count = 0;
  // Building the byte vector may throw bad_alloc; it is turned into a null result here so that no
  // exception leaves through the C interface.
  try {
    count = handOut(ImageEncoder::bgra(image), &buffer);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (size) *size = count;
  return buffer;
}

KeloImageHandle KeloImage_crop(KeloImageHandle image, int32_t x, int32_t y, int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(nullptr, image, x, y, width, height);
  return KeloImage::valid(image) ? KeloImage::crop(image, x, y, width, height) : nullptr;
}

// Nothing here requires the target to be smaller than the image; the size goes to resample as
// given.
KeloImageHandle KeloImage_downscale(KeloImageHandle image, int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(nullptr, image, width, height);
  return KeloImage::valid(image) ? KeloImage::resample(image, width, height) : nullptr;
}

KeloImageHandle KeloImage_fitIn(KeloImageHandle image, int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(nullptr, image, width, height);
  return KeloImage::valid(image) ? KeloImage::fit(image, width, height, false) : nullptr;
}

// Differs from fitIn only in the last argument of fit: true asks for an image that covers the
// size, which cutIn relies on.
KeloImageHandle KeloImage_fitOut(KeloImageHandle image, int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(nullptr, image, width, height);
  return KeloImage::valid(image) ? KeloImage::fit(image, width, height, true) : nullptr;
}

KeloImageHandle KeloImage_cutIn(KeloImageHandle image, int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(nullptr, image, width, height);
  // Scaled to cover the size, then the middle of it cut out.
  if (!KeloImage::valid(image)) return nullptr;
  // This intermediate image belongs to this function, which must release it once the cut is made.
  KeloImageHandle covering = KeloImage::fit(image, width, height, true);
  if (!covering) return nullptr;
  // Half of the excess is cut from the left and top. A covering image of 200x100 for a target of
  // 100x100 gives the offsets 50 and 0; an odd excess rounds down, so the extra column or row is
  // lost on the right or bottom.
  KeloImageHandle result = KeloImage::crop(covering, (KeloImage::width(covering) - width) / 2,
                                           (KeloImage::height(covering) - height) / 2, width, height);
  // Released whether or not the crop succeeded; a null result is passed on as it is.
  KeloImage::release(covering);
  return result;
}

// The rectangle is cut first and only then scaled to dstWidth x dstHeight, so x, y, width and
// height are in pixels of the source image.
KeloImageHandle KeloImage_crop_downscale(KeloImageHandle image, int32_t x, int32_t y, int32_t width, int32_t height,
                                         int32_t dstWidth, int32_t dstHeight) {
  KELO_STANDIN_ENTER(nullptr, image, x, y, width, height, dstWidth, dstHeight);
  if (!KeloImage::valid(image)) return nullptr;
  KeloImageHandle cropped = KeloImage::crop(image, x, y, width, height);
  if (!cropped) return nullptr;
  KeloImageHandle result = KeloImage::resample(cropped, dstWidth, dstHeight);
  // The cut is only a temporary and goes even when resample failed.
  KeloImage::release(cropped);
  return result;
}

KeloImageHandle KeloImage_clone(KeloImageHandle image) {
  KELO_STANDIN_ENTER(nullptr, image);
  return KeloImage::valid(image) ? KeloImage::clone(image) : nullptr;
}

KeloImageHandle KeloImage_create(int32_t width, int32_t height) {
  KELO_STANDIN_ENTER(nullptr, width, height);
  return KeloImage::create(width, height);
}

// Either output pointer may be null. For an invalid image both outputs keep their old values, so
// the result must be checked before they are read.
int32_t KeloImage_getSize(KeloImageHandle image, int32_t *width, int32_t *height) {
  KELO_STANDIN_ENTER(0, image);
  if (!KeloImage::valid(image)) return 0;
  if (width) *width = KeloImage::width(image);
  if (height) *height = KeloImage::height(image);
  return 1;
}

int64_t KeloImage_getMemorySize(KeloImageHandle image) {
  KELO_STANDIN_ENTER(0, image);
  return KeloImage::valid(image) ? KeloImage::memorySize(image) : 0;
}

// Returns the image's own pixels, not a copy: writing through the pointer changes the image, and
// it must not be used after the image is released. The count is in pixels, so an image of 10x5
// gives 50 for 200 floats.
float *KeloImage_getPixelDataPointerAndPixelCount(KeloImageHandle image, int64_t *pixelCount) {
  if (pixelCount) *pixelCount = 0;
  KELO_STANDIN_ENTER(nullptr, image);
  if (!KeloImage::valid(image)) return nullptr;
  if (pixelCount) *pixelCount = int64_t(KeloImage::width(image)) * KeloImage::height(image);
  return KeloImage::pixels(image);
}

int32_t KeloImage_drawImage(KeloImageHandle destination, KeloImageHandle source, int32_t x, int32_t y) {
  KELO_STANDIN_ENTER(0, destination, source, x, y);
  if (!KeloImage::valid(destination) || !KeloImage::valid(source)) return 0;
  return KeloImage::draw(destination, source, x, y) ? 1 : 0;
}

int32_t KeloImage_addColor(KeloImageHandle image, const KeloSDKAColor *color) {
  KELO_STANDIN_ENTER(0, image, color);
  if (!color) return 0;
  // A copy keeps the addend fixed even when color points into the pixels being changed. The sums
  // are not clamped: 0.9 plus 0.3 is stored as 1.2.
  KeloSDKAColor c = *color;
  return forEachColour(image, [&c](float *p) {
    p[0] += c.r;
    p[1] += c.g;
    p[2] += c.b;
    p[3] += c.a;
  });
}

int32_t KeloImage_changeExposure(KeloImageHandle image, float exposure) {
  KELO_STANDIN_ENTER(0, image, exposure);
  // Exposure counts in powers of two: 1 doubles the colours, -1 halves them and 0 keeps them.
  // Alpha is left alone.
  float scale = std::exp2(exposure);
  return forEachColour(image, [scale](float *p) {
    for (int c = 0; c < 3; ++c) p[c] *= scale;
  });
}

int32_t KeloImage_changeGamma(KeloImageHandle image, float gamma) {
  KELO_STANDIN_ENTER(0, image, gamma);
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // zero would break the division below.
  if (!(gamma > 0.0f)) return 0;
  float inverse = 1.0f / gamma;
  return forEachColour(image, [inverse](float *p) {
    // A negative base with a fractional exponent would give NaN, so colours at or below zero
    // become 0. With gamma 2, 0.25 becomes 0.5.
    for (int c = 0; c < 3; ++c) p[c] = p[c] > 0.0f ? std::pow(p[c], inverse) : 0.0f;
  });
}

int32_t KeloImage_changeContrast(KeloImageHandle image, float contrast) {
  KELO_STANDIN_ENTER(0, image, contrast);
  return forEachColour(image, [contrast](float *p) {
    // Values move away from or towards the middle grey 0.5, which stays put. Contrast 2 takes 0.75
    // to 1.0 and 0.25 to 0.0; contrast 0 makes every colour 0.5.
    for (int c = 0; c < 3; ++c) p[c] = (p[c] - 0.5f) * contrast + 0.5f;
  });
}

int32_t KeloImage_makeNegative(KeloImageHandle image) {
  KELO_STANDIN_ENTER(0, image);
  return forEachColour(image, [](float *p) {
    // Without clamping, a colour above 1 turns negative: 1.5 becomes -0.5. Applying the call twice
    // restores the colours up to rounding.
    for (int c = 0; c < 3; ++c) p[c] = 1.0f - p[c];
  });
}
