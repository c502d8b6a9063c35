// libFuzzer target: the classic binary geometry reader on arbitrary bytes through the reader
// base's init, with colour-set packing and the other options chosen by the input's length,
// then every voxel pulled and released. Nothing may crash, hang, overrun or allocate without bound.

#include <cstdint>

#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"
#include "meshimport/geo/bgeo_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();
  KUtils::BGeoInterface reader(nullptr, (size >> 8) & 1, "v");
  fuzzinput::initAndPull(reader, name, size);
  return 0;
}
