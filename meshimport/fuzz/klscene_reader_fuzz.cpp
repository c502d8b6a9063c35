// libFuzzer target: the scene-file reader on arbitrary text, with the node "n" asked for at
// two frames, transform and velocity options chosen by the input's length, and every voxel
// pulled and released after each frame. Nothing may crash, hang, overrun or follow an index
// outside the list it points into.

#include <cstdint>
#include <string>

#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"
#include "meshimport/klscene_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // In a folder of its own: includes are looked for beside the main file.
  const std::string input = fuzzinput::writeInput("main.klscene", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();
  const int options = int(size % 8);
  KUtils::KlsceneInterface reader(nullptr);
  if (reader.init(name, "n", 40, options & 1, 0, options & 2).isError()) return 0;
  for (int frame = 0; frame < 2; ++frame) {
    if (reader.readFrame(frame).isError()) break;
    fuzzinput::pullEveryVoxel(reader);
    reader.freeVoxels();
  }
  reader.freeParser();
  return 0;
}
