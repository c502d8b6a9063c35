// Any file text as plugin descriptions: the reader keeps what it can and never crashes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelocef/kelocefapi/plugin_descriptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  auto descriptions = KeloCef::PluginDescriptions::fromText(text);
  std::string prototype;
  for (const char *className : {"BRDFKeloMtl", "a", ""}) {
    descriptions->prototype(className, prototype);
    descriptions->find(className, "diffuse");
    descriptions->paramsInfo(className);
    descriptions->userDataInfo(className);
  }
  return 0;
}
