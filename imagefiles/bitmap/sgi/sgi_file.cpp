// SGI reading and writing. Planes are stored bottom row first; a run-length
// file has a table of row offsets after the 512-byte header.

#include "imagefiles/bitmap/sgi/sgi_file.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/compression_bounds.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/img_error.h"

namespace {

constexpr int kSgiMagic = 474;
constexpr int kHeaderBytes = 512;

struct SGIHeader {
  int16_t magic = 0;
  uint8_t storage = 0;
  uint8_t bpc = 0;
  uint16_t dimension = 0;
  uint16_t xsize = 0;
  uint16_t ysize = 0;
  uint16_t zsize = 0;
  int32_t pixmin = 0;
  int32_t pixmax = 0;
  int32_t dummy = 0;
  char imagename[80] = {};
  int32_t colormap = 0;
  char reserved[404] = {};
};

uint16_t be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
int32_t be32(const uint8_t *p) {
  return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}
void putBe16(uint8_t *p, int v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void putBe32(uint8_t *p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(uint32_t(v) >> (24 - 8 * i));
}

void InitSGIHeader(SGIHeader &h, int width, int height, const char *name) {
  h = SGIHeader();
  h.magic = kSgiMagic;
  h.bpc = 1;
  h.dimension = 3;
  h.xsize = uint16_t(width);
  h.ysize = uint16_t(height);
  h.zsize = 4;
  h.pixmax = 255;
  std::strncpy(h.imagename, name ? name : "", sizeof h.imagename);
  h.imagename[79] = 0;
}

bool atEnd(FILE *file) { return !file || std::feof(file); }

// 1 when read, 0 when the file is null, at its end or short.
int ReadSGIHeader(FILE *file, SGIHeader &h) {
  if (atEnd(file)) return 0;
  uint8_t b[kHeaderBytes];
  if (std::fread(b, 1, kHeaderBytes, file) != kHeaderBytes) return 0;
  h.magic = int16_t(be16(b));
  h.storage = b[2];
  h.bpc = b[3];
  h.dimension = be16(b + 4);
  h.xsize = be16(b + 6);
  h.ysize = be16(b + 8);
  h.zsize = be16(b + 10);
  h.pixmin = be32(b + 12);
  h.pixmax = be32(b + 16);
  h.dummy = be32(b + 20);
  std::memcpy(h.imagename, b + 24, 80);
  h.colormap = be32(b + 104);
  std::memcpy(h.reserved, b + 108, 404);
  return 1;
}

int WriteSGIHeader(FILE *file, const SGIHeader &h) {
  if (atEnd(file)) return 0;
  uint8_t b[kHeaderBytes];
  putBe16(b, h.magic);
  b[2] = h.storage;
  b[3] = h.bpc;
  putBe16(b + 4, h.dimension);
  putBe16(b + 6, h.xsize);
  putBe16(b + 8, h.ysize);
  putBe16(b + 10, h.zsize);
  putBe32(b + 12, h.pixmin);
  putBe32(b + 16, h.pixmax);
  putBe32(b + 20, h.dummy);
  std::memcpy(b + 24, h.imagename, 80);
  putBe32(b + 104, h.colormap);
  std::memcpy(b + 108, h.reserved, 404);
  return std::fwrite(b, 1, kHeaderBytes, file) == kHeaderBytes ? 1 : 0;
}

void fillInfo(IMGINFO *info, const SGIHeader &h) {
  if (!info) return;
  *info = IMGINFO();
  info->width = h.xsize;
  info->height = h.ysize;
  info->bitsPerPixel = h.zsize * h.bpc * 8;
  info->channels = h.zsize;
}

// Reads the header and checks what the decoder relies on: the magic, one or
// two bytes per value, one to four channels and a size within the cap.
int readCheckedHeader(FILE *file, SGIHeader &h) {
  if (!ReadSGIHeader(file, h) || h.magic != kSgiMagic) return KUtils::ImgFormatError;
  if (h.bpc < 1 || h.bpc > 2 || h.zsize < 1 || h.zsize > 4 || h.storage > 1) return KUtils::ImgFormatError;
  if (!KUtils::isBitmapSizeValid(h.xsize, h.ysize)) return KUtils::ImgFormatError;
  return KUtils::ImgNoError;
}

int ReadSGIRow(FILE *file, const SGIHeader &h, int64_t offset, int *row) {
  if (fseeko(file, off_t(offset), SEEK_SET) != 0) return KUtils::ImgReadError;
  std::vector<uint8_t> raw(size_t(h.xsize) * h.bpc);
  if (std::fread(raw.data(), 1, raw.size(), file) != raw.size()) return KUtils::ImgReadError;
  for (int x = 0; x < h.xsize; ++x) row[x] = raw[size_t(x) * h.bpc];
  return KUtils::ImgNoError;
}

// A packet that runs past the row ends the load (code 2) before any value
// lands outside it, and so does a row that ends before it is full.
int ReadSGIRLERow(FILE *file, const SGIHeader &h, int64_t offset, int *row) {
  if (fseeko(file, off_t(offset), SEEK_SET) != 0) return KUtils::ImgReadError;
  auto readUnit = [&](int &value) {
    const int hi = std::fgetc(file);
    if (hi == EOF) return false;
    if (h.bpc == 1) {
      value = hi;
      return true;
    }
    const int lo = std::fgetc(file);
    if (lo == EOF) return false;
    value = hi << 8 | lo;
    return true;
  };
  int i = 0;
  while (i < h.xsize) {
    int unit = 0;
    if (!readUnit(unit)) return KUtils::ImgReadError;
    const int count = unit & 0x7F;
    // A row that ends before it is full would keep the values of the row before it.
    if (count == 0) return KUtils::ImgReadError;
    if (count > h.xsize - i) return KUtils::ImgReadError;
    if (unit & 0x80) {
      for (int k = 0; k < count; ++k) {
        int value = 0;
        if (!readUnit(value)) return KUtils::ImgReadError;
        row[i++] = h.bpc == 1 ? value : value >> 8;
      }
    } else {
      int value = 0;
      if (!readUnit(value)) return KUtils::ImgReadError;
      for (int k = 0; k < count; ++k) row[i++] = h.bpc == 1 ? value : value >> 8;
    }
  }
  return KUtils::ImgNoError;
}

int loadImage(FILE *file, ImgBuffer *image, IMGINFO *info) {
  SGIHeader h;
  int code = readCheckedHeader(file, h);
  if (code) return code;
  fillInfo(info, h);
  const int64_t rows = int64_t(h.ysize) * h.zsize;
  // What the header claims must fit in the file before the image is
  // allocated: every stored row, or both tables of a run-length file (whose
  // rows may share their data).
  const uint64_t stored = h.storage == 1 ? uint64_t(rows) * 8 : uint64_t(rows) * h.xsize * h.bpc;
  if (!KUtils::fileHoldsBytes(file, stored)) return KUtils::ImgReadError;
  std::vector<int64_t> offsets;
  if (h.storage == 1) {
    const uint64_t left = KUtils::fileBytesLeft(file);
    const uint64_t fileSize = left == UINT64_MAX ? left : kHeaderBytes + left;
    std::vector<uint8_t> raw(size_t(rows) * 4);
    if (std::fread(raw.data(), 1, raw.size(), file) != raw.size()) return KUtils::ImgReadError;
    offsets.resize(size_t(rows));
    // Every row must start inside the file with room for the fewest packets that
    // can fill it (a run of at most 127 values takes a count and a value).
    const uint64_t smallestRow = uint64_t((h.xsize + 126) / 127) * 2 * h.bpc;
    for (int64_t k = 0; k < rows; ++k) {
      offsets[size_t(k)] = uint32_t(be32(raw.data() + 4 * k));
      if (uint64_t(offsets[size_t(k)]) + smallestRow > fileSize) return KUtils::ImgReadError;
    }
    // Rows may share their data, but the picture is held to what the file can make:
    // rows that all name one stored row would turn a few bytes into a picture of any
    // size. (The length table is not needed for that, nor read.)
    const uint64_t decoded = uint64_t(rows) * h.xsize * h.bpc;
    if (decoded / KUtils::CompressionBound::kRunLength > fileSize) return KUtils::ImgReadError;
  }
  image->setSize(h.xsize, h.ysize);
  if (!image->allocate()) return KUtils::ImgOutOfMemory;
  std::vector<int> planes(size_t(h.xsize) * h.zsize);
  for (int y = h.ysize - 1; y >= 0; --y) {
    const int r = h.ysize - 1 - y;
    for (int c = 0; c < h.zsize; ++c) {
      int *row = planes.data() + size_t(c) * h.xsize;
      const int64_t index = int64_t(c) * h.ysize + r;
      code = h.storage == 1 ? ReadSGIRLERow(file, h, offsets[size_t(index)], row)
                            : ReadSGIRow(file, h, kHeaderBytes + index * h.xsize * h.bpc, row);
      if (code) return code;
    }
    for (int x = 0; x < h.xsize; ++x) {
      auto v = [&](int c) { return unsigned(planes[size_t(c) * h.xsize + size_t(x)]); };
      uint32_t argb = 0;
      switch (h.zsize) {
      case 1: argb = makeArgb(255, v(0), v(0), v(0)); break;
      case 2: argb = makeArgb(v(1), v(0), v(0), v(0)); break; // grey and alpha
      case 3: argb = makeArgb(255, v(0), v(1), v(2)); break;
      default: argb = makeArgb(v(3), v(0), v(1), v(2)); break;
      }
      image->setPixel(x, y, argb);
    }
  }
  return KUtils::ImgNoError;
}

} // namespace

KUtils::ErrorChain LoadSGIHeader(const char *fileName, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadSGIHeader", [&](FILE *file) {
    SGIHeader h;
    const int code = readCheckedHeader(file, h);
    if (!code) fillInfo(info, h);
    return code;
  });
}

KUtils::ErrorChain LoadSGIFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadSGIFile",
                                [&](FILE *file) { return loadImage(file, image, info); });
}

KUtils::ErrorChain SaveSGIFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags) {
  const int width = pb->getWidth();
  const int height = pb->getHeight();
  if (!KUtils::isBitmapSizeValid16(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", "SaveSGIFile_pb", [&](FILE *file) {
    const int z = alphaChannel >= 0 ? 4 : 3;
    const bool wide = KUtils::imageWriterSettings().sgiBitsPerChannel == 16;
    SGIHeader h;
    InitSGIHeader(h, width, height, fileName);
    if (wide) {
      h.bpc = 2;
      h.pixmax = 65535;
    }
    h.zsize = uint16_t(z);
    if (!WriteSGIHeader(file, h)) return KUtils::ImgCannotOpenFile;
    const int format = wide ? (z == 4 ? KUtils::kPixelRGBA16 : KUtils::kPixelRGB16)
                            : (z == 4 ? KUtils::kPixelRGBA8 : KUtils::kPixelRGB8);
    const size_t valueBytes = wide ? 2 : 1;
    std::vector<uint8_t> row(size_t(width) * z * valueBytes);
    std::vector<uint8_t> out(size_t(width) * valueBytes);
    const KUtils::PixelBufferRows rows(pb, flags);
    // Blue-first order: red is element 2 of a pixel, green 1, blue 0, alpha 3.
    static const int kElement[4] = {2, 1, 0, 3};
    for (int c = 0; c < z; ++c) {
      for (int y = height - 1; y >= 0; --y) {
        if (!rows.read(channel, alphaChannel, y, format, int(row.size()), row.data())) return KUtils::ImgWriteError;
        for (int x = 0; x < width; ++x) {
          const size_t at = size_t(x) * z + size_t(kElement[c]);
          if (wide) {
            uint16_t v = 0;
            std::memcpy(&v, row.data() + at * 2, 2);
            out[size_t(2 * x)] = uint8_t(v >> 8);
            out[size_t(2 * x + 1)] = uint8_t(v);
          } else {
            out[size_t(x)] = row[at];
          }
        }
        if (std::fwrite(out.data(), 1, out.size(), file) != out.size()) return KUtils::ImgWriteError;
      }
    }
    return KUtils::ImgNoError;
  });
}

KUtils::ErrorChain SaveSGIFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  const int width = info->width;
  const int height = info->height;
  if (!KUtils::isBitmapSizeValid16(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", "SaveSGIFile", [&](FILE *file) {
    SGIHeader h;
    InitSGIHeader(h, width, height, fileName);
    if (!WriteSGIHeader(file, h)) return KUtils::ImgCannotOpenFile;
    static const int kShift[4] = {16, 8, 0, 24};
    std::vector<uint8_t> out(static_cast<size_t>(width));
    for (int c = 0; c < 4; ++c) {
      for (int y = height - 1; y >= 0; --y) {
        const uint32_t *in = pixels + int64_t(y) * width;
        for (int x = 0; x < width; ++x) out[size_t(x)] = uint8_t(in[x] >> kShift[c]);
        if (std::fwrite(out.data(), 1, out.size(), file) != out.size()) return KUtils::ImgWriteError;
      }
    }
    return KUtils::ImgNoError;
  });
}
