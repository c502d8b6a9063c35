#include "kelocef/kelocefapi/material_converter.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/xml_scene_reader.h"

namespace KeloCef {

namespace {

// int32_t convertToXML(const uint8_t *data, uint32_t size, char *xml, uint32_t capacity):
// the length of the XML text (a null buffer asks for the length only); 0 or less
// when the input cannot be converted.
using ConvertToXml = int32_t (*)(const uint8_t *, uint32_t, char *, uint32_t);

void *converterLibrary = nullptr;
std::atomic<ConvertToXml> converterEntry{nullptr};

} // namespace

void loadMaterialConverter(const std::string &folder) {
  if (converterLibrary != nullptr) return;
  const std::string path = folder + "/libklmatconvert.so";
  converterLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (converterLibrary != nullptr)
    converterEntry = reinterpret_cast<ConvertToXml>(dlsym(converterLibrary, "convertToXML"));
}

void unloadMaterialConverter() {
  converterEntry = nullptr;
  if (converterLibrary != nullptr) dlclose(converterLibrary);
  converterLibrary = nullptr;
}

bool materialConverterLoaded() { return converterEntry.load() != nullptr; }

bool loadConvertedFile(const std::string &path, PluginContainer &target, std::string &mainName, bool notify,
                       bool update, const std::string &baseFolder) {
  const ConvertToXml convert = converterEntry.load();
  if (convert == nullptr) return false;
  std::string text;
  if (!readWholeFile(path, text)) return false;
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return false;
  const auto size = static_cast<uint32_t>(bytes.size());
  const int32_t length = convert(bytes.data(), size, nullptr, 0);
  if (length <= 0) return false;
  // The text ends at the returned length, or at a zero byte the converter left
  // before it.
  std::vector<char> xml(static_cast<size_t>(length) + 1, '\0');
  convert(bytes.data(), size, xml.data(), static_cast<uint32_t>(length));
  return loadXmlText(std::string(xml.data(), strnlen(xml.data(), static_cast<size_t>(length))), target, mainName,
                     notify, update, baseFolder);
}

} // namespace KeloCef
