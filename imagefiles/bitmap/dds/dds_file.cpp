// DDS reading: a header, then one decoder per pixel layout, all reading
// through one 64 KiB block reader.

#include "imagefiles/bitmap/dds/dds_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "utils/color.h"
#include "utils/img_error.h"

namespace {

// The reader's own codes and the library codes they become.
enum DdsCode {
  kDdsOk = 0,
  kDdsReadError = 1,
  kDdsBadFile = 2,
  kDdsUnsupported = 3,
  kDdsInternal = 4,
  kDdsOutOfMemory = 5
};

// kDdsInternal has no case of its own: it reaches the default, together with any value that is not
// listed.
int libraryCode(int code) {
  switch (code) {
  case kDdsOk: return KUtils::ImgNoError;
  case kDdsReadError: return KUtils::ImgReadError;
  case kDdsBadFile: return KUtils::ImgFormatError;
  case kDdsUnsupported: return KUtils::ImgNotSupported;
  case kDdsOutOfMemory: return KUtils::ImgOutOfMemory;
  default: return KUtils::ImgInternalError;
  }
}

constexpr uint32_t kAlphaPixels = 0x1;
constexpr uint32_t kAlpha = 0x2;
constexpr uint32_t kFourCC = 0x4;
constexpr uint32_t kRGB = 0x40;
constexpr uint32_t kLuminance = 0x20000;

// The first character goes into the low byte, so the result equals le32 of the same four bytes in
// a file: "DXT1" gives 0x31545844. The uint8_t casts keep a character above 127 from spreading its
// sign into the other bytes.
constexpr uint32_t fourCC(const char *s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p.
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Filled by readDDS from the fixed 128-byte head. fourCC counts only while formatFlags has kFourCC
// set.
struct DdsHeader {
  uint32_t width = 0, height = 0;
  uint32_t formatFlags = 0;
  uint32_t fourCC = 0;
  uint32_t bitCount = 0;
  uint32_t masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
};

// Buffered reads of the pixel data.
class DdsBlockReader {
public:
  // The stream must already stand at the first pixel byte. The reader fetches up to 64 KiB ahead,
  // so once it is in use the stream's own position no longer tells what was taken.
  explicit DdsBlockReader(FILE *stream) : stream_(stream), buffer_(kSize) {}

  // 0, or the code of a short read. A request may be longer than the buffer
  // (a row of a wide image), so it is met over as many refills as it takes.
  int take(uint8_t *out, uint32_t n) {
    // Hands out what is buffered, then refills. With 10 bytes left and 16 asked for, 10 are
    // copied, the buffer is refilled and the last 6 come from the copy after the loop.
    while (n > available_) {
      std::memcpy(out, buffer_.data() + position_, available_);
      out += available_;
      n -= available_;
      const size_t got = std::fread(buffer_.data(), 1, kSize, stream_);
      position_ = 0;
      available_ = uint32_t(got);
      // A partial refill is no failure; only a refill of nothing ends the read. By then out may
      // already hold the first part of the request.
      if (got == 0) {
        position_ = kSize;
        return std::ferror(stream_) ? kDdsReadError : kDdsBadFile;
      }
    }
    std::memcpy(out, buffer_.data() + position_, n);
    position_ += n;
    available_ -= n;
    return kDdsOk;
  }

  // Whether the file still holds `bytes` past what was taken.
  bool holds(uint64_t bytes) const {
    // The first test also keeps the subtraction from wrapping below zero. Buffered bytes have left
    // the stream already, so only the rest must still be in the file.
    return bytes <= available_ || KUtils::fileHoldsBytes(stream_, bytes - available_);
  }

private:
  static constexpr uint32_t kSize = 65536;
  FILE *stream_;
  std::vector<uint8_t> buffer_;
  // The unread bytes are the available_ bytes from position_ on. Starting with none makes the
  // first take that asks for data refill the buffer.
  uint32_t position_ = kSize;
  uint32_t available_ = 0;
};

// The fields are masked but not shifted down; each factor holds the shift as well as the division
// by the field's maximum. Full red is 0xF800 = 63488, and 63488 * 1.5751008e-5 is 1.
KUtils::AColor unpack565(uint16_t c) {
  return KUtils::AColor(float(c & 0xF800) * 1.5751008e-5f, float(c & 0x07E0) * 0.0004960318f,
                        float(c & 0x001F) * 0.032258064f, 1.0f);
}

// scale must be 1 / (wa + wb) for the weights to add up to one. The result is opaque whatever the
// alpha of a and b.
KUtils::AColor mix(const KUtils::AColor &a, float wa, const KUtils::AColor &b, float wb, float scale) {
  return KUtils::AColor((wa * a.r + wb * b.r) * scale, (wa * a.g + wb * b.g) * scale, (wa * a.b + wb * b.b) * scale,
                        1.0f);
}

void setPixel(ImgBuffer *image, int x, int y, const KUtils::AColor &c) {
  const float rgba[4] = {c.r, c.g, c.b, c.a};
  image->setPixelFloat(x, y, rgba);
}

// Allocates the image once the file is known to hold the `bytes` of pixel
// data its header promises; 0, or the code to stop with (a picture the caller
// cannot hold is out of memory, as with every other reader).
int allocate(ImgBuffer *image, const DdsHeader &h, const DdsBlockReader &reader, uint64_t bytes) {
  // Tested before setSize, so a file that is too short leaves the image as it was.
  if (!reader.holds(bytes)) return kDdsBadFile;
  image->setSize(int(h.width), int(h.height));
  return image->allocate() != 0 ? kDdsOk : kDdsOutOfMemory;
}

// The four colours of a block; fourColours forces the c0 > c1 palette.
void colourPalette(const uint8_t *block, bool fourColours, KUtils::AColor palette[4]) {
  const uint16_t c0 = le16(block);
  const uint16_t c1 = le16(block + 2);
  palette[0] = unpack565(c0);
  palette[1] = unpack565(c1);
  // The endpoints are compared as raw 16-bit numbers, and their order selects the palette. Equal
  // endpoints take the second branch, where index 3 is transparent black.
  if (fourColours || c0 > c1) {
    palette[2] = mix(palette[0], 2, palette[1], 1, 0.33333334f);
    palette[3] = mix(palette[0], 1, palette[1], 2, 0.33333334f);
  } else {
    palette[2] = mix(palette[0], 1, palette[1], 1, 0.5f);
    palette[3] = KUtils::AColor(0, 0, 0, 0);
  }
}

enum class AlphaKind { None, Explicit, Interpolated };

// Decodes 4 x 4 blocks from left to right and top to bottom. Each block is unpacked into a colour
// palette, and an alpha table if interpolated, and then every pixel picks its entries by index.
// premultiplied says that the stored colours were multiplied by alpha and must be divided back.
int decodeBlocks(const DdsHeader &h, ImgBuffer *image, DdsBlockReader &reader, AlphaKind alpha, bool premultiplied) {
  const uint32_t blockBytes = alpha == AlphaKind::None ? 8 : 16;
  // Partial blocks at the right and bottom edges are stored whole, so both counts round up: 5 x 5
  // pixels take 2 x 2 blocks, 32 bytes without alpha. Widening to 64 bits first keeps the sums and
  // the product from wrapping.
  const uint64_t blocks = (uint64_t(h.width) + 3) / 4 * ((uint64_t(h.height) + 3) / 4);
  if (const int code = allocate(image, h, reader, blocks * blockBytes)) return code;
  const int width = int(h.width);
  const int height = int(h.height);
  uint8_t block[16];
  for (int by = 0; by < height; by += 4) {
    for (int bx = 0; bx < width; bx += 4) {
      const int code = reader.take(block, blockBytes);
      if (code) return code;
      // With alpha, the first 8 bytes of a block are its alpha half and the colour half follows.
      const uint8_t *colour = alpha == AlphaKind::None ? block : block + 8;
      KUtils::AColor palette[4];
      colourPalette(colour, alpha != AlphaKind::None, palette);
      const uint32_t indices = le32(colour + 4);
      float alphas[8] = {0, 0, 0, 0, 0, 0, 0, 1};
      uint64_t alphaBits = 0;
      if (alpha == AlphaKind::Interpolated) {
        const float a0 = block[0] * 0.003921569f;
        const float a1 = block[1] * 0.003921569f;
        alphas[0] = a0;
        alphas[1] = a1;
        // The order of the endpoints selects the table: six steps between them, or four steps plus
        // exact 0 and 1. In the first case alphas[2] is (6 * a0 + a1) / 7.
        if (block[1] < block[0]) {
          for (int k = 1; k <= 6; ++k) alphas[k + 1] = (float(7 - k) * a0 + float(k) * a1) * 0.14285715f;
        } else {
          for (int k = 1; k <= 4; ++k) alphas[k + 1] = (float(5 - k) * a0 + float(k) * a1) * 0.2f;
          alphas[6] = 0.0f;
          alphas[7] = 1.0f;
        }
        // Six bytes make 48 bits, a 3-bit index for each of the 16 pixels, with pixel 0 in the
        // lowest bits.
        for (int k = 0; k < 6; ++k) alphaBits |= uint64_t(block[2 + k]) << (8 * k);
      }
      for (int i = 0; i < 16; ++i) {
        const int x = bx + i % 4;
        const int y = by + i / 4;
        // Pixels of an edge block beyond the image are dropped, though the block's bytes have been
        // taken in full.
        if (x >= width || y >= height) continue;
        // Two bits per pixel, pixel 0 lowest: pixel 5, the second of the second row, uses bits 10
        // and 11.
        KUtils::AColor c = palette[(indices >> (2 * i)) & 3];
        if (alpha == AlphaKind::Explicit) {
          // Explicit alpha is one 16-bit word per row of the block, four bits per pixel with the
          // leftmost lowest; 15 becomes 1.
          const uint16_t row = le16(block + 2 * (i / 4));
          c.a = float((row >> (4 * (i % 4))) & 0xF) * 0.06666667f;
        } else if (alpha == AlphaKind::Interpolated) {
          c.a = alphas[(alphaBits >> (3 * i)) & 7];
        }
        // Where alpha is practically zero the colour stays as stored, since the division would
        // blow up.
        if (premultiplied && c.a > 1e-6f) {
          c.r /= c.a;
          c.g /= c.a;
          c.b /= c.a;
        }
        setPixel(image, x, y, c);
      }
    }
  }
  return kDdsOk;
}

// Decodes pixels of 1 to 4 bytes whose components are picked out by the header's masks. Rows are
// read one after another with no padding between them.
int decodeMasked(const DdsHeader &h, ImgBuffer *image, DdsBlockReader &reader, uint32_t bytes) {
  if (const int code = allocate(image, h, reader, uint64_t(h.width) * h.height * bytes)) return code;
  // A mask of 0 gives a component of 0 (its reciprocal would be infinite).
  float scale[4];
  // Dividing by the mask itself makes a shift unnecessary: under mask 0x00FF0000 a stored 128 is
  // 0x00800000, and the quotient is 128 / 255, about 0.502.
  for (int c = 0; c < 4; ++c) scale[c] = h.masks[c] ? 1.0f / float(h.masks[c]) : 0.0f;
  const bool colour = h.formatFlags & (kRGB | kLuminance);
  const bool luminance = h.formatFlags & kLuminance;
  const bool alpha = h.formatFlags & (kAlphaPixels | kAlpha);
  std::vector<uint8_t> row(size_t(h.width) * bytes);
  for (uint32_t y = 0; y < h.height; ++y) {
    const int code = reader.take(row.data(), uint32_t(row.size()));
    if (code) return code;
    for (uint32_t x = 0; x < h.width; ++x) {
      uint32_t p = 0;
      for (uint32_t b = 0; b < bytes; ++b) p |= uint32_t(row[x * bytes + b]) << (8 * b);
      auto component = [&](int c) { return float(p & h.masks[c]) * scale[c]; };
      // Defaults for what the format lacks: an alpha-only file gives black with its alpha, and a
      // file without alpha is opaque. Luminance is read through the red mask and copied to green
      // and blue.
      KUtils::AColor c(0, 0, 0, 1);
      if (colour) {
        c.r = component(0);
        c.g = luminance ? c.r : component(1);
        c.b = luminance ? c.r : component(2);
      }
      if (alpha) c.a = component(3);
      setPixel(image, int(x), int(y), c);
    }
  }
  return kDdsOk;
}

// Widens the bit fields in place: the exponent is rebiased by 127 - 15 = 112 and the mantissa
// moves up 13 bits. 0x3C00 has exponent 15, which becomes 127, and so gives 1.0. Infinities and
// NaNs keep their kind.
float halfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1F;
  const uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    bits = sign; // zeros, and subnormals flushed
  } else if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

enum class WideKind { UInt16, Half, Float };

// Reads four components per pixel in the order red, green, blue, alpha, of 2 bytes each or of 4
// for Float. Half and Float values are passed on unclamped; UInt16 is scaled so that 65535 becomes
// 1.
int decodeWide(const DdsHeader &h, ImgBuffer *image, DdsBlockReader &reader, WideKind kind) {
  const uint32_t pixelBytes = kind == WideKind::Float ? 16 : 8;
  if (const int code = allocate(image, h, reader, uint64_t(h.width) * h.height * pixelBytes)) return code;
  std::vector<uint8_t> row(size_t(h.width) * pixelBytes);
  for (uint32_t y = 0; y < h.height; ++y) {
    const int code = reader.take(row.data(), uint32_t(row.size()));
    if (code) return code;
    for (uint32_t x = 0; x < h.width; ++x) {
      const uint8_t *p = row.data() + size_t(x) * pixelBytes;
      float rgba[4];
      for (int c = 0; c < 4; ++c) {
        if (kind == WideKind::Float) {
          std::memcpy(&rgba[c], p + 4 * c, 4);
        } else if (kind == WideKind::Half) {
          rgba[c] = halfToFloat(le16(p + 2 * c));
        } else {
          rgba[c] = float(le16(p + 2 * c)) * (1.0f / 65535.0f);
        }
      }
      image->setPixelFloat(int(x), int(y), rgba);
    }
  }
  return kDdsOk;
}

int shortReadCode(FILE *stream) { return std::ferror(stream) ? kDdsReadError : kDdsBadFile; }

// Reads and checks the header, fills info, and only then looks for a decoder. With a null image it
// stops before that choice, so a header can be reported even when its pixel layout is not
// supported.
int readDDS(FILE *stream, ImgBuffer *image, IMGINFO *info) {
  if (!stream) return kDdsInternal;
  uint8_t head[128];
  if (std::fread(head, 1, 128, stream) != 128) return shortReadCode(stream);
  const uint32_t magic = le32(head);
  const uint32_t size = le32(head + 4);
  // The size field may hold 124 or a repeat of the magic number. The pixel format block at offset
  // 76 must state its own size, 32.
  if (magic != fourCC("DDS ") || (size != 124 && size != magic) || le32(head + 76) != 32) return kDdsBadFile;
  DdsHeader h;
  h.height = le32(head + 12);
  h.width = le32(head + 16);
  h.formatFlags = le32(head + 80);
  h.fourCC = le32(head + 84);
  h.bitCount = le32(head + 88);
  for (int c = 0; c < 4; ++c) h.masks[c] = le32(head + 92 + 4 * c);
  if ((h.formatFlags & kFourCC) && h.fourCC == fourCC("DX10")) {
    uint8_t extension[20];
    if (std::fread(extension, 1, 20, stream) != 20) return shortReadCode(stream);
  }
  if (!KUtils::isBitmapSizeValid(h.width, h.height)) return kDdsBadFile;
  int channels = (h.formatFlags & (kAlphaPixels | kAlpha)) ? 1 : 0;
  if (h.formatFlags & kRGB) channels += 3;
  if (h.formatFlags & kLuminance) channels += 1;
  // A file described by its fourCC alone sets none of these flags and counts as one channel. The
  // lower limit also keeps the division for info from dividing by zero.
  channels = channels < 1 ? 1 : channels > 4 ? 4 : channels;
  if (info) {
    info->width = int(h.width);
    info->height = int(h.height);
    info->bitsPerPixel = int(h.bitCount);
    info->channels = channels;
    info->bytesPerPixel = int(h.bitCount / uint32_t(channels));
  }
  if (!image) return kDdsOk;
  DdsBlockReader reader(stream);
  // The block formats are tried before the masks, so a DXT file that also sets an alpha flag is
  // still decoded as blocks. Other codes fall through to the tests below.
  if (h.formatFlags & kFourCC) {
    if (h.fourCC == fourCC("DXT1")) return decodeBlocks(h, image, reader, AlphaKind::None, false);
    if (h.fourCC == fourCC("DXT2")) return decodeBlocks(h, image, reader, AlphaKind::Explicit, true);
    if (h.fourCC == fourCC("DXT3")) return decodeBlocks(h, image, reader, AlphaKind::Explicit, false);
    if (h.fourCC == fourCC("DXT4")) return decodeBlocks(h, image, reader, AlphaKind::Interpolated, true);
    if (h.fourCC == fourCC("DXT5")) return decodeBlocks(h, image, reader, AlphaKind::Interpolated, false);
  }
  if (h.formatFlags & (kAlphaPixels | kAlpha | kRGB | kLuminance)) {
    // For this layout of 2 alpha bits above three 10-bit fields, the red and blue masks trade
    // places: the low ten bits are read as red when the header gives them to blue.
    if (h.bitCount == 32 && h.masks[3] == 0xC0000000u && h.masks[1] == 0x000FFC00u) std::swap(h.masks[0], h.masks[2]);
    switch (h.bitCount) {
    case 32: return decodeMasked(h, image, reader, 4);
    case 24: return decodeMasked(h, image, reader, 3);
    case 16: return decodeMasked(h, image, reader, 2);
    case 8: return decodeMasked(h, image, reader, 1);
    default: return kDdsUnsupported;
    }
  }
  // Here the fourCC field holds a plain number instead of four characters. It is reached only when
  // no alpha, RGB or luminance flag is set.
  if (h.formatFlags & kFourCC) {
    if (h.fourCC == 36) return decodeWide(h, image, reader, WideKind::UInt16);
    if (h.fourCC == 113) return decodeWide(h, image, reader, WideKind::Half);
    if (h.fourCC == 116) return decodeWide(h, image, reader, WideKind::Float);
  }
  return kDdsUnsupported;
}

} // namespace

KUtils::ErrorChain LoadDDSHeader(const char *fileName, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadDDSHeader",
                                [&](FILE *file) { return libraryCode(readDDS(file, nullptr, info)); });
}

KUtils::ErrorChain LoadDDSFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadDDSFile",
                                [&](FILE *file) { return libraryCode(readDDS(file, image, info)); });
}
