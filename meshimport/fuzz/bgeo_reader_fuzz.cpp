// libFuzzer target: the classic binary geometry reader on arbitrary bytes through the reader
// base's init, with packing, material-ID mode, sorting, smoothing, flips and the preview
// chosen by the input's length, then every voxel pulled and released. Nothing may crash,
// hang, overrun or allocate without bound.

#include <cstdint>

#include "meshimport/fuzz/fuzz_input_file.h"
#include "meshimport/geo/bgeo_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *name = fuzzinput::writeInput("/tmp/bgeo_reader_fuzz_XXXXXX", data, size);
  if (!name)
    return 0;
  const int options = int(size % 1024);
  KUtils::BGeoInterface reader(nullptr, (options >> 8) & 1, "v");
  const int materialMode = options % 3;
  const KUtils::ErrorChain err =
      reader.init(name, 1.0f, (options >> 2) & 1, (options & 8) ? 30.0f : 0.0f, options & 6, 1, 24.0f, 40,
                  (options >> 4) & 3, materialMode, (options & 64) ? -0.25f : 0.0f, (options >> 7) & 1, 1.0f, 100,
                  (options >> 9) & 1 ? 0 : 3);
  if (err.isError())
    return 0;
  fuzzinput::pullEveryVoxel(reader);
  return 0;
}
