#pragma once

// The plugins of one renderer: id -> {name, class, property values}. Ids count up from 1 and
// are never reused, so 0 and -1 never name a plugin. Values are kept canonically (see
// PropertyValue); a property that was never set reads as its class default. Values written
// "at a time" are kept per time as well, and the value at the current time is the one read.
// Not locked: the renderer that owns the scene serialises access.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/renderer-sdk/class_catalogue.h"
#include "platform/renderer-sdk/property_value.h"
#include "platform/renderer-sdk/value_text.h"

namespace KeloStandin {

struct PropertySlot {
  PropertyValue value;
  bool set = false;
  std::map<double, PropertyValue> timed;
};

struct PluginRecord {
  int64_t id = -1;
  std::string name;
  const ClassDefinition *pluginClass = nullptr;
  std::map<std::string, PropertySlot> properties;
  int32_t elementType = 0; // render element type; 0 for ordinary plugins
  std::string elementName;
};

class PluginScene {
public:
  PluginScene();

  // A null or empty name gets one made from the class ("Class@n"). Fails for an unknown
  // class and for a name in use.
  PluginRecord *create(const char *name, std::string_view className, std::string &error);
  bool remove(int64_t id);
  void clear();
  PluginRecord *find(int64_t id);
  const PluginRecord *find(int64_t id) const;
  PluginRecord *find(std::string_view name);
  const PluginRecord *find(std::string_view name) const;
  // Ids in creation order; a null class means every plugin.
  std::vector<int64_t> ids(const char *className) const;
  std::vector<std::string> names() const; // sorted by name
  // Points every reference to `from` at `to`.
  void replaceReferences(int64_t from, int64_t to);

  const PropertyDefinition *definition(const PluginRecord &plugin, std::string_view property) const;

  // Writes fail (false, error set) for unknown plugins and properties, outputs and values
  // that do not fit the property's type. time null: the plain value.
  bool setValue(int64_t id, std::string_view property, const PropertyValue &value, const double *time,
                std::string &error);
  bool setText(int64_t id, std::string_view property, std::string_view text, const double *time, std::string &error);
  bool setWords(int64_t id, std::string_view property, const int32_t *words, const double *time, std::string &error);
  bool setRaw(int64_t id, std::string_view property, const void *bytes, int64_t size, const double *time,
              std::string &error);

  // The value a reader sees now; false for unknown plugins/properties and for outputs.
  bool value(const PluginRecord &plugin, std::string_view property, PropertyValue &out) const;
  std::string text(const PropertyValue &value) const;
  bool isAnimated(const PluginRecord &plugin, std::string_view property) const;
  // Drops the values kept for times before `time`.
  void clearTimedValuesBefore(double time);

  double currentTime = 0.0;

  PluginNameOf nameOf() const;
  PluginIdOf idOf() const;

private:
  bool store(PluginRecord &plugin, const PropertyDefinition &definition, PropertyValue value, const double *time);
  PluginRecord *writable(int64_t id, std::string_view property, const PropertyDefinition *&definition,
                         std::string &error);

  std::map<int64_t, std::unique_ptr<PluginRecord>> byId_;
  std::map<std::string, int64_t, std::less<>> byName_;
  int64_t nextId_ = 1;
  mutable std::map<int64_t, PropertyValue> defaults_;
};

} // namespace KeloStandin
