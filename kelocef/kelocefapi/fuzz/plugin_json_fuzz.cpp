// The plugin JSON reader on any text, loading and updating into one scene that keeps what
// earlier inputs left: every input ends in false or in plugins, never in a crash, a hang
// or a huge allocation. The descriptions are the fuzzer's KeloPlugins.json (its folder).

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelocef/kelocefapi/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KeloCef::Scene scene("fuzz");
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string out;
  // A successful load names a plugin of the scene (an empty array loads nothing and
  // names none).
  if (scene.loadJSON(text, out, false, false) && !out.empty() && !scene.hasPlugin(out)) __builtin_trap();
  out.clear();
  scene.updateJSON(text, out, size % 2 == 0, false, false);
  if (scene.plugins().size() > 2000) scene.clear();
  return 0;
}
