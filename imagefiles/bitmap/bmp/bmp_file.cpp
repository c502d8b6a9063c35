// BMP reading and writing. Files and memory arrays are read through one
// byte source so that both decode alike and neither reads past its end.

#include "imagefiles/bitmap/bmp/bmp_file.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "utils/img_error.h"

namespace {

using KUtils::ErrorChain;

// Bytes from a C file or from a memory array of known size.
class BMPSource {
public:
  explicit BMPSource(FILE *file) : file_(file) {}
  BMPSource(const uint8_t *data, int size) : data_(data), size_(size) {}

  bool read(void *buffer, size_t n) {
    if (file_) return std::fread(buffer, 1, n, file_) == n;
    if (!data_ || offset_ < 0 || offset_ > size_ || int64_t(n) > size_ - offset_) return false;
    std::memcpy(buffer, data_ + offset_, n);
    offset_ += int64_t(n);
    return true;
  }
  // Whether `bytes` follow `position`; a file whose size cannot be told is
  // given the benefit of the doubt.
  bool holds(int64_t position, uint64_t bytes) {
    if (position < 0) return false;
    if (file_) {
      const off_t here = ftello(file_);
      if (here < 0 || fseeko(file_, off_t(position), SEEK_SET) != 0) return false;
      const bool enough = KUtils::fileHoldsBytes(file_, bytes);
      return fseeko(file_, here, SEEK_SET) == 0 && enough;
    }
    return position <= size_ && bytes <= uint64_t(size_ - position);
  }
  bool seek(int64_t position) {
    if (file_) return fseeko(file_, off_t(position), SEEK_SET) == 0;
    offset_ = position;
    return position >= 0 && position <= size_;
  }

private:
  FILE *file_ = nullptr;
  const uint8_t *data_ = nullptr;
  int64_t size_ = 0;
  int64_t offset_ = 0;
};

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int le16(const uint8_t *p) { return p[0] | p[1] << 8; }

struct BmpHeader {
  uint32_t dataOffset = 0;
  uint32_t infoSize = 0; // the info header's own size: the palette follows it
  int32_t width = 0;
  int32_t height = 0; // absolute
  bool topDown = false;
  int planes = 0;
  int bits = 0;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  // The OS/2 core header: 16-bit sizes, three-byte palette entries, no compression field.
  bool core = false;
  // Red, green, blue and alpha of a 16- or 32-bit pixel (BI_RGB's layout or the file's bit fields).
  uint32_t masks[4] = {0, 0, 0, 0};
};

constexpr uint32_t kBiRgb = 0, kBiBitfields = 3, kBiAlphaBitfields = 6;
constexpr uint32_t kCoreHeaderBytes = 12;

// The 14-byte file header and the info header: the 12-byte OS/2 core header, or the first 40
// bytes of the Windows one (later info headers, V4 and V5, only add fields after these, among
// them the bit fields, which stand where the masks after a 40-byte header stand).
int readHeaders(BMPSource &src, BmpHeader &h) {
  uint8_t b[70] = {};
  if (!src.read(b, 14)) return KUtils::ImgReadError;
  if (b[0] != 'B' || b[1] != 'M') return KUtils::ImgFormatError;
  if (!src.read(b + 14, 4)) return KUtils::ImgReadError;
  h.dataOffset = le32(b + 10);
  h.infoSize = le32(b + 14);
  // The info header (and the bit fields after a 40-byte one) stand before the pixels: a header
  // said to reach into them, or past the file, is not one.
  if (14 + uint64_t(h.infoSize) > h.dataOffset) return KUtils::ImgFormatError;
  if (h.infoSize == kCoreHeaderBytes) {
    if (!src.read(b + 18, 8)) return KUtils::ImgReadError;
    h.core = true;
    h.width = le16(b + 18);
    h.height = le16(b + 20);
    h.planes = le16(b + 22);
    h.bits = le16(b + 24);
    return KUtils::ImgNoError;
  }
  if (h.infoSize < 40) return KUtils::ImgNotSupported;
  if (!src.read(b + 18, 36)) return KUtils::ImgReadError;
  h.width = int32_t(le32(b + 18));
  const int32_t height = int32_t(le32(b + 22));
  h.topDown = height < 0;
  // INT32_MIN has no absolute value; the size check refuses it as 0.
  h.height = height == INT32_MIN ? 0 : (height < 0 ? -height : height);
  h.planes = le16(b + 26);
  h.bits = le16(b + 28);
  h.compression = le32(b + 30);
  h.coloursUsed = le32(b + 46);
  if (h.compression == kBiRgb && h.bits == 16) {
    const uint32_t rgb555[4] = {0x7C00, 0x03E0, 0x001F, 0};
    std::memcpy(h.masks, rgb555, sizeof h.masks);
  } else if ((h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) && (h.bits == 16 || h.bits == 32)) {
    // Three masks, a fourth (alpha) in the headers that hold one and with BI_ALPHABITFIELDS.
    const int count = h.compression == kBiAlphaBitfields || h.infoSize >= 56 ? 4 : 3;
    if (54 + 4 * uint64_t(count) > h.dataOffset) return KUtils::ImgFormatError;
    if (!src.read(b + 54, size_t(4 * count))) return KUtils::ImgReadError;
    for (int k = 0; k < count; ++k) h.masks[k] = le32(b + 54 + 4 * k);
    // A mask wider than the pixel names bits the pixel does not have.
    if (h.bits == 16)
      for (int k = 0; k < count; ++k)
        if (h.masks[k] > 0xFFFFu) return KUtils::ImgFormatError;
  }
  return KUtils::ImgNoError;
}

// The pixel layouts read: 1, 4 and 8 bits through a palette, 16 bits in 5-5-5 or bit fields,
// 24 bits, and 32 bits plain or in bit fields.
bool layoutSupported(const BmpHeader &h) {
  if (h.core) return h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 24;
  if (h.compression == kBiRgb)
    return h.bits == 1 || h.bits == 4 || h.bits == 8 || h.bits == 16 || h.bits == 24 || h.bits == 32;
  return (h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) && (h.bits == 16 || h.bits == 32);
}

// One colour component of a pixel by its mask, scaled to eight bits as the other readers do.
uint8_t maskedComponent(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const uint32_t top = mask >> shift;
  const uint32_t value = (pixel & mask) >> shift;
  return uint8_t((uint64_t(value) * 255 + top / 2) / top);
}

int64_t rowBytesFor(int64_t width, int bits) { return ((width * bits + 7) / 8 + 3) / 4 * 4; }

void fillInfo(IMGINFO *info, const BmpHeader &h) {
  if (!info) return;
  *info = IMGINFO();
  info->width = h.width;
  info->height = h.height;
  info->bitsPerPixel = h.bits;
  // Bit fields without an alpha mask are a colour picture; with one, a colour and its alpha.
  info->channels = h.bits == 16 || (h.bits == 32 && h.compression != kBiRgb) ? (h.masks[3] ? 4 : 3) : h.bits / 8;
}

// Reads the palette of a 1/4/8-bit file into 256 zeroed entries, so an index
// beyond the stored entries gives transparent black. The palette follows the
// info header, whatever its size, and must end before the pixel data.
// An entry's fourth byte is its alpha; with opaqueUnlessAlphaUsed, a palette
// whose fourth bytes are all zero (reserved, as in nearly every file) is
// opaque rather than fully transparent.
int readPalette(BMPSource &src, const BmpHeader &h, uint32_t palette[256], bool opaqueUnlessAlphaUsed = false) {
  std::memset(palette, 0, 256 * sizeof(uint32_t));
  if (h.bits > 8) return KUtils::ImgNoError;
  uint32_t count = 1u << h.bits;
  const uint64_t start = 14 + uint64_t(h.infoSize);
  // A core header's entries are three bytes, as many as stand before the pixels.
  const uint32_t entryBytes = h.core ? 3 : 4;
  if (h.core) {
    if (h.dataOffset < start) return KUtils::ImgFormatError;
    count = uint32_t(std::min<uint64_t>(count, (h.dataOffset - start) / 3));
  } else if (h.coloursUsed != 0) {
    if (h.coloursUsed > count) return KUtils::ImgFormatError;
    count = h.coloursUsed;
  }
  if (start + count * entryBytes > h.dataOffset) return KUtils::ImgFormatError;
  uint8_t entries[256 * 4];
  if (!src.seek(int64_t(start)) || !src.read(entries, count * entryBytes)) return KUtils::ImgReadError;
  bool alphaUsed = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *e = entries + entryBytes * i;
    const uint8_t alpha = h.core ? 0 : e[3];
    palette[i] = makeArgb(alpha, e[2], e[1], e[0]);
    alphaUsed = alphaUsed || alpha != 0;
  }
  if ((opaqueUnlessAlphaUsed || h.core) && !alphaUsed)
    for (uint32_t i = 0; i < count; ++i) palette[i] |= 0xFF000000u;
  return KUtils::ImgNoError;
}

// Whether the file holds every stored row after the data offset: checked
// before anything is allocated for the size the header claims.
bool holdsPixelData(BMPSource &src, const BmpHeader &h) {
  return src.holds(h.dataOffset, uint64_t(rowBytesFor(h.width, h.bits)) * uint64_t(h.height));
}

// Whether a 32-bit file uses its fourth bytes. In the plain layout they are reserved and most
// writers leave them zero: a picture whose fourth bytes are all zero is opaque, as other programs
// show it, while any non-zero one makes them the picture's alpha. Reads every stored row from the
// data offset; the caller seeks back.
int fourthBytesUsed(BMPSource &src, const BmpHeader &h, std::vector<uint8_t> &row, bool *used) {
  *used = false;
  if (!src.seek(h.dataOffset)) return KUtils::ImgReadError;
  for (int32_t stored = 0; stored < h.height && !*used; ++stored) {
    if (!src.read(row.data(), row.size())) return KUtils::ImgReadError;
    for (int32_t x = 0; x < h.width && !*used; ++x) *used = row[4 * size_t(x) + 3] != 0;
  }
  return KUtils::ImgNoError;
}

int readInfo(BMPSource &src, IMGINFO *info) {
  BmpHeader h;
  int code = readHeaders(src, h);
  if (code) return code;
  if (!layoutSupported(h)) return KUtils::ImgNotSupported;
  if (!KUtils::isBitmapSizeValid(h.width, h.height)) return KUtils::ImgFormatError;
  fillInfo(info, h);
  return KUtils::ImgNoError;
}

int readImage(BMPSource &src, ImgBuffer *image, IMGINFO *info) {
  BmpHeader h;
  int code = readHeaders(src, h);
  if (code) return code;
  if (!layoutSupported(h)) return KUtils::ImgNotSupported;
  if (!KUtils::isBitmapSizeValid(h.width, h.height)) return KUtils::ImgFormatError;
  uint32_t palette[256];
  code = readPalette(src, h, palette, true);
  if (code) return code;
  if (!holdsPixelData(src, h)) return KUtils::ImgReadError;
  std::vector<uint8_t> row(size_t(rowBytesFor(h.width, h.bits)));
  bool alphaUsed = false;
  const bool masked = h.bits == 16 || (h.bits == 32 && h.compression != kBiRgb);
  if (h.bits == 32 && !masked) {
    code = fourthBytesUsed(src, h, row, &alphaUsed);
    if (code) return code;
  }
  fillInfo(info, h);
  if (info && h.bits == 32 && !masked && !alphaUsed) info->channels = 3;
  image->setSize(h.width, h.height);
  if (!image->allocate()) return KUtils::ImgOutOfMemory;
  if (!src.seek(h.dataOffset)) return KUtils::ImgReadError;
  for (int32_t stored = 0; stored < h.height; ++stored) {
    const int y = h.topDown ? stored : h.height - 1 - stored;
    if (!src.read(row.data(), row.size())) return KUtils::ImgReadError;
    for (int32_t x = 0; x < h.width; ++x) {
      uint32_t argb;
      if (masked) {
        const uint8_t *p = row.data() + size_t(x) * size_t(h.bits / 8);
        const uint32_t v = h.bits == 16 ? uint32_t(le16(p)) : le32(p);
        argb = makeArgb(h.masks[3] ? maskedComponent(v, h.masks[3]) : 255, maskedComponent(v, h.masks[0]),
                        maskedComponent(v, h.masks[1]), maskedComponent(v, h.masks[2]));
        image->setPixel(x, y, argb);
        continue;
      }
      switch (h.bits) {
      case 1: argb = palette[(row[x / 8] >> (7 - x % 8)) & 1]; break;
      case 4: argb = palette[(x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 15]; break;
      case 8: argb = palette[row[x]]; break;
      case 24: argb = makeArgb(255, row[3 * x + 2], row[3 * x + 1], row[3 * x]); break;
      default: argb = makeArgb(alphaUsed ? row[4 * x + 3] : 255, row[4 * x + 2], row[4 * x + 1], row[4 * x]); break;
      }
      image->setPixel(x, y, argb);
    }
  }
  return KUtils::ImgNoError;
}

// The 54 bytes both writers start with: a 24-bit bottom-up picture.
std::vector<uint8_t> headerBytes(int32_t width, int32_t height) {
  std::vector<uint8_t> b(54, 0);
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[size_t(at + i)] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, uint32_t(54 + rowBytesFor(width, 24) * height));
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(width));
  put32(22, uint32_t(height));
  b[26] = 1;
  b[28] = 24;
  return b;
}

// Both writers: a 24-bit bottom-up file whose stored rows, blue first and
// padded to four bytes, fillRow(y, row) -> bool makes from the bottom up.
template <class FillRow>
ErrorChain saveBmp(const char *fileName, const char *context, int width, int height, FillRow fillRow) {
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", context, [&](FILE *file) {
    const std::vector<uint8_t> header = headerBytes(width, height);
    std::vector<uint8_t> row(size_t(rowBytesFor(width, 24)), 0);
    int code = std::fwrite(header.data(), 1, header.size(), file) == header.size() ? KUtils::ImgNoError
                                                                                   : KUtils::ImgWriteError;
    for (int y = height - 1; y >= 0 && !code; --y)
      if (!fillRow(y, row.data()) || std::fwrite(row.data(), 1, row.size(), file) != row.size())
        code = KUtils::ImgWriteError;
    return code;
  });
}

} // namespace

KUtils::ErrorChain LoadBMPHeader(const char *fileName, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadBMPHeader", [&](FILE *file) {
    BMPSource src(file);
    return readInfo(src, info);
  });
}

KUtils::ErrorChain LoadBMPFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadBMPFile", [&](FILE *file) {
    BMPSource src(file);
    return readImage(src, image, info);
  });
}

KUtils::ErrorChain LoadBMPFile(const char *fileName, uint32_t *pixels, int64_t capacity, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadBMPFile", [&](FILE *file) {
    BMPSource src(file);
    BmpHeader h;
    int code = readHeaders(src, h);
    uint32_t palette[256];
    // 1- and 4-bit pixels are not whole bytes, which this form reads by.
    if (!code && ((h.bits != 8 && h.bits != 24 && h.bits != 32) || h.planes != 1 || h.compression != kBiRgb))
      code = KUtils::ImgNotSupported;
    if (!code && !KUtils::isBitmapSizeValid(h.width, h.height)) code = KUtils::ImgFormatError;
    if (!code && int64_t(h.width) * h.height > capacity) code = KUtils::ImgOutOfMemory;
    if (!code) code = readPalette(src, h, palette);
    if (!code && !holdsPixelData(src, h)) code = KUtils::ImgReadError;
    if (!code && !src.seek(h.dataOffset)) code = KUtils::ImgReadError;
    if (!code) {
      const int bytes = h.bits / 8;
      std::vector<uint8_t> row(size_t(rowBytesFor(h.width, h.bits)));
      for (int32_t stored = 0; stored < h.height && !code; ++stored) {
        const int64_t y = h.topDown ? stored : h.height - 1 - stored;
        if (!src.read(row.data(), row.size())) {
          code = KUtils::ImgReadError;
          break;
        }
        uint32_t *out = pixels + y * h.width;
        for (int32_t x = 0; x < h.width; ++x) {
          const uint8_t *p = row.data() + size_t(x) * bytes;
          // A palette entry's fourth byte less one: 255 for the usual zero.
          out[x] = bytes == 1 ? palette[p[0]] - (1u << 24) : makeArgb(255, p[2], p[1], p[0]);
        }
      }
    }
    if (!code) fillInfo(info, h);
    return code;
  });
}

KUtils::ErrorChain LoadBMPArray(const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapArray(data, size, "LoadBMPArray", "BMP", [&] {
    BMPSource src(data, size);
    return readImage(src, image, info);
  });
}

KUtils::ErrorChain SaveBMPFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int, int flags) {
  const int width = pb->getWidth();
  const KUtils::PixelBufferRows rows(pb, flags);
  // Format 200 in blue-first order is BMP's own byte order.
  return saveBmp(fileName, "SaveBMPFile_pb", width, pb->getHeight(),
                 [&](int y, uint8_t *row) { return rows.read(channel, -1, y, KUtils::kPixelRGB8, width * 3, row); });
}

KUtils::ErrorChain SaveBMPFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  const int width = info->width;
  return saveBmp(fileName, "SaveBMPFile", width, info->height, [&](int y, uint8_t *row) {
    const uint32_t *in = pixels + int64_t(y) * width;
    for (int x = 0; x < width; ++x) {
      row[size_t(3 * x)] = uint8_t(in[x]);
      row[size_t(3 * x + 1)] = uint8_t(in[x] >> 8);
      row[size_t(3 * x + 2)] = uint8_t(in[x] >> 16);
    }
    return true;
  });
}
