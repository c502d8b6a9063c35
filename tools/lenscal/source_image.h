#pragma once

// A photo as the correction batch loads it: while the loader hands over
// 8-bit pixels they are kept as they come (four bytes a pixel instead of the
// sixteen of FPImage); the first pixel given as floats (a 16-bit or float
// file) turns the whole image into an FPImage, with the 8-bit pixels set so
// far converted exactly as FPImage converts them. Either way the pixels read
// back are the floats FPImage would have held.

#include <cstdint>
#include <vector>

#include "imagefiles/bitmap/img_info.h"
#include "tools/lenscal/float_image.h"
#include "utils/error_chain.h"
#include "utils/page_block.h"

// The floats 8-bit samples stand for (v * (1 / 255) as FPImage::setPixel
// makes them), by sample value.
const float *byteToFloat();

class SourceImage : public ImgBuffer {
public:
  SourceImage() = default;
  SourceImage(const SourceImage &) = delete;
  SourceImage &operator=(const SourceImage &) = delete;

  // ImgBuffer
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  int allocate() override;
  void deallocate() override;
  void setPixel(int x, int y, uint32_t argb) override;
  void setArgbRow(int y, int count, const uint32_t *argb) override;
  uint32_t *argbRowStorage(int y) override;
  void setPixelFloat(int x, int y, const float rgba[4]) override;

  // Loads the file (keeping the storage when the size matches the last one).
  KUtils::ErrorChain load(const char *fileName);

  bool isPacked() const { return packed_.data() != nullptr; }
  bool hasStorage() const { return isPacked() || floats_.hasStorage(); }
  // The 8-bit pixels, ARGB, row after row (when isPacked()).
  const uint32_t *packed() const {
    clearStaleRows();
    return packed_.as<uint32_t>();
  }
  // The float pixels (when !isPacked()).
  const FPImage &floats() const { return floats_; }
  // The image as FPImage: converted from the 8-bit pixels when those are
  // what it holds (then kept until the next load). False when out of memory.
  bool toFloats(FPImage *&out);

  int width = -1;
  int height = -1;

private:
  // Zeroes the rows that still hold the last image's pixels (see rowClean_).
  void clearStaleRows() const;
  // Row y of the 8-bit storage.
  uint32_t *packedRow(int y) { return packed_.as<uint32_t>() + static_cast<size_t>(y) * width; }

  KUtils::PageBlock packed_;
  int packedWidth_ = 0, packedHeight_ = 0;
  // Storage kept from the last image of the size is not cleared at once: a
  // JPEG fills every row, so a row is zeroed only if it is written a pixel at
  // a time (before its first pixel) or not at all (before the pixels are
  // read). rowClean_[y]: row y holds nothing of the last image.
  mutable std::vector<unsigned char> rowClean_;
  mutable bool allClean_ = true;
  // Rows 0 .. populatedRows_ - 1 of packed_ have their pages (argbRowStorage).
  int populatedRows_ = 0;
  FPImage floats_;
};
