// Reading PNG files and arrays.
//
// libpng reports errors by jumping back to a recovery point; every reader
// sets one, so a damaged or truncated file ends in a result code. Objects
// that must be released after such a jump live on the heap behind pointers
// that do not change once the recovery point is set.

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/compression_bounds.h"
#include "imagefiles/bitmap/png/png_file.h"
#include "utils/img_error.h"

namespace {

constexpr int kSignatureBytes = 8;

// Where libpng's bytes come from, and what went wrong when it jumped.
struct PngInput {
  FILE *file = nullptr;
  const uint8_t *data = nullptr; // memory input
  size_t left = 0;
  bool shortRead = false;
};

// What a read holds that must be freed after a jump.
struct PngReadWork {
  png_infop info = nullptr;
  png_infop end = nullptr;
  png_bytep *rows = nullptr;
  png_bytep storage = nullptr;
};

void silentWarning(png_structp, png_const_charp) {}

void errorJump(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void readFromFile(png_structp png, png_bytep out, png_size_t n) {
  PngInput *in = static_cast<PngInput *>(png_get_io_ptr(png));
  if (std::fread(out, 1, n, in->file) != n) {
    in->shortRead = std::feof(in->file) != 0;
    png_error(png, "Read Error");
  }
}

void readFromMemory(png_structp png, png_bytep out, png_size_t n) {
  PngInput *in = static_cast<PngInput *>(png_get_io_ptr(png));
  if (n > in->left) {
    in->shortRead = true;
    png_error(png, "Read Error");
  }
  std::memcpy(out, in->data, n);
  in->data += n;
  in->left -= n;
}

int channelsOfColorType(int colorType) {
  switch (colorType) {
  case PNG_COLOR_TYPE_GRAY: return 1;
  case PNG_COLOR_TYPE_RGB: return 3;
  case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
  case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
  default: return 0;
  }
}

float sample16(const png_byte *p) { return float((p[0] << 8) | p[1]) / 65535.0f; }

void deliverRow(ImgBuffer *image, int y, const png_byte *row, int width, int channels, int depth) {
  const int h = depth * channels / 8;
  for (int x = 0; x < width; ++x) {
    const png_byte *p = row + size_t(h) * size_t(x);
    if (depth == 16) {
      float rgba[4];
      switch (channels) {
      case 1:
        rgba[0] = rgba[1] = rgba[2] = sample16(p);
        rgba[3] = 1.0f;
        break;
      case 2:
        rgba[0] = rgba[1] = rgba[2] = sample16(p);
        rgba[3] = sample16(p + 2);
        break;
      case 3:
        rgba[0] = sample16(p);
        rgba[1] = sample16(p + 2);
        rgba[2] = sample16(p + 4);
        rgba[3] = 1.0f;
        break;
      default:
        rgba[0] = sample16(p);
        rgba[1] = sample16(p + 2);
        rgba[2] = sample16(p + 4);
        rgba[3] = sample16(p + 6);
        break;
      }
      image->setPixelFloat(x, y, rgba);
    } else {
      uint32_t argb;
      switch (channels) {
      case 1: argb = makeArgb(255, p[0], p[0], p[0]); break;
      case 2: argb = makeArgb(p[1], p[0], p[0], p[0]); break;
      case 3: argb = makeArgb(255, p[0], p[1], p[2]); break;
      default: argb = makeArgb(p[3], p[0], p[1], p[2]); break;
      }
      image->setPixel(x, y, argb);
    }
  }
}

// Whether the input left after the header can inflate to the rows of a
// width x height picture of bitsPerPixel (their filter bytes not counted).
bool inputCanFill(const PngInput *input, png_uint_32 width, png_uint_32 height, int bitsPerPixel) {
  const uint64_t left = input->file ? KUtils::fileBytesLeft(input->file) : uint64_t(input->left);
  if (left == UINT64_MAX) return true;
  const uint64_t rowBytes = (uint64_t(width) * uint64_t(bitsPerPixel) + 7) / 8;
  return left * KUtils::CompressionBound::kDeflate >= rowBytes * height;
}

// Runs after the signature: the header only (image null) or the whole image.
// Answers an ImgErrorCode and destroys the read structure on every path.
int readPng(png_structp png, PngInput *input, ImgBuffer *image, IMGINFO *out) {
  PngReadWork *work = new (std::nothrow) PngReadWork;
  if (!work) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return KUtils::ImgOutOfMemory;
  }
  work->info = png_create_info_struct(png);
  work->end = png_create_info_struct(png);
  if (!work->info || !work->end) {
    png_destroy_read_struct(&png, work->info ? &work->info : nullptr, work->end ? &work->end : nullptr);
    delete work;
    return KUtils::ImgInternalError;
  }
  if (setjmp(png_jmpbuf(png))) {
    delete[] work->rows;
    delete[] work->storage;
    png_destroy_read_struct(&png, &work->info, &work->end);
    delete work;
    return input->shortRead ? KUtils::ImgReadError : KUtils::ImgFormatError;
  }
  png_read_info(png, work->info);
  const png_uint_32 width = png_get_image_width(png, work->info);
  const png_uint_32 height = png_get_image_height(png, work->info);
  int code = KUtils::ImgNoError;
  if (!KUtils::isBitmapSizeValid(width, height)) {
    code = KUtils::ImgFormatError;
  } else if (!image) {
    const int channels = channelsOfColorType(png_get_color_type(png, work->info));
    if (channels == 0) {
      code = KUtils::ImgNotSupported;
    } else {
      const int depth = png_get_bit_depth(png, work->info);
      out->width = int(width);
      out->height = int(height);
      out->bitsPerPixel = depth * png_get_channels(png, work->info);
      out->channels = channels;
      out->bytesPerPixel = depth * channels / 8;
    }
  } else if (!inputCanFill(input, width, height,
                           png_get_bit_depth(png, work->info) * png_get_channels(png, work->info))) {
    // The picture is allocated only for data that can fill it.
    code = KUtils::ImgReadError;
  } else {
    png_set_expand(png);
    png_set_packing(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, work->info);
    const int channels = channelsOfColorType(png_get_color_type(png, work->info));
    const int depth = png_get_bit_depth(png, work->info);
    if (channels == 0 || (depth != 8 && depth != 16)) {
      code = KUtils::ImgNotSupported;
    } else {
      image->setSize(int(width), int(height));
      if (!image->allocate()) {
        code = KUtils::ImgOutOfMemory;
      } else {
        const size_t rowBytes = png_get_rowbytes(png, work->info);
        if (passes == 1) {
          // One row at a time: no copy of the whole image.
          work->storage = new (std::nothrow) png_byte[rowBytes];
          if (!work->storage) {
            code = KUtils::ImgOutOfMemory;
          } else {
            for (png_uint_32 y = 0; y < height; ++y) {
              png_read_row(png, work->storage, nullptr);
              deliverRow(image, int(y), work->storage, int(width), channels, depth);
            }
          }
        } else {
          work->storage = new (std::nothrow) png_byte[rowBytes * height];
          work->rows = new (std::nothrow) png_bytep[height];
          if (!work->storage || !work->rows) {
            code = KUtils::ImgOutOfMemory;
          } else {
            for (png_uint_32 y = 0; y < height; ++y) work->rows[y] = work->storage + rowBytes * y;
            png_read_image(png, work->rows);
            for (png_uint_32 y = 0; y < height; ++y)
              deliverRow(image, int(y), work->rows[y], int(width), channels, depth);
          }
        }
        if (code == KUtils::ImgNoError) {
          png_read_end(png, work->end);
          if (out) {
            out->width = int(width);
            out->height = int(height);
            out->bitsPerPixel = depth * channels;
            out->channels = channels;
            out->bytesPerPixel = depth * channels / 8;
          }
        }
      }
    }
  }
  delete[] work->rows;
  delete[] work->storage;
  png_destroy_read_struct(&png, &work->info, &work->end);
  delete work;
  return code;
}

// Ancillary chunks that carry text, profiles or tables the readers never
// use. libpng would buffer (and clear) each one at its declared length, so a
// damaged length in a few hundred bytes of file could cost gigabytes; skipped
// as unknown chunks they cost nothing.
const png_byte kSkippedChunks[] = "iCCP\0tEXt\0zTXt\0iTXt\0eXIf\0sPLT\0pCAL\0sCAL\0hIST\0";
constexpr int kSkippedChunkCount = 9;
constexpr png_alloc_size_t kMaxChunkBytes = 8000000;

png_structp createReadStruct() {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, errorJump, silentWarning);
  if (png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
  }
  return png;
}

KUtils::ErrorChain loadFile(const char *context, const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", context, [&](FILE *f) {
    png_byte signature[kSignatureBytes] = {};
    const size_t got = std::fread(signature, 1, kSignatureBytes, f);
    if (got != kSignatureBytes || png_sig_cmp(signature, 0, kSignatureBytes) != 0) return int(KUtils::ImgFormatError);
    png_structp png = createReadStruct();
    if (!png) return int(KUtils::ImgInternalError);
    PngInput input;
    input.file = f;
    png_set_read_fn(png, &input, readFromFile);
    png_set_sig_bytes(png, kSignatureBytes);
    return readPng(png, &input, image, info);
  });
}

KUtils::ErrorChain loadArray(const char *context, const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapArray(data, size, context, "PNG", [&] {
    if (size < kSignatureBytes || png_sig_cmp(data, 0, kSignatureBytes) != 0) return int(KUtils::ImgFormatError);
    png_structp png = createReadStruct();
    if (!png) return int(KUtils::ImgInternalError);
    PngInput input;
    input.data = data + kSignatureBytes;
    input.left = size_t(size) - kSignatureBytes;
    png_set_read_fn(png, &input, readFromMemory);
    png_set_sig_bytes(png, kSignatureBytes);
    return readPng(png, &input, image, info);
  });
}

} // namespace

KUtils::ErrorChain LoadPNGHeader(const char *fileName, IMGINFO *info) {
  return loadFile("LoadPNGHeader", fileName, nullptr, info);
}

KUtils::ErrorChain LoadPNGFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return loadFile("LoadPNGFile", fileName, image, info);
}

KUtils::ErrorChain LoadPNGArrayHeader(const uint8_t *data, int size, IMGINFO *info) {
  return loadArray("LoadPNGArrayHeader", data, size, nullptr, info);
}

KUtils::ErrorChain LoadPNGArray(const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info) {
  return loadArray("LoadPNGArray", data, size, image, info);
}
