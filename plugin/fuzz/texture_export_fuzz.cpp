// Packs and tints pixel rows of fuzzer-chosen sizes, bit depths, strides and bytes, as
// export_texture does with a host's image: the rows are checked as the export checks them,
// then tinted towards a fuzzer-chosen colour in either mode and packed. Reads and writes must
// stay inside the exactly sized data, alpha must survive the tint, and the packing must give
// one word per pixel.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "plugin/colour_curves.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  const size_t width = data[0] % 40, height = data[1] % 40;
  // Mostly the two depths the export takes; sometimes any other, which it refuses.
  const size_t bitsPerPixel = data[2] >= 128 ? data[2] % 64 : ((data[2] & 1) ? 32 : 24);
  const int32_t red = data[3], green = data[4], blue = data[5];
  const bool replaceHue = (data[6] & 1) != 0;
  const bool tint = (data[6] & 2) != 0;
  data += 8;
  size -= 8;

  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size > 0 ? size : 1]);
  std::memcpy(bytes.get(), data, size);
  KeloPlugin::PixelRows rows;
  if (!KeloPlugin::makePixelRows(bytes.get(), size, width, height, bitsPerPixel, rows)) return 0;
  if (tint) {
    KeloPlugin::tintPixels(rows, red, green, blue, replaceHue);
    if (bitsPerPixel == 32)
      for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
          if (bytes[y * rows.stride + x * 4 + 3] != data[y * rows.stride + x * 4 + 3]) abort();
  }
  const std::vector<int32_t> words = KeloPlugin::packPixels(rows);
  if (words.size() != width * height) abort();
  return 0;
}
