// libFuzzer target: the classic ASCII geometry reader on arbitrary text through the reader
// base's init, with colour-set packing and the other options chosen by the input's length,
// then every voxel pulled and released. Nothing may crash, hang, overrun or allocate without bound.

#include <cstdint>

#include "meshimport/fuzz/fuzz_input_file.h"
#include "meshimport/geo/geo_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *name = fuzzinput::writeInput("/tmp/geo_reader_fuzz_XXXXXX", data, size);
  if (!name) return 0;
  KUtils::GeoInterface reader(nullptr, (size >> 8) & 1, "v");
  fuzzinput::initAndPull(reader, name, size);
  return 0;
}
