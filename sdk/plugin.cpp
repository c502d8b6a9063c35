/*
 * Gives a plugin handle its property access by forwarding to the renderer it points to, together
 * with its id. Reads go through the renderer's methods, which do the decoding and freeing, while
 * writes and the type query call the library directly with the renderer's handle. Writes also pass
 * the renderer's auto-commit flag.
 */
#include "sdk/plugin.h"

#include "sdk/kelo_renderer.h"
#include "sdk/property_definition.h"
#include "sdk/sdk_library.h"
#include "sdk/value.h"
#include "sdk/value_writer.h"

namespace Kelo {

// A plugin without a renderer reads as "no value" instead of reaching through a
// null renderer.

std::string Plugin::getValueAsString(const char *name) const {
  // Left unset here because the overload assigns it before anything else.
  bool ok;
  return getValueAsString(name, ok);
}

std::string Plugin::getValueAsString(const char *name, bool &ok) const {
  ok = false;
  if (renderer == nullptr) return std::string();
  return renderer->getPropertyValueAsString(id, name, ok);
}

std::string Plugin::getValueAsString(const std::string &name, bool &ok) const {
  return getValueAsString(name.c_str(), ok);
}

std::string Plugin::getString(const char *name, bool &ok) const {
  ok = false;
  if (renderer == nullptr) return std::string();
  return renderer->getStringProperty(id, name, ok);
}

std::vector<Value> Plugin::getValueList(const char *name) const {
  bool ok;
  return getValueList(name, ok);
}

std::vector<Value> Plugin::getValueList(const char *name, bool &ok) const {
  ok = false;
  if (renderer == nullptr) return {};
  return renderer->getValueList(id, name, ok);
}

const char *Plugin::getType() const {
  if (renderer == nullptr) return "";
  // The text is neither copied nor freed here, so the caller holds the library's own pointer and
  // must not free it.
  const char *type = sdkEntry(Kelo_KeloRenderer_getPluginTypeByID)(renderer->getHandle(), id);
  return type != nullptr ? type : "";
}

Value Plugin::getValue(const char *name, bool &ok) const {
  ok = false;
  if (renderer == nullptr) return Value();
  return renderer->getValue(id, name, ok);
}

bool Plugin::setValue(const char *name, const Value &value) const {
  if (renderer == nullptr) return false;
  std::vector<int32_t> words;
  // Encoding comes first, so a value that cannot be encoded leaves the property untouched. The
  // call below passes no word count, only the words.
  if (!encodeValue(words, value)) return false;
  return sdkEntry(Kelo_KeloRenderer_setPropertyBytesValueByID)(renderer->getHandle(), id, name, words.data(),
                                                               renderer->autoCommitArg()) == 0;
}

bool Plugin::setValueAsString(const char *name, const char *text) const {
  if (renderer == nullptr) return false;
  return sdkEntry(Kelo_KeloRenderer_setPropertyValueByID)(renderer->getHandle(), id, name, text,
                                                          renderer->autoCommitArg()) == 0;
}

PropertyDefinition Plugin::getPropertyDefinition(const std::string &name) const {
  // Without a renderer this constructor throws KeloException, unlike the reads above, which report
  // "no value".
  PropertyDefinition definition(renderer, getType(), name);
  // The constructor uses the renderer only for its query and does not store it, so both fields are
  // filled in here.
  definition.renderer = renderer;
  definition.pluginId = id;
  return definition;
}

} // namespace Kelo
