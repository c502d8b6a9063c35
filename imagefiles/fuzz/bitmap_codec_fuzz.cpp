// Arbitrary bytes through one of the bitmap library's own codecs: the file is
// named with the codec's extension (KELO_FUZZ_EXTENSION, one target per
// codec), so both the header reader and the image loader reach it whether or
// not the content is recognised.

#include <cstdint>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/fuzz/fuzz_image.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 22)) return 0;
  const std::string name = fuzzinput::writeInput(std::string("input") + KELO_FUZZ_EXTENSION, data, size);
  if (name.empty()) return 0;
  IMGINFO info;
  LoadImageHeader(name.c_str(), &info);
  FuzzImage image;
  LoadImageFileSimple(name.c_str(), &image, &info);
  return 0;
}
