// Unscrambles arbitrary file contents: every index must stay inside the buffer (the
// sanitizers catch any that does not), and the result must have the input's length.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin/scrambled_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  KeloPlugin::unscrambleScript(bytes.data(), bytes.size());
  if (bytes.size() != size) abort();
  return 0;
}
