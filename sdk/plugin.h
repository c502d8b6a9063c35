#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kelo {

class KeloRenderer;
class PropertyDefinition;
class Value;

// The handle of one plugin inside one renderer. Copies are shallow; a plugin
// must not outlive its renderer. A default-made plugin is the invalid one
// {null, -1}.
class Plugin {
public:
  Plugin() = default;
  Plugin(KeloRenderer *renderer, int64_t id) : renderer(renderer), id(id) {}

  // Ids 0 and -1 name no plugin.
  bool isValid() const { return renderer != nullptr && id != 0 && id != -1; }

  // The property's text form; empty when the library has none.
  std::string getValueAsString(const char *name) const;
  std::string getValueAsString(const char *name, bool &ok) const;
  std::string getValueAsString(const std::string &name, bool &ok) const;

  // The property as a string value; ok is false for any other type.
  std::string getString(const char *name, bool &ok) const;

  // The property as a value list; empty with ok false for any other type.
  std::vector<Value> getValueList(const char *name) const;
  std::vector<Value> getValueList(const char *name, bool &ok) const;

  // The plugin's class name as the library keeps it, or "".
  const char *getType() const;

  // One decoded value; empty with ok false when the library hands out nothing.
  Value getValue(const char *name, bool &ok) const;

  // Writes the value as a word array; false when it cannot be written (and
  // then nothing reaches the library) or when the library refuses it.
  bool setValue(const char *name, const Value &value) const;

  // Sets the property from its text form; false when the library refuses it.
  bool setValueAsString(const char *name, const char *text) const;

  PropertyDefinition getPropertyDefinition(const std::string &name) const;

  bool operator==(const Plugin &) const = default;

  KeloRenderer *renderer = nullptr;
  int64_t id = -1;
};

} // namespace Kelo
