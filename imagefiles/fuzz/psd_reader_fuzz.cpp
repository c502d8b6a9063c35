// Arbitrary bytes as a Photoshop file through LoadImageFile: the merged image
// (no selection texts, and "Composite" with an alpha-channel name) and the
// group path (the seeds' group "G" with its own transparency and with an
// alpha channel).

#include <cstdint>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/fuzz/fuzz_image.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("input.psd", data, size);
  if (name.empty()) return 0;
  const char *selections[][2] = {
      {nullptr, nullptr}, {"Composite", "Transparency"}, {"G", "Default"}, {"G", "Transparency"}};
  for (const auto &s : selections) {
    FuzzImage image;
    IMGINFO info;
    LoadImageFile(name.c_str(), s[0], s[1], &image, &info);
  }
  return 0;
}
