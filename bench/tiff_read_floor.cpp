// The floor of a whole TIFF load, for bench/image_decode_bench.sh: libtiff reading and
// decoding every strip or tile of the first picture into one reused buffer (what both our
// reader and OpenImageIO's call), and the same with each decoded row copied into a fresh
// picture of the file's own type (what any reader that returns the picture must add), the
// picture taken from the heap and taken as the tools' own images take theirs (PageBlock:
// huge pages where the kernel offers them, a fault per 2 MiB instead of per 4 KiB).
//
//   tiff_read_floor RUNS FILE    prints "decode_seconds heap_picture_seconds
//                                page_block_picture_seconds", each the fastest of RUNS reads
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/page_block.h"

namespace {

enum class Picture { None, Heap, PageBlock };

// One read of FILE; false when libtiff refuses it.
bool readOnce(const char *file, Picture kind, double &seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  TIFF *tif = TIFFOpen(file, "rm");
  if (!tif) return false;
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  const size_t pixel = size_t(samples) * bits / 8;
  const size_t rowBytes = size_t(width) * pixel;
  const bool copy = kind != Picture::None;
  std::unique_ptr<uint8_t[]> heap(kind == Picture::Heap ? new uint8_t[rowBytes * height] : nullptr);
  KUtils::PageBlock block;
  if (kind == Picture::PageBlock && !block.allocate(rowBytes * height)) {
    TIFFClose(tif);
    return false;
  }
  uint8_t *picture = kind == Picture::Heap ? heap.get() : block.as<uint8_t>();
  bool ok = true;
  if (TIFFIsTiled(tif)) {
    uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    std::vector<uint8_t> tile(size_t(TIFFTileSize(tif)));
    for (uint32_t y = 0; ok && y < height; y += tileHeight)
      for (uint32_t x = 0; ok && x < width; x += tileWidth) {
        ok = TIFFReadTile(tif, tile.data(), x, y, 0, 0) >= 0;
        for (uint32_t r = 0; copy && r < tileHeight && y + r < height; ++r)
          std::memcpy(&picture[(y + r) * rowBytes + x * pixel], &tile[r * tileWidth * pixel],
                      std::min(tileWidth, width - x) * pixel);
      }
  } else {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
    for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(tif); ++s) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size()));
      ok = got >= 0;
      if (copy && ok) {
        const size_t first = size_t(s) * rowsPerStrip * rowBytes;
        std::memcpy(&picture[first], strip.data(), std::min(size_t(got), rowBytes * height - first));
      }
    }
  }
  TIFFClose(tif);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tiff_read_floor RUNS FILE\n");
    return 2;
  }
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  const int runs = std::max(1, std::atoi(argv[1]));
  double best[3] = {1e30, 1e30, 1e30};
  const Picture kinds[3] = {Picture::None, Picture::Heap, Picture::PageBlock};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < runs; ++i) {
      double seconds = 0;
      if (!readOnce(argv[2], kinds[k], seconds)) {
        std::fprintf(stderr, "tiff_read_floor: libtiff cannot read %s\n", argv[2]);
        return 1;
      }
      best[k] = std::min(best[k], seconds);
    }
  std::printf("%.6f %.6f %.6f\n", best[0], best[1], best[2]);
  return 0;
}
