// The text form of the parameter store: any command line parses without a
// crash, and every entry it keeps has a name and a value.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/command_line_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the escape character (often none).
  const char escape = data[0] < 128 ? 0 : static_cast<char>(data[0] - 128);
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  CommandLineParams params;
  const int result = params.parseCommandLine(text.c_str(), escape);
  if (result != 0 && result != -1 && result != -2) std::abort();
  for (int i = 0; i < params.count(); ++i) {
    const CommandLineParam *p = params.param(i);
    if (!p->getName() || !p->getValue()) std::abort();
    if (params.findParam(p->getName(), -1) > i) std::abort();
  }
  int n = 0;
  params.getInt("a", &n);
  return 0;
}
