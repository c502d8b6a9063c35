#pragma once

// The library's images: width x height RGBA float pixels, rows top to bottom, held in ONE
// block of the SDK allocator (a small header, then the pixels) so that C_memory_free releases
// an image together with its pixels. Handles are checked against the allocator before use,
// so a stale or foreign pointer is refused instead of read.

#include <cstdint>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

class KeloImage {
public:
  // Null for sizes below 1 or above kMaxPixels. Pixels start at 0 (transparent black).
  static KeloImageHandle create(int32_t width, int32_t height);
  static bool valid(KeloImageHandle image);
  static int32_t width(KeloImageHandle image);
  static int32_t height(KeloImageHandle image);
  static float *pixels(KeloImageHandle image);
  static int64_t memorySize(KeloImageHandle image);
  static void release(KeloImageHandle image);

  static KeloImageHandle clone(KeloImageHandle image);
  // The part of the image inside the rectangle; null when they do not overlap.
  static KeloImageHandle crop(KeloImageHandle image, int32_t x, int32_t y, int32_t width, int32_t height);
  // Area-averaged resampling to any size (nearest pixel when enlarging).
  static KeloImageHandle resample(KeloImageHandle image, int32_t width, int32_t height);
  // Scaled to lie inside (fitIn) or to cover (fitOut) width x height, aspect kept.
  static KeloImageHandle fit(KeloImageHandle image, int32_t width, int32_t height, bool cover);
  // Pastes source over destination at (x, y), blended by the source's alpha.
  static bool draw(KeloImageHandle destination, KeloImageHandle source, int32_t x, int32_t y);

  static constexpr int64_t kMaxPixels = int64_t(1) << 25;
};

} // namespace KeloStandin
