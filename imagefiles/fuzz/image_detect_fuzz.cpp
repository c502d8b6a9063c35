// Arbitrary bytes under every name the load table knows (and one it does not):
// content detection, then the header and image dispatch through the
// extension's loader and the content fallback.

#include <cstdint>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/fuzz/fuzz_image.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const char *const kSuffixes[] = {".png", ".jpg", ".exr", ".tif", ".psd", ".dat"};
  // The first byte picks the name, so the fuzzer can steer both paths.
  const std::string name = fuzzinput::writeInput(std::string("input") + kSuffixes[data[0] % 6], data + 1, size - 1);
  if (name.empty()) return 0;
  detectImageTypeInternal(nullptr, name.c_str());
  IMGINFO info;
  LoadImageHeader(name.c_str(), &info);
  FuzzImage image;
  LoadImageFileSimple(name.c_str(), &image, &info);
  char hash[64];
  getImageContentHash(name.c_str(), hash, sizeof hash);
  return 0;
}
