// The XML scene reader on any text, loading and updating into one scene with the
// project's descriptions (the fuzzer's KeloPlugins.json): every input ends in false or in
// plugins, never in a crash, a hang or a huge allocation.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelocef/kelocefapi/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KeloCef::Scene scene("fuzz");
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::string out;
  // A successful load names a plugin of the scene.
  if (scene.loadXml(text, out, false) && !scene.hasPlugin(out)) __builtin_trap();
  out.clear();
  scene.updateXml(text, out, false);
  if (scene.plugins().size() > 2000) scene.clear();
  return 0;
}
