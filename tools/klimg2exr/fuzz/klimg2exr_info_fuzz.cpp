// Arbitrary bytes through the converter's -info listing, which walks the tags
// on its own (and runs one pass of the band reader for the information pairs).

#include <cstdint>

#include "tools/klimg2exr/contents_listing.h"
#include "tools/klimg2exr/converter_settings.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 22)) return 0;
  const std::string name = fuzzinput::writeInput("input.klimg", data, size);
  if (name.empty()) return 0;
  Klimg2Exr::resetSettings();
  Klimg2Exr::settings().verbose = 0; // collected, not printed
  Klimg2Exr::MessageCollector messages;
  Klimg2Exr::listContents(name.c_str(), &messages);
  return 0;
}
