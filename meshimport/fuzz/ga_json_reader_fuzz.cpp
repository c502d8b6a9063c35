// libFuzzer target: the JSON geometry reader on arbitrary text (jsoncpp parses it) through the
// reader base's init with options chosen by the input's length, then every voxel pulled
// and released. Every input must end inside the time limit, without a crash, an overrun or
// an unbounded allocation.

#include <cstdint>
#include <cstdio>

#include "meshimport/fuzz/reader_pull.h"
#include "utils/fuzz_input_file.h"
#include "meshimport/geo/ga_json_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input", data, size);
  if (input.empty()) return 0;
  const char *name = input.c_str();
  // The reader prints the channels it finds on standard output.
  static FILE *quiet = freopen("/dev/null", "w", stdout);
  (void)quiet;
  KUtils::GA::GASimpleInterface reader((size >> 8) & 1 ? "" : "v");
  fuzzinput::initAndPull(reader, name, size);
  return 0;
}
