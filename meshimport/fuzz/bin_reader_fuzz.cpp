// libFuzzer target: the particle .bin reader on arbitrary bytes through the reader base's
// init (smoothing, a preview chosen by the input, flips), then every voxel pulled and
// released. Nothing may crash, overrun or allocate without bound.

#include <cstdint>

#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"
#include "meshimport/rf_bin_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();
  // The length picks the options, so that every path gets inputs.
  const int options = int(size % 256);
  KUtils::RFBinInterface reader(nullptr);
  const KUtils::ErrorChain err =
      reader.init(name, 1.0f, 1, (options & 1) ? 30.0f : 0.0f, options & 6, 1, 24.0f, 50, (options >> 3) & 3, 0,
                  (options & 32) ? -0.25f : 0.0f, 0, 1.0f, 100, (options >> 6) & 3);
  if (err.isError()) return 0;
  fuzzinput::pullEveryVoxel(reader);
  return 0;
}
