/*
 * Turns float RGBA images into encoded bytes in memory and writes such bytes to disk. PNG, JPEG
 * and the raw BGRA form first pass through rows8, which makes one tightly packed 8-bit buffer,
 * while BMP converts pixel by pixel as it lays out its padded rows. The two library encoders take
 * row pointers into that buffer and leave a library error by longjmp, so their callers own every
 * vector and the encode functions hold only plain structs. The image handle is read without a
 * check, so callers must pass a live one.
 */
#include "platform/renderer-sdk/image_encoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <png.h>

#include "platform/renderer-sdk/kelo_image.h"

namespace KeloStandin {

namespace {

// The negated test also sends NaN to 0, since any comparison with NaN is false; converting NaN to
// an integer would be undefined. Adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
unsigned char toByte(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 1.0f) return 255;
  return static_cast<unsigned char>(value * 255.0f + 0.5f);
}

// Rows of 8-bit RGB or RGBA, top to bottom.
std::vector<unsigned char> rows8(KeloImageHandle image, int channels) {
  int64_t w = KeloImage::width(image), h = KeloImage::height(image);
  const float *src = KeloImage::pixels(image);
  std::vector<unsigned char> out(std::size_t(w * h * channels));
  // The source always has four floats per pixel, so with three channels the alpha is stepped over:
  // green of pixel 2 goes from src[9] to out[7].
  for (int64_t i = 0; i < w * h; ++i)
    for (int c = 0; c < channels; ++c) out[i * channels + c] = toByte(src[i * 4 + c]);
  return out;
}

// Serves libpng both as its write target and as its error pointer, so the write and error
// callbacks reach the same object. It must outlive the png struct.
struct PngSink {
  std::vector<unsigned char> *out;
  std::jmp_buf failed;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto *sink = static_cast<PngSink *>(png_get_io_ptr(png));
  // No exception may cross libpng's C frames: a failed append becomes a libpng error.
  bool full = false;
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc &) {
    full = true;
  }
  // Raised after the catch block has ended, because png_error leaves by longjmp and a jump out of
  // the handler would skip the clean-up of the caught exception.
  if (full) png_error(png, "out of memory");
}

// The bytes go straight into the vector, so there is nothing to flush.
void pngFlush(png_structp) {}

// libpng requires that an error handler does not return; this one jumps back to the setjmp in
// encodePng.
void pngError(png_structp png, png_const_charp) {
  auto *sink = static_cast<PngSink *>(png_get_error_ptr(png));
  std::longjmp(sink->failed, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Encodes with everything prepared before setjmp, so that nothing with a destructor lives in
// the frames a libpng error jumps over.
bool encodePng(int w, int h, bool alpha, const std::vector<png_bytep> &rowPointers, std::vector<unsigned char> &out) {
  PngSink sink{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Reached a second time, with a nonzero result, when pngError jumps. Neither png nor info is
  // changed between setjmp and a possible error, so both still hold the structs to destroy.
  if (setjmp(sink.failed)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rowPointers.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, which
// jpegErrorExit casts to the whole struct.
struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf failed;
};

// Replaces libjpeg's default handler, which would end the process. Like that one it must not
// return.
void jpegErrorExit(j_common_ptr info) {
  auto *errors = reinterpret_cast<JpegErrors *>(info->err);
  std::longjmp(errors->failed, 1);
}

// Keeps libjpeg's messages off stderr.
void jpegOutputMessage(j_common_ptr) {}

bool encodeJpeg(int w, int h, int quality, const std::vector<JSAMPROW> &rowPointers, unsigned char **buffer,
                unsigned long *size) {
  jpeg_compress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegErrorExit;
  errors.manager.output_message = jpegOutputMessage;
  if (setjmp(errors.failed)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = JDIMENSION(w);
  info.image_height = JDIMENSION(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also fill in the
  // quantisation tables, so the quality must come after them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline itself, which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = rowPointers[info.next_scanline];
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// BMP fields are little-endian: the low byte goes first, so put32 of 0x00ff0000 appends 00 00 ff
// 00.
void put16(std::vector<unsigned char> &out, uint32_t v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}

void put32(std::vector<unsigned char> &out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

} // namespace

bool ImageEncoder::png(KeloImageHandle image, bool alpha, std::vector<unsigned char> &out) {
  try {
    int w = KeloImage::width(image), h = KeloImage::height(image);
    std::vector<unsigned char> bytes = rows8(image, alpha ? 4 : 3);
    std::vector<png_bytep> rowPointers(h);
    // The pointers lead into bytes, which must not be resized until the encode is over. With width
    // 10 and RGBA, row 2 starts at byte 80.
    for (int y = 0; y < h; ++y) rowPointers[y] = bytes.data() + std::size_t(y) * w * (alpha ? 4 : 3);
    // Cleared before encoding because pngWrite appends; after a failure out may hold the beginning
    // of a PNG.
    out.clear();
    return encodePng(w, h, alpha, rowPointers, out);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool ImageEncoder::jpeg(KeloImageHandle image, int32_t quality, std::vector<unsigned char> &out) {
  try {
    int w = KeloImage::width(image), h = KeloImage::height(image);
    if (quality < 1 || quality > 100) quality = 85;
    std::vector<unsigned char> bytes = rows8(image, 3);
    std::vector<JSAMPROW> rowPointers(h);
    for (int y = 0; y < h; ++y) rowPointers[y] = bytes.data() + std::size_t(y) * w * 3;
    // Given a null buffer, jpeg_mem_dest allocates one with malloc, so it is released with free
    // and not delete.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    bool ok = encodeJpeg(w, h, quality, rowPointers, &buffer, &size);
    // Copied only on success, so a failed encode leaves out as it was, unlike in png.
    if (ok) out.assign(buffer, buffer + size);
    std::free(buffer);
    return ok;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool ImageEncoder::bmp(KeloImageHandle image, bool alpha, std::vector<unsigned char> &out) {
  try {
    uint32_t w = uint32_t(KeloImage::width(image)), h = uint32_t(KeloImage::height(image));
    uint32_t bytesPerPixel = alpha ? 4 : 3;
    // Rows are padded to a multiple of four bytes: five RGB pixels take 15 bytes, and (15 + 3) &
    // ~3 gives 16. RGBA rows need no padding. KeloImage::create allows at most 2^25 pixels, which
    // keeps dataSize within 2^27.
    uint32_t stride = (w * bytesPerPixel + 3) & ~3u;
    uint32_t dataSize = stride * h;
    // Alpha needs the version 4 header with bit masks: a plain 32-bit BMP has no alpha.
    uint32_t infoSize = alpha ? 108 : 40;
    uint32_t offset = 14 + infoSize;
    out.clear();
    // The final size is known here, so the appends below need no regrowth. A 5 x 2 RGB image takes
    // 54 + 32 = 86 bytes.
    out.reserve(offset + dataSize);
    out.push_back('B');
    out.push_back('M');
    put32(out, offset + dataSize);
    put32(out, 0);
    put32(out, offset);
    put32(out, infoSize);
    put32(out, w);
    put32(out, h); // positive height: rows bottom up
    put16(out, 1);
    put16(out, uint16_t(bytesPerPixel * 8));
    put32(out, alpha ? 3 : 0); // BI_BITFIELDS or BI_RGB
    put32(out, dataSize);
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    if (alpha) {
      put32(out, 0x00ff0000); // red, green, blue and alpha masks
      put32(out, 0x0000ff00);
      put32(out, 0x000000ff);
      put32(out, 0xff000000);
      put32(out, 0x73524742);              // colour space "sRGB"
      out.resize(out.size() + 36 + 12, 0); // end points and gamma, unused for sRGB
    }
    const float *src = KeloImage::pixels(image);
    for (uint32_t row = 0; row < h; ++row) {
      // The first row written is the image's last, to match the positive height in the header.
      const float *line = src + std::size_t(h - 1 - row) * w * 4;
      std::size_t start = out.size();
      for (uint32_t x = 0; x < w; ++x) {
        out.push_back(toByte(line[x * 4 + 2]));
        out.push_back(toByte(line[x * 4 + 1]));
        out.push_back(toByte(line[x * 4 + 0]));
        if (alpha) out.push_back(toByte(line[x * 4 + 3]));
      }
      // Fills the row up to the stride with zeros; counting from start keeps the header size out
      // of the sum.
      out.resize(start + stride, 0);
    }
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Swaps red and blue in place in the RGBA rows. There is no try block here, so a failed allocation
// reaches the caller as std::bad_alloc.
std::vector<unsigned char> ImageEncoder::bgra(KeloImageHandle image) {
  std::vector<unsigned char> rgba = rows8(image, 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
  return rgba;
}

bool ImageEncoder::writeFile(const char *path, const std::vector<unsigned char> &bytes) {
  if (!path || !*path) return false;
  std::FILE *file = std::fopen(path, "wb");
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered data may only reach the disk on close, so the result of fclose counts too. It stands
  // before ok so that the file is closed even after a short write.
  ok = std::fclose(file) == 0 && ok;
  // A partly written file is removed; since "wb" truncates on opening, an earlier file at this
  // path is gone as well.
  if (!ok) std::remove(path);
  return ok;
}

} // namespace KeloStandin
