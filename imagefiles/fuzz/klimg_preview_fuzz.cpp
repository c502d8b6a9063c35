// Arbitrary bytes as a render image through its preview: the stored preview
// (centred or cropped) and, for files without one, the drawing of the colour
// channel with and without keepAspect and a colour processor. The output
// carries guard bytes that must never change.

#include <cstdint>
#include <cstring>
#include <vector>

#include "imagefiles/ri_preview.h"
#include "utils/fuzz_input_file.h"

namespace {

struct Halve : PreviewColorProcessor {
  void process(float *rgb, float *, int count, int, int, int) override {
    for (int i = 0; i < 3 * count; ++i) rgb[i] *= 0.5f;
  }
  void begin(int) override {}
  void end(int) override {}
};

void preview(const char *name, int width, int height, bool keepAspect, PreviewColorProcessor *processor) {
  const size_t bytes = static_cast<size_t>(width) * height * 3;
  std::vector<uint8_t> rgb(bytes + 16, 0x5A);
  const uint8_t background[3] = {1, 2, 3};
  RIFileNoteInfo info;
  ReadRIFilePreview(name, width, height, rgb.data(), &info, keepAspect, background, processor);
  delete[] info.sceneName;
  for (size_t i = bytes; i < rgb.size(); ++i)
    if (rgb[i] != 0x5A) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 22)) return 0;
  const std::string name = fuzzinput::writeInput("input.klimg", data, size);
  if (name.empty()) return 0;
  Halve halve;
  preview(name.c_str(), 37, 23, true, nullptr);
  preview(name.c_str(), 8, 64, false, &halve);
  return 0;
}
