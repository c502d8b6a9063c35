// Radiance HDR entry points over the RGBE codec.

#include "imagefiles/bitmap/hdr/hdr_file.h"

#include <new>
#include <memory>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/hdr/rgbe_codec.h"
#include "imagefiles/pixel_buffer.h"
#include "utils/img_error.h"

namespace {

// The layout is fixed at four float channels, 4 x 4 = 16 bytes per pixel. A null info is skipped
// here, so both loaders can pass theirs on unchecked.
void fillInfo(IMGINFO *info, int width, int height) {
  if (!info) return;
  info->width = width;
  info->height = height;
  info->bitsPerPixel = 32;
  info->channels = 4;
  info->bytesPerPixel = 16;
}

// The header every writer puts down: #?RGBE, GAMMA=1, EXPOSURE=1.
bool writeStandardHeader(FILE *file, int width, int height) {
  RGBEHeaderInfo header;
  // gamma and exposure keep the struct's default of 1; setting their valid bits is what makes
  // RGBE_WriteHeader print the two lines.
  header.valid = RGBE_VALID_PROGRAMTYPE | RGBE_VALID_GAMMA | RGBE_VALID_EXPOSURE;
  std::snprintf(header.programType, sizeof header.programType, "RGBE");
  return RGBE_WriteHeader(file, width, height, &header) == 0;
}

// The order of the steps matters: the size is range-checked, then held against the length of the
// file, and image memory is allocated after that, so a short file whose header claims a huge size
// is turned away cheaply. info is filled before these later steps and keeps the size when one of
// them fails.
int loadPixels(FILE *file, ImgBuffer *image, IMGINFO *info) {
  int width = 0;
  int height = 0;
  if (RGBE_ReadHeader(file, &width, &height, nullptr) != 0) return KUtils::ImgFormatError;
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::ImgFormatError;
  fillInfo(info, width, height);
  // The bound is the best case of run-length coding: 1000 x 10 pixels need at least 680 bytes,
  // although stored flat they take 40000.
  if (!KUtils::fileHoldsBytes(file, RGBE_SmallestPixelBytes(width, height))) return KUtils::ImgReadError;
  image->setSize(width, height);
  if (!image->allocate()) return KUtils::ImgOutOfMemory;
  std::unique_ptr<float[]> row(new (std::nothrow) float[size_t(width) * 3]);
  if (!row) return KUtils::ImgOutOfMemory;
  for (int y = 0; y < height; ++y) {
    // Reading one scanline per call keeps a single row of floats in memory. Flat files work as
    // well, since the decoder looks for the run-length marker again at the start of each row.
    if (RGBE_ReadPixels_RLE(file, row.get(), width, 1, false) != 0) return KUtils::ImgReadError;
    image->setRow(0, y, width, 3, kImgSampleFloat, row.get());
  }
  return KUtils::ImgNoError;
}

} // namespace

KUtils::ErrorChain LoadHDRHeader(const char *fileName, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadHDRHeader", [&](FILE *file) {
    int width = 0;
    int height = 0;
    if (RGBE_ReadHeader(file, &width, &height, nullptr) != 0) return KUtils::ImgReadError;
    fillInfo(info, width, height);
    return KUtils::ImgNoError;
  });
}

KUtils::ErrorChain LoadHDRFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadHDRFile",
                                [&](FILE *file) { return loadPixels(file, image, info); });
}

KUtils::ErrorChain SaveHDRFile(const char *fileName, const IMGINFO *info, const float *pixels) {
  const int width = info->width;
  const int height = info->height;
  // Checked before the file is opened, because mode "wb" empties an existing one. info must not be
  // null here.
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", "SaveHDRFile", [&](FILE *file) {
    if (!writeStandardHeader(file, width, height)) return KUtils::ImgWriteError;
    // The row offset is computed in 64 bits: an image of 30000 x 30000 has 2.7 billion floats,
    // more than an int can count.
    for (int y = 0; y < height; ++y)
      if (RGBE_WritePixels(file, pixels + int64_t(y) * width * 3, width) != 0) return KUtils::ImgWriteError;
    return KUtils::ImgNoError;
  });
}

KUtils::ErrorChain SaveHDRFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int, int) {
  const int width = pb->getWidth();
  const int height = pb->getHeight();
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", "SaveHDRFile_pb", [&](FILE *file) {
    if (!writeStandardHeader(file, width, height)) return KUtils::ImgWriteError;
    std::unique_ptr<float[]> row(new (std::nothrow) float[size_t(width) * 3]);
    if (!row) return KUtils::ImgOutOfMemory;
    // Always the plain interface: RGBE stores linear values, never corrected ones.
    for (int y = 0; y < height; ++y) {
      const KUtils::PixelRect rect(0, y, width, y + 1);
      // The stride is width * 12 bytes, three floats of 4 bytes per pixel. When fetching the row
      // fails, the || skips the write, so the previous row's values are not written again.
      if (!pb->getChannelPixels(channel, -1, &rect, KUtils::kPixelRGBFloat, width * 12, row.get(), 0, 0, nullptr) ||
          RGBE_WritePixels(file, row.get(), width) != 0)
        return KUtils::ImgWriteError;
    }
    return KUtils::ImgNoError;
  });
}
