// TGA reading and writing.

#include "imagefiles/bitmap/tga/tga_file.h"

#include <cstring>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/img_error.h"

namespace {

using KUtils::ErrorChain;

int le16(const uint8_t *p) { return p[0] | p[1] << 8; }

// A colour table whose entries[0] answers to pixel index first, not to index 0; entries are
// already ARGB.
struct ColourMap {
  int first = 0;
  std::vector<uint32_t> entries;
};

// n bytes of one pixel as ARGB. Two bytes are grey and alpha in a grey image and
// 5-5-5 colour otherwise (opaque: the top bit is not alpha unless a TGA 2.0 footer says
// so, which OpenImageIO and ImageMagick read the same way); an index outside the map
// gives transparent black.
uint32_t TGAPixelToARGB(const uint8_t *p, int n, const ColourMap *map, bool grey = false) {
  if (map) {
    if (n < 1 || n > 4) return 0;
    uint32_t index = 0;
    // The index is little-endian, so the loop starts at the highest byte. Subtracting in 64 bits
    // keeps a four-byte index from wrapping: with first = 16, index 18 picks entries[2], while 15
    // gives -1 and so transparent black.
    for (int i = n - 1; i >= 0; --i) index = index << 8 | p[i];
    const int64_t k = int64_t(index) - map->first;
    if (k < 0 || k >= int64_t(map->entries.size())) return 0;
    return map->entries[size_t(k)];
  }
  switch (n) {
  case 1: return makeArgb(255, p[0], p[0], p[0]);
  case 2: {
    if (grey) return makeArgb(p[1], p[0], p[0], p[0]);
    const unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8;
    // Repeating the top three bits in the low ones stretches 0..31 over the full 0..255: 31
    // becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
    auto five = [](unsigned c) { return (c << 3) | (c >> 2); };
    return makeArgb(255, five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31));
  }
  case 3: return makeArgb(255, p[2], p[1], p[0]);
  case 4: return makeArgb(p[3], p[2], p[1], p[0]);
  default: return 0;
  }
}

// Follows the order of the file: header, skipped identification field, colour map, pixels. All
// size checks come before the allocation. A failure after that point returns with the image
// already resized and perhaps partly filled, so callers must go by the code.
int loadImage(FILE *file, ImgBuffer *image, IMGINFO *info) {
  uint8_t h[18];
  if (std::fread(h, 1, 18, file) != 18) return KUtils::ImgFormatError;
  if (h[0] && std::fseek(file, h[0], SEEK_CUR) != 0) return KUtils::ImgReadError;
  const bool rightToLeft = (h[17] & 0x10) != 0;
  const bool topFirst = (h[17] & 0x20) != 0;
  const int type = h[2];
  if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return KUtils::ImgFormatError;
  // The 16-bit fields are taken as signed, so a stored 40000 reaches isBitmapSizeValid as -25536.
  const int width = int16_t(le16(h + 12));
  const int height = int16_t(le16(h + 14));
  const int depth = h[16];
  const int entryBits = h[7];
  // Pixels and map entries are converted from at most four bytes; a depth
  // below one byte would read no data at all for any claimed size.
  if (depth < 8 || depth > 32 || (h[1] && entryBits > 32)) return KUtils::ImgFormatError;
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::ImgFormatError;
  const int bits = h[1] ? entryBits : depth;
  // 15-bit pixels and map entries take two bytes, as 16-bit ones do.
  const int n = (depth + 7) / 8;
  // Without a map the count is forced to 0, whatever the header's length field says, so no map
  // bytes are expected or read.
  const int mapCount = h[1] ? le16(h + 5) : 0;
  const int entryBytes = (entryBits + 7) / 8;
  const bool grey = type == 3 || type == 11;
  // The colour map and the pixels must fit in what is left of the file before
  // the image is allocated; run-length data takes at least a head byte and one
  // pixel per 128 pixels.
  const uint64_t pixels = uint64_t(width) * uint64_t(height);
  // For 300 run-length pixels of three bytes this asks for (300 + 127) / 128 = 3 packets of 4
  // bytes, 12 in all.
  const uint64_t pixelBytes = type < 9 ? pixels * uint64_t(n) : (pixels + 127) / 128 * uint64_t(1 + n);
  if (!KUtils::fileHoldsBytes(file, uint64_t(mapCount) * uint64_t(entryBytes) + pixelBytes))
    return KUtils::ImgReadError;
  image->setSize(width, height);
  if (!image->allocate()) return KUtils::ImgOutOfMemory;
  ColourMap map;
  // A map is read even when the pixels are true colour and will not use it, because its bytes
  // stand before theirs and the stream has to end up at the first pixel.
  if (h[1]) {
    map.first = le16(h + 3);
    const int count = mapCount;
    std::vector<uint8_t> raw(size_t(count) * entryBytes);
    if (!raw.empty() && std::fread(raw.data(), 1, raw.size(), file) != raw.size()) return KUtils::ImgReadError;
    map.entries.resize(size_t(count));
    for (int k = 0; k < count; ++k)
      map.entries[size_t(k)] = TGAPixelToARGB(raw.data() + k * entryBytes, entryBytes, nullptr);
  }
  // An indexed type without a map gets the empty one, so its pixels all become transparent black
  // instead of being taken for grey or colour.
  const ColourMap *pixelMap = (type == 1 || type == 9) ? &map : nullptr;
  // Four bytes are enough because the depth check above holds n to 1..4.
  uint8_t pixel[4] = {0, 0, 0, 0};
  // index counts pixels in file order; the two header flags decide where that lands. In a 4 by 3
  // image with neither flag set, index 1 goes to x = 1, y = 2, the bottom row; with rightToLeft it
  // goes to x = 2.
  auto place = [&](int64_t index, uint32_t argb) {
    const int row = int(index / width);
    const int pos = int(index % width);
    image->setPixel(rightToLeft ? width - 1 - pos : pos, topFirst ? row : height - 1 - row, argb);
  };
  const int64_t total = int64_t(width) * height;
  if (type < 9) {
    for (int64_t i = 0; i < total; ++i) {
      if (n > 0 && std::fread(pixel, 1, size_t(n), file) != size_t(n)) return KUtils::ImgReadError;
      place(i, TGAPixelToARGB(pixel, n, pixelMap, grey));
    }
  } else {
    int64_t i = 0;
    // i runs over the whole image, not one row, so a packet may cross row ends. The i < total
    // tests in both branches cut off a last packet that claims more pixels than are left.
    while (i < total) {
      const int head = std::fgetc(file);
      if (head == EOF) return KUtils::ImgReadError;
      if (head >= 128) {
        if (n > 0 && std::fread(pixel, 1, size_t(n), file) != size_t(n)) return KUtils::ImgReadError;
        const uint32_t argb = TGAPixelToARGB(pixel, n, pixelMap, grey);
        // A head of 128 repeats the pixel once and 255 repeats it 128 times.
        for (int k = 0; k < head - 127 && i < total; ++k) place(i++, argb);
      } else {
        // Here the head is the count less one, so 0 still brings one pixel.
        for (int k = 0; k <= head && i < total; ++k) {
          if (n > 0 && std::fread(pixel, 1, size_t(n), file) != size_t(n)) return KUtils::ImgReadError;
          place(i++, TGAPixelToARGB(pixel, n, pixelMap, grey));
        }
      }
    }
  }
  // Filled last, so a failed load leaves info as it was.
  if (info) {
    info->width = width;
    info->height = height;
    info->bitsPerPixel = bits;
    info->channels = bits / 8;
    info->bytesPerPixel = bits / 8;
  }
  return KUtils::ImgNoError;
}

// Builds a header without identification field or colour map: those bytes stay 0 from the memset.
// Sizes are stored low byte first, as le16 reads them.
void headerBytes(uint8_t h[18], int type, int width, int height, int depth) {
  std::memset(h, 0, 18);
  h[2] = uint8_t(type);
  h[12] = uint8_t(width);
  h[13] = uint8_t(width >> 8);
  h[14] = uint8_t(height);
  h[15] = uint8_t(height >> 8);
  h[16] = uint8_t(depth);
  // 0x20 is the top-first flag that loadImage tests, matching the row order of saveTga. The low
  // bits give the number of alpha bits, so depth 32 yields 0x28 and depth 24 yields 0x20.
  h[17] = uint8_t((depth == 32 ? 8 : 0) | 0x20);
}

// Both writers: the 18-byte header, then each row from the top that
// fillRow(y, row) -> bool makes, stored as it stands for type 2 and
// run-length coded for type 10.
template <class FillRow>
ErrorChain saveTga(const char *fileName, const char *context, int width, int height, int type, int depth,
                   FillRow fillRow) {
  // Checked before withBitmapFile is asked for "wb", so a refused size leaves an existing file
  // untouched.
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", context, [&](FILE *file) {
    const int bytes = depth / 8;
    uint8_t header[18];
    headerBytes(header, type, width, height, depth);
    int code = std::fwrite(header, 1, 18, file) == 18 ? KUtils::ImgNoError : KUtils::ImgWriteError;
    std::vector<uint8_t> row(size_t(width) * bytes);
    // The first failure sets code, which ends the loop and becomes the result.
    for (int y = 0; y < height && !code; ++y) {
      if (!fillRow(y, row.data())) {
        code = KUtils::ImgWriteError;
      } else if (type == 2) {
        if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) code = KUtils::ImgWriteError;
      } else if (type == 10) {
        if (WriteTGARLERow(file, row.data(), bytes, width).isError()) code = KUtils::ImgWriteError;
      }
    }
    return code;
  });
}

} // namespace

// Takes the numbers straight from the header without loadImage's checks of type, depth and size,
// so success means only that 18 bytes could be read.
KUtils::ErrorChain LoadTGAHeader(const char *fileName, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadTGAHeader", [&](FILE *file) {
    uint8_t h[18];
    if (std::fread(h, 1, 18, file) != 18) return KUtils::ImgFormatError;
    info->width = int16_t(le16(h + 12));
    info->height = int16_t(le16(h + 14));
    info->bitsPerPixel = h[16];
    info->channels = h[16] / 8;
    info->bytesPerPixel = h[16] / 8;
    return KUtils::ImgNoError;
  });
}

KUtils::ErrorChain LoadTGAFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadTGAFile",
                                [&](FILE *file) { return loadImage(file, image, info); });
}

// Codes one row by itself, so no packet crosses into the next row. Pixels are compared as whole
// groups of bytesPerPixel bytes. Runs of three or more become repeat packets; shorter ones are
// left to the raw stretch, where they need no head byte of their own.
KUtils::ErrorChain WriteTGARLERow(FILE *file, const uint8_t *row, int bytesPerPixel, int width) {
  const size_t n = size_t(bytesPerPixel);
  auto same = [&](int a, int b) { return std::memcmp(row + a * n, row + b * n, n) == 0; };
  bool ok = true;
  int i = 0;
  while (i < width && ok) {
    int run = 1;
    while (i + run < width && run < 128 && same(i, i + run)) ++run;
    if (run >= 3) {
      // The high bit marks a repeat and the rest holds the count less one: a run of 5 writes 0x84,
      // which loadImage turns back into 132 - 127 = 5.
      ok = std::fputc(0x80 | (run - 1), file) != EOF && std::fwrite(row + i * n, 1, n, file) == n;
      i += run;
      continue;
    }
    // The end has to lie beyond i, since otherwise neither loop would advance.
    const int end = KUtils::rawStretchEnd(i, width, same);
    while (i < end && ok) {
      // A raw packet holds at most 128 pixels, so a stretch of 200 is written as 128 (head 127)
      // and then 72 (head 71).
      const int piece = end - i < 128 ? end - i : 128;
      ok = std::fputc(piece - 1, file) != EOF && std::fwrite(row + i * n, 1, n * piece, file) == n * piece;
      i += piece;
    }
  }
  return KUtils::imgResultFromCode(ok ? KUtils::ImgNoError : KUtils::ImgWriteError);
}

// Each row is fetched from the pixel buffer only when saveTga asks for it. These formats deliver
// blue first, as SaveSGIFile_pb's element table shows, which is already TGA's order, so no bytes
// are swapped.
KUtils::ErrorChain SaveTGAFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags) {
  const int type = KUtils::imageWriterSettings().tgaImageType;
  const int depth = alphaChannel >= 0 ? 32 : 24;
  const KUtils::PixelBufferRows rows(pb, flags);
  const int format = alphaChannel >= 0 ? KUtils::kPixelRGBA8 : KUtils::kPixelRGB8;
  // Must equal the size of the row buffer in saveTga, which is also width times depth / 8.
  const int rowBytes = pb->getWidth() * (depth / 8);
  return saveTga(fileName, "SaveTGAFile_pb", pb->getWidth(), pb->getHeight(), type, depth,
                 [&](int y, uint8_t *row) { return rows.read(channel, alphaChannel, y, format, rowBytes, row); });
}

// Writes uncompressed 32-bit pixels whatever the image writer settings say. pixels must hold width
// times height values, top row first.
KUtils::ErrorChain SaveTGAFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  const int width = info->width;
  // ARGB values in little-endian memory are blue, green, red, alpha: TGA's order.
  return saveTga(fileName, "SaveTGAFile", width, info->height, 2, 32, [&](int y, uint8_t *row) {
    const uint32_t *in = pixels + int64_t(y) * width;
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < 4; ++b) row[size_t(4 * x + b)] = uint8_t(in[x] >> (8 * b));
    return true;
  });
}
