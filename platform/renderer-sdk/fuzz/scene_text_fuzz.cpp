// Scene texts that `load` reads come from files: any bytes must give a scene or a parse error,
// never a crash, and whatever scene results must write out and read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/renderer-sdk/scene_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  KeloStandin::PluginScene scene;
  std::string error;
  int32_t line = 0;
  KeloStandin::SceneDump::read(scene, text, error, line);
  std::string written = KeloStandin::SceneDump::write(scene);
  KeloStandin::PluginScene again;
  if (!KeloStandin::SceneDump::read(again, written, error, line)) std::abort();
  if (KeloStandin::SceneDump::write(again) != written) std::abort();
  return 0;
}
