// libFuzzer target: the OBJ reader on arbitrary text, with smoothing, flips and a preview
// chosen by the input's length, then every voxel pulled and released. Nothing may crash,
// hang, overrun or read an index outside what was read.

#include <cstdint>

#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"
#include "meshimport/obj_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();
  const int options = int(size % 256);
  KUtils::HashMap<const char *, int> materials;
  materials.insert("a", 0);
  KUtils::ObjInterface reader(nullptr);
  const KUtils::ErrorChain err = reader.init(name, 1.0f, options & 1, options & 6, 1 + ((options >> 3) & 1), &materials,
                                             40, (options >> 4) & 3, (options >> 6) & 3);
  if (err.isError()) return 0;
  fuzzinput::pullEveryVoxel(reader);
  return 0;
}
