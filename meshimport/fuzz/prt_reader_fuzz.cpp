// libFuzzer target: the PRT particle reader on arbitrary bytes (header, channel definitions
// and the zlib stream), with the preview limit and the flip chosen by the input's length.
// Nothing may crash, overrun or allocate beyond what the data can inflate to.

#include <cstdint>

#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"
#include "meshimport/prt_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();
  KUtils::PrtParams params;
  params.previewParticles = int(size % 7);
  params.axisFlip = int(size % 4);
  params.widthMultiplier = (size & 8) ? 2.0f : 1.0f;
  KUtils::PrtInterface reader;
  if (reader.init(name, params).isError()) return 0;
  fuzzinput::pullEveryVoxel(reader);
  return 0;
}
