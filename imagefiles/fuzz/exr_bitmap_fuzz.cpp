// Arbitrary bytes as an EXR file through the bitmap loaders: header, banded
// float loading (with a small band, so bands really turn over), packed ARGB
// and the first level of a tiled file.

#include <cstdint>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/fuzz/fuzz_image.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("input.exr", data, size);
  if (name.empty()) return 0;
  IMGINFO info;
  if (LoadEXRHeader(name.c_str(), &info).isError()) return 0;
  FuzzImage image;
  LoadEXRFileBanded(name.c_str(), &image, &info, 4096);
  FuzzImage level;
  LoadEXRLevel(name.c_str(), &level, nullptr, 0);
  if (info.width > 0 && info.height > 0 && int64_t(info.width) * info.height <= (int64_t(1) << 20)) {
    std::vector<uint32_t> argb(size_t(info.width) * size_t(info.height));
    LoadEXRFileARGB(name.c_str(), argb.data(), nullptr);
  }
  return 0;
}
