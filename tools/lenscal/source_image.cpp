#include "tools/lenscal/source_image.h"

#include "tools/lenscal/photo_input.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "imagefiles/bitmap/image_formats.h"

const float *byteToFloat() {
  static const struct Table {
    float v[256];
    Table() {
      const float scale = 1.0f / 255.0f; // the arithmetic of FPImage::setPixel
      for (int i = 0; i < 256; ++i) v[i] = i * scale;
    }
  } table;
  return table.v;
}

int SourceImage::allocate() {
  const int w = width, h = height;
  floats_.freeMem();
  if (w <= 0 || h <= 0) return 0;
  const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  // Storage of the last image's size is kept (fresh pages cost a fault each
  // on first touch), its rows cleared as they are reached (rowClean_).
  if (packed_.data() && w == packedWidth_ && h == packedHeight_) {
    try {
      rowClean_.assign(static_cast<size_t>(h), 0);
      allClean_ = false;
    } catch (const std::bad_alloc &) {
      std::memset(packed_.data(), 0, bytes);
      rowClean_.clear();
      allClean_ = true;
    }
    return 1;
  }
  packedWidth_ = packedHeight_ = 0;
  rowClean_.clear();
  allClean_ = true; // fresh pages are zeros
  // Small pages: the decoder fills the block once, front to back, and a huge
  // page's fault can stall on a machine whose memory is fragmented (the
  // batch's workers each take a source of their own at once).
  if (!packed_.allocate(bytes, KUtils::PageSize::kSmall)) return 0;
  populatedRows_ = 0;
  packedWidth_ = w;
  packedHeight_ = h;
  return 1;
}

void SourceImage::clearStaleRows() const {
  if (allClean_) return;
  for (size_t y = 0; y < rowClean_.size(); ++y)
    if (!rowClean_[y]) std::memset(packed_.as<uint32_t>() + y * width, 0, static_cast<size_t>(width) * 4);
  rowClean_.clear();
  allClean_ = true;
}

void SourceImage::deallocate() {
  rowClean_.clear();
  allClean_ = true;
  packed_.release();
  packedWidth_ = packedHeight_ = 0;
  floats_.freeMem();
}

void SourceImage::setPixel(int x, int y, uint32_t argb) {
  if (isPacked()) {
    uint32_t *const row = packedRow(y);
    if (!allClean_ && !rowClean_[static_cast<size_t>(y)]) {
      std::memset(row, 0, static_cast<size_t>(width) * 4);
      rowClean_[static_cast<size_t>(y)] = 1;
    }
    row[x] = argb;
  } else if (floats_.hasStorage()) {
    floats_.setPixel(x, y, argb);
  }
}

uint32_t *SourceImage::argbRowStorage(int y) {
  if (!isPacked() || y < 0 || y >= height) return nullptr;
  if (y >= populatedRows_) {
    // Fresh pages for the rows the decoder writes next, a band at a time: made in one call,
    // not faulted in page by page, and no further ahead than the decoder goes (a file that
    // ends early, or that names a size far beyond its data, costs only the rows it holds).
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    const int rows = static_cast<int>(std::clamp<size_t>((size_t(8) << 20) / rowBytes, 1, size_t(height - y)));
    packed_.populate(static_cast<size_t>(y) * rowBytes, static_cast<size_t>(rows) * rowBytes);
    populatedRows_ = y + rows;
  }
  return packedRow(y);
}

void SourceImage::setArgbRow(int y, int count, const uint32_t *argb) {
  if (!isPacked()) {
    ImgBuffer::setArgbRow(y, count, argb);
    return;
  }
  uint32_t *const row = packedRow(y);
  const bool stale = !allClean_ && !rowClean_[static_cast<size_t>(y)];
  if (stale && count < width) std::memset(row + count, 0, static_cast<size_t>(width - count) * 4);
  if (argb != row) std::memcpy(row, argb, static_cast<size_t>(count) * 4); // not when decoded in place
  if (stale) rowClean_[static_cast<size_t>(y)] = 1;
}

void SourceImage::setPixelFloat(int x, int y, const float rgba[4]) {
  if (isPacked()) {
    // From here on the image holds floats; what came as 8 bits so far (and
    // the zeros of what did not come yet) is carried over exactly.
    FPImage *converted;
    const bool convertedOk = toFloats(converted);
    packed_.release();
    packedWidth_ = packedHeight_ = 0;
    // Without memory for the floats the image is left without storage: the
    // correction then refuses it as empty instead of using half a photo.
    if (!convertedOk) return;
  }
  if (floats_.hasStorage()) floats_.setPixelFloat(x, y, rgba);
}

bool SourceImage::toFloats(FPImage *&out) {
  out = &floats_;
  if (!isPacked()) return floats_.hasStorage();
  if (floats_.hasStorage() && floats_.width == width && floats_.height == height) return true; // converted before
  if (!floats_.create(width, height)) return false;
  const float *table = byteToFloat();
  const uint32_t *p = packed();
  for (int y = 0; y < height; ++y) {
    float *row = floats_.rows[y];
    for (int x = 0; x < width; ++x, ++p, row += 4) {
      const uint32_t v = *p;
      row[0] = table[(v >> 16) & 0xFF];
      row[1] = table[(v >> 8) & 0xFF];
      row[2] = table[v & 0xFF];
      row[3] = table[v >> 24];
    }
  }
  return true;
}

KUtils::ErrorChain SourceImage::load(const char *fileName) {
  IMGINFO info;
  floats_.freeMem();
  KUtils::ErrorChain result = loadPhotoFile(fileName, this, &info);
  clearStaleRows(); // a loader that stopped early shows nothing of the last image
  return result;
}
