// Half RGBA output of 8-bit and float bitmaps, and one level of a tiled file.

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledRgbaFile.h>

#include <exception>
#include <memory>
#include <new>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/exr_streams.h"
#include "utils/file_replacement.h"
#include "utils/img_error.h"

namespace {

// Writes width x height half RGBA pixels, PIZ compressed; code 7 on any failure.
KUtils::ErrorChain writeRgbaFile(const char *fileName, int width, int height, const Imf::Rgba *pixels) {
  KUtils::ErrorChain result;
  try {
    // Must come before globalThreadCount is read below, so that the pool has its size by then.
    initExrThreads();
    Imf::StdOFStream_PStream file(fileName);
    Imf::FailureRecordingOStream stream(file);
    {
      // The inner block ends the life of out before the file is committed: OpenEXR writes the
      // table of chunk offsets when the output file is destroyed. A destructor cannot report an
      // error by throwing, so stream.failed is looked at afterwards.
      Imf::Header header(width, height, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, Imf::PIZ_COMPRESSION);
      Imf::RgbaOutputFile out(stream, header, Imf::WRITE_RGBA, Imf::globalThreadCount());
      // Strides count pixels, not bytes. The window starts at (0, 0), so the buffer's start serves
      // as the base unchanged.
      out.setFrameBuffer(pixels, 1, size_t(width));
      out.writePixels(height);
    }
    // commit runs only when no write has failed. A failure without a code of its own gets the
    // general write error.
    if (stream.failed || file.commit() != 0) {
      const int code = file.failureCode();
      if (code)
        KUtils::makeImgError(result, nullptr, KUtils::ImgWriteError, "Cannot write \"%s\": %s", fileName,
                             KUtils::fileWriteErrorText(code).c_str());
      else
        KUtils::makeImgErrorFromCode(result, KUtils::ImgWriteError);
    }
  } catch (const std::exception &e) {
    // A file that cannot be opened or written says so itself, with its name and the reason.
    if (Imf::outputFailureCode(e))
      KUtils::makeImgError(result, nullptr, KUtils::ImgWriteError, "%s", e.what());
    else
      KUtils::makeImgErrorFromCode(result, KUtils::ImgWriteError);
  }
  return result;
}

} // namespace

// Checks the size, converts every pixel into a half RGBA buffer and writes it.
template <class Convert>
KUtils::ErrorChain saveConvertedRgba(const char *fileName, const IMGINFO *info, Convert convert) {
  // convert receives the pixel's index in row order, y * width + x, and returns its half RGBA
  // value.
  KUtils::ErrorChain result;
  const int width = info->width, height = info->height;
  if (!KUtils::isBitmapSizeValid(width, height)) {
    KUtils::makeImgErrorFromCode(result, KUtils::ImgInternalError);
    return result;
  }
  const size_t n = size_t(width) * size_t(height);
  // The nothrow form turns a failed allocation into an error code, as no handler here would catch
  // the exception.
  std::unique_ptr<Imf::Rgba[]> pixels(new (std::nothrow) Imf::Rgba[n]);
  if (!pixels) {
    KUtils::makeImgErrorFromCode(result, KUtils::ImgOutOfMemory);
    return result;
  }
  for (size_t i = 0; i < n; ++i) pixels[i] = convert(i);
  return writeRgbaFile(fileName, width, height, pixels.get());
}

KUtils::ErrorChain SaveEXRBitmapFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  return saveConvertedRgba(fileName, info, [pixels](size_t i) {
    const uint32_t v = pixels[i];
    // Alpha is the top byte, then red, green and blue: 0xFF804020 gives red 128 / 255, about
    // 0.502, and alpha 1.
    return Imf::Rgba(float((v >> 16) & 0xFF) / 255.0f, float((v >> 8) & 0xFF) / 255.0f, float(v & 0xFF) / 255.0f,
                     float(v >> 24) / 255.0f);
  });
}

KUtils::ErrorChain SaveEXRFloatFile(const char *fileName, const IMGINFO *info, const float *rgba) {
  return saveConvertedRgba(fileName, info, [rgba](size_t i) {
    return Imf::Rgba(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]);
  });
}

void ReadEXRTiledLevel(const char *fileName, int level, Imf::Array2D<Imf::Rgba> &pixels, int *width, int *height) {
  initExrThreads();
  // Both checks come before the file is opened for decoding and before the pixel array is sized
  // from its header.
  checkExrAttributeSizes(fileName);
  checkExrChunks(fileName);
  Imf::StdIFStream_PStream stream(fileName);
  Imf::TiledRgbaInputFile file(stream, Imf::globalThreadCount());
  if (level < 0 || level >= file.numLevels()) throw Iex::ArgExc("No such level in the tiled file.");
  const int w = file.levelWidth(level);
  const int h = file.levelHeight(level);
  if (!KUtils::isBitmapSizeValid(w, h)) throw Iex::ArgExc("Tiled level size out of range.");
  // Array2D takes the row count first.
  pixels.resizeErase(h, w);
  const Imath::Box2i dw = file.dataWindow();
  // OpenEXR finds pixel (x, y) at base + x + y * w, so the base is moved back until the window's
  // corner falls on pixels[0][0]. A corner at (10, 2) with w = 100 moves it 210 pixels. The sum is
  // done in integers because the base may lie outside the array.
  const intptr_t offset = (intptr_t(dw.min.x) + intptr_t(dw.min.y) * w) * intptr_t(sizeof(Imf::Rgba));
  Imf::Rgba *base = reinterpret_cast<Imf::Rgba *>(reinterpret_cast<intptr_t>(&pixels[0][0]) - offset);
  file.setFrameBuffer(base, 1, size_t(w));
  // The tile ranges include both ends, hence the - 1. The caller's width and height are set only
  // after this succeeds.
  file.readTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level);
  *width = w;
  *height = h;
}
