#include "kelocef/kelocefapi/material_converter.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/xml_scene_reader.h"

namespace KeloCef {

namespace {

// int32_t convertToXML(const uint8_t *data, uint32_t size, char *xml, uint32_t capacity):
// the length of the XML text (a null buffer asks for the length only); 0 or less
// when the input cannot be converted.
using ConvertToXml = int32_t (*)(const uint8_t *, uint32_t, char *, uint32_t);

// Held shared while a conversion runs and exclusively while the library is bound or
// freed: shutdown may free it on another thread, and its code must stay mapped until
// every call in flight has returned.
std::shared_mutex converterGuard;
void *converterLibrary = nullptr;
ConvertToXml converterEntry = nullptr;

// The converted XML text of the bytes; false without the converter or when it converts
// nothing.
bool convertBytes(const std::vector<uint8_t> &bytes, std::string &xml) {
  std::shared_lock<std::shared_mutex> guard(converterGuard);
  if (converterEntry == nullptr || bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
  const auto size = static_cast<uint32_t>(bytes.size());
  const int32_t length = converterEntry(bytes.data(), size, nullptr, 0);
  if (length <= 0) return false;
  // The text ends at the returned length, or at a zero byte the converter left
  // before it.
  std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
  converterEntry(bytes.data(), size, text.data(), static_cast<uint32_t>(length));
  xml.assign(text.data(), strnlen(text.data(), static_cast<size_t>(length)));
  return true;
}

} // namespace

void loadMaterialConverter(const std::string &folder) {
  std::unique_lock<std::shared_mutex> guard(converterGuard);
  if (converterLibrary != nullptr) return;
  const std::string path = folder + "/libklmatconvert.so";
  converterLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (converterLibrary != nullptr)
    converterEntry = reinterpret_cast<ConvertToXml>(dlsym(converterLibrary, "convertToXML"));
}

void unloadMaterialConverter() {
  std::unique_lock<std::shared_mutex> guard(converterGuard);
  converterEntry = nullptr;
  if (converterLibrary != nullptr) dlclose(converterLibrary);
  converterLibrary = nullptr;
}

bool materialConverterLoaded() {
  std::shared_lock<std::shared_mutex> guard(converterGuard);
  return converterEntry != nullptr;
}

bool loadConvertedFile(const std::string &path, PluginContainer &target, std::string &mainName, bool notify,
                       bool update, const std::string &baseFolder, DocumentKind kind) {
  if (!materialConverterLoaded()) {
    mainName = "\"" + path + "\": not an XML document, and no converter for older material files";
    return false;
  }
  std::string text;
  if (!readWholeFile(path, text)) {
    mainName = "\"" + path + "\": " + lastFileErrorText();
    return false;
  }
  std::string xml;
  if (!convertBytes(std::vector<uint8_t>(text.begin(), text.end()), xml)) {
    mainName = "\"" + path + "\": not a material file the converter can read";
    return false;
  }
  return loadXmlText(xml, target, mainName, notify, update, baseFolder, kind);
}

} // namespace KeloCef
