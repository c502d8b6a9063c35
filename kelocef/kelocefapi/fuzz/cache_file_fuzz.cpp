// The interface's cache file as the render-host manager reads it: any file content.
// Whatever the file holds, every read answers without a crash, and a change is written
// back only over a file that parsed (a file that did not stays as it was).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kelocef/kelocefapi/dr_manager.h"
#include "utils/fuzz_input_file.h"

namespace {

std::string scratchFile() {
  const std::string path = fuzzinput::scratchPath("zoui-cache.json");
  if (path.empty()) std::abort();
  return path;
}

std::string readBack(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = scratchFile();
  const std::string content(reinterpret_cast<const char *>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  KeloCef::DRManager hosts(path);
  std::string json;
  std::string enabled;
  const bool readable = hosts.getAllHostsJSON(json);
  hosts.getEnabledHosts(enabled);
  hosts.getMode();
  std::string id;
  const bool added = hosts.addHost("fuzz", "127.0.0.1", true, id);
  if (!readable && (added || readBack(path) != content)) __builtin_trap();
  if (added) hosts.removeHost(id);
  return 0;
}
