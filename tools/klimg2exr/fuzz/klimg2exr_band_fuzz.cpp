// Render images of any content through the converter's band reader, with a
// small buffer budget so that several bands are planned.

#include <cstdint>

#include "tools/klimg2exr/converter_settings.h"
#include "utils/fuzz_input_file.h"
#include "tools/klimg2exr/klimg_callback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("input.klimg", data, size);
  if (name.empty()) return 0;
  Klimg2Exr::resetSettings();
  Klimg2Exr::settings().bufferSizeMB = 1;
  Klimg2Exr::KLImgCallback cb;
  for (int pass = 0; pass < 64; ++pass) {
    cb.readPass(name.c_str());
    if (cb.state < 0 || cb.height <= 0 || cb.bandLines <= 0) break;
    cb.bandStart += cb.bandLines;
    if (cb.bandStart >= cb.height) break;
  }
  return 0;
}
