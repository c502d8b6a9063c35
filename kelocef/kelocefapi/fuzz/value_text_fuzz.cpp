// Any bytes through the value-text readings and the plugin-name rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/value_text.h"

// The typed readings have their return values and results ignored, so a wrong value goes unnoticed
// here; only the check on normalised names traps by itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built from pointer and length, so NUL bytes stay inside the text.
  const std::string text(reinterpret_cast<const char *>(data), size);
  int32_t i = 0;
  float f = 0, c[4] = {}, m[12] = {};
  double d = 0;
  bool b = false;
  KeloCef::readInt(text, i);
  KeloCef::readFloat(text, f);
  KeloCef::readDouble(text, d);
  KeloCef::readBool(text, b);
  KeloCef::readColor(text, c);
  KeloCef::readColorAlpha(text, c);
  KeloCef::readVector(text, m);
  KeloCef::readMatrix(text, m);
  KeloCef::readTransform(text, m);
  std::vector<std::string> items;
  // Only a list that was read is formatted again, and the result is not compared with the input.
  if (KeloCef::readList(text, items)) KeloCef::formatList(items);

  std::string name;
  // The loop's unsigned char matters for UTF-8: byte 0xC3 counts as 195 and passes, where a signed
  // char would make it -61, below 0x20, and trap.
  if (KeloCef::normalizePluginName(text, name)) {
    // A normalised name holds nothing that JSON or the list form would escape.
    for (unsigned char ch : name)
      if (ch < 0x20 || ch == '"' || ch == '\\' || ch == ',' || ch == 0x7F) __builtin_trap();
    int number = 0;
    KeloCef::splitNameNumber(name, number);
    KeloCef::rootName(name);
    std::string value = name;
    KeloCef::renameReference(value, "/a", "/b");
  }
  return 0;
}
