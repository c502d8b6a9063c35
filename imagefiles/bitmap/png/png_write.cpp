// Writing PNG files from raw ARGB buffers and from pixel buffers.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <new>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "imagefiles/bitmap/png/png_file.h"
#include "imagefiles/pixel_buffer.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/img_error.h"

namespace {

// What a write holds that must be freed after libpng jumps back.
struct PngWriteWork {
  // Borrowed for the length of the write: finish only asks it for errors and leaves closing to the
  // caller.
  FILE *file = nullptr;
  png_infop info = nullptr;
  // writeFromPixelBuffer fills buffer and writeFromArgb fills rows, so one of the two stays null;
  // delete[] in finish accepts that.
  png_bytep buffer = nullptr;
  png_bytep *rows = nullptr;
};

void silentWarning(png_structp, png_const_charp) {}

// libpng requires that an error handler does not return, so control leaves for the setjmp in
// writePng, which sees the value 1.
void errorJump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Releases everything but the file, which the caller ends; a file that could
// not be written completely makes the code 7 whatever libpng said.
int finish(png_structp png, PngWriteWork *work, int code) {
  delete[] work->buffer;
  delete[] work->rows;
  png_destroy_write_struct(&png, &work->info);
  // The stream's error flag has to be read before work is deleted and before the caller ends the
  // file.
  const bool writeFailed = std::ferror(work->file) != 0;
  delete work;
  // Success and the general libpng failure give way to the write error; a more precise code such
  // as ImgOutOfMemory is kept.
  if (writeFailed && (code == KUtils::ImgNoError || code == KUtils::ImgInternalError)) return KUtils::ImgWriteError;
  return code;
}

// The rows of one channel of a pixel buffer. Answers an ImgErrorCode.
int writeFromPixelBuffer(png_structp png, PngWriteWork *work, KUtils::PixelBufferInterface *pb, int channel,
                         int alphaChannel, int flags) {
  const KUtils::ImageWriterSettings &settings = KUtils::imageWriterSettings();
  const int bits = settings.pngBitsPerChannel;
  png_set_compression_level(png, settings.pngCompressionLevel);
  const int width = pb->getWidth();
  const int height = pb->getHeight();
  // A negative alphaChannel means no alpha: three samples per pixel and an RGB file instead of
  // RGBA.
  const int channels = alphaChannel >= 0 ? 4 : 3;
  // Computed in 64 bits so that a wide image cannot overflow before the range check below. At 16
  // bits with alpha and a width of 1000 this is 2 * 4 * 1000 = 8000 bytes.
  const int64_t rowBytes = int64_t(bits / 8) * channels * width;
  png_set_IHDR(png, work->info, png_uint_32(width), png_uint_32(height), bits,
               alphaChannel >= 0 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_bgr(png);
  png_write_info(png, work->info);
  if (rowBytes <= 0 || rowBytes > INT32_MAX) return KUtils::ImgInternalError;
  // Stored in work at once, so finish can free the row even when png_write_row jumps out of this
  // function.
  work->buffer = new (std::nothrow) png_byte[size_t(rowBytes)];
  if (!work->buffer) return KUtils::ImgOutOfMemory;
  const int format = bits == 8 ? (alphaChannel >= 0 ? KUtils::kPixelRGBA8 : KUtils::kPixelRGB8)
                               : (alphaChannel >= 0 ? KUtils::kPixelRGBA16 : KUtils::kPixelRGB16);
  const KUtils::PixelBufferRows rows(pb, flags);
  for (int y = 0; y < height; ++y) {
    // A failed read leaves before png_write_end; the code goes back through writePng, which still
    // runs finish.
    if (!rows.read(channel, alphaChannel, y, format, int(rowBytes), work->buffer)) return KUtils::ImgWriteError;
    if (bits != 8) {
      // Samples arrive in the machine's order; PNG stores them high byte first.
      for (int64_t i = 0; i + 1 < rowBytes; i += 2) {
        // On a little-endian machine the sample 0x1234 lies in memory as 34 12 and leaves this
        // swap as 12 34.
        const png_byte lo = work->buffer[i];
        work->buffer[i] = work->buffer[i + 1];
        work->buffer[i + 1] = lo;
      }
    }
    png_write_row(png, work->buffer);
  }
  png_write_end(png, work->info);
  return KUtils::ImgNoError;
}

int writeFromArgb(png_structp png, PngWriteWork *work, const IMGINFO *info, const uint32_t *pixels) {
  const int width = info->width, height = info->height;
  png_set_IHDR(png, work->info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_bgr(png);
  png_write_info(png, work->info);
  // One pointer per row into the caller's pixels, which are packed without padding: row y starts
  // at y * width. No pixel is copied here.
  work->rows = new (std::nothrow) png_bytep[size_t(height)];
  if (!work->rows) return KUtils::ImgOutOfMemory;
  // Four bytes per pixel (blue, green, red, alpha in memory) whatever info claims.
  for (int y = 0; y < height; ++y)
    work->rows[y] = reinterpret_cast<png_bytep>(const_cast<uint32_t *>(pixels + size_t(y) * size_t(width)));
  // libpng copies each row into its own buffer before reordering the colours, so the caller's
  // pixels stay unchanged despite the const_cast.
  png_write_image(png, work->rows);
  png_write_end(png, work->info);
  return KUtils::ImgNoError;
}

// Shared frame of both writers: opens the output, sets up libpng, runs body and ends the file.
// Body returns an ImgErrorCode and may be left at any libpng call by a jump, so whatever it
// allocates must hang on work.
template <typename Body> KUtils::ErrorChain writePng(const char *context, const char *fileName, Body body) {
  KUtils::ErrorChain result;
  KUtils::FileReplacement output;
  FILE *file = KUtils::openBitmapOutput(output, fileName, result, context);
  if (!file) return result;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, errorJump, silentWarning);
  // Kept on the heap because locals changed after setjmp have no reliable value after the jump;
  // the pointer itself is not changed any more, so what it points to can still be freed.
  PngWriteWork *work = png ? new (std::nothrow) PngWriteWork : nullptr;
  if (work) work->info = png_create_info_struct(png);
  if (!png || !work || !work->info) {
    if (png) png_destroy_write_struct(&png, work && work->info ? &work->info : nullptr);
    delete work;
    KUtils::makeImgErrorFromCode(result, KUtils::ImgInternalError);
    return result;
  }
  work->file = file;
  // The direct call gives 0 and goes on; a libpng error comes back here with 1. It has to stand
  // before png_init_io and body, the first calls that may jump.
  if (setjmp(png_jmpbuf(png)))
    return KUtils::bitmapWriteResult(
        output, KUtils::finishBitmapOutput(output, finish(png, work, KUtils::ImgInternalError)), context);
  png_init_io(png, file);
  const int code = body(png, work);
  return KUtils::bitmapWriteResult(output, KUtils::finishBitmapOutput(output, finish(png, work, code)), context);
}

} // namespace

KUtils::ErrorChain SavePNGFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags) {
  return writePng("SavePNGFile_pb", fileName, [&](png_structp png, PngWriteWork *work) {
    return writeFromPixelBuffer(png, work, pb, channel, alphaChannel, flags);
  });
}

KUtils::ErrorChain SavePNGFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  return writePng("SavePNGFile", fileName,
                  [&](png_structp png, PngWriteWork *work) { return writeFromArgb(png, work, info, pixels); });
}
