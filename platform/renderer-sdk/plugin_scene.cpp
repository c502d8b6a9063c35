/*
 * Holds the plugins of a scene with their property values, found by id or by name. Records are
 * owned by byId_, and byName_ maps each name to its id, so the two must change together. The
 * setters share one path: writable checks the plugin and property, the input is converted to the
 * property's type, and store puts it in the slot, so that a refused input changes nothing. Reading
 * goes the other way through value, which picks a timed value, the untimed one or the class
 * default.
 */
#include "platform/renderer-sdk/plugin_scene.h"

#include <algorithm>

#include "platform/renderer-sdk/value_conversion.h"
#include "platform/renderer-sdk/value_words.h"

namespace KeloStandin {

PluginScene::PluginScene() = default;

// All checks come before the first change, so a failure returns null with error filled and the
// scene as it was. The returned pointer stays owned by the scene and holds until the plugin is
// removed or the scene cleared.
PluginRecord *PluginScene::create(const char *name, std::string_view className, std::string &error) {
  const ClassDefinition *pluginClass = ClassCatalogue::instance().findClass(className);
  if (!pluginClass) {
    error = "unknown plugin class " + std::string(className);
    return nullptr;
  }
  std::string pluginName = name ? name : "";
  if (pluginName.empty()) {
    // A null or empty name gets the class name with the lowest free number: if @1 and @3 are
    // taken, the new plugin becomes @2.
    for (int64_t n = 1;; ++n) {
      pluginName = pluginClass->name + "@" + std::to_string(n);
      if (!byName_.count(pluginName)) break;
    }
  } else if (byName_.count(pluginName)) {
    error = "a plugin named " + pluginName + " exists";
    return nullptr;
  }
  if (nextId_ >= INT32_MAX) {
    error = "out of plugin ids";
    return nullptr;
  }
  auto record = std::make_unique<PluginRecord>();
  // Ids only count up; remove and clear do not give them back, so an old id does not come to mean
  // a newer plugin.
  record->id = nextId_++;
  record->name = pluginName;
  record->pluginClass = pluginClass;
  PluginRecord *plugin = record.get();
  byName_[pluginName] = plugin->id;
  // Moving the unique_ptr leaves the record at its address, so the pointer taken above stays good.
  byId_[plugin->id] = std::move(record);
  return plugin;
}

bool PluginScene::remove(int64_t id) {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  // The name is read from the record, so this entry must go before the record does. References to
  // the id in other plugins are left as they are; replaceReferences can redirect them.
  byName_.erase(it->second->name);
  byId_.erase(it);
  return true;
}

// Keeps nextId_ and the cached defaults, which do not depend on the plugins present.
void PluginScene::clear() {
  byId_.clear();
  byName_.clear();
}

PluginRecord *PluginScene::find(int64_t id) {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second.get();
}

const PluginRecord *PluginScene::find(int64_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second.get();
}

PluginRecord *PluginScene::find(std::string_view name) {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : find(it->second);
}

const PluginRecord *PluginScene::find(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : find(it->second);
}

// A null className selects all plugins; otherwise the class name must match exactly.
std::vector<int64_t> PluginScene::ids(const char *className) const {
  std::vector<int64_t> result;
  for (const auto &[id, plugin] : byId_)
    if (!className || plugin->pluginClass->name == className) result.push_back(id);
  return result;
}

std::vector<std::string> PluginScene::names() const {
  std::vector<std::string> result;
  for (const auto &entry : byName_) result.push_back(entry.first);
  return result;
}

namespace {

// Recurses into items, so references inside lists, at any depth, are changed too.
void replaceIn(PropertyValue &value, int64_t from, int64_t to) {
  if (value.code == KELO_SDK_TYPE_PLUGIN && value.plugin == from) value.plugin = to;
  for (PropertyValue &item : value.items) replaceIn(item, from, to);
}

} // namespace

// Covers untimed and timed values alike. It does not check that the new id exists.
void PluginScene::replaceReferences(int64_t from, int64_t to) {
  for (auto &[id, plugin] : byId_)
    for (auto &[name, slot] : plugin->properties) {
      replaceIn(slot.value, from, to);
      for (auto &[time, value] : slot.timed) replaceIn(value, from, to);
    }
}

const PropertyDefinition *PluginScene::definition(const PluginRecord &plugin, std::string_view property) const {
  return ClassCatalogue::instance().find(plugin.pluginClass->name, property);
}

// The common gate of the setters: null with a reason in error for an unknown plugin, an unknown
// property or an output. On success definition is set as well.
PluginRecord *PluginScene::writable(int64_t id, std::string_view property, const PropertyDefinition *&definition,
                                    std::string &error) {
  PluginRecord *plugin = find(id);
  if (!plugin) {
    error = "no plugin with id " + std::to_string(id);
    return nullptr;
  }
  // The parameter hides the method of the same name, hence this->.
  definition = this->definition(*plugin, property);
  if (!definition) {
    error = "class " + plugin->pluginClass->name + " has no property " + std::string(property);
    return nullptr;
  }
  if (definition->isOutput()) {
    error = "property " + std::string(property) + " is an output";
    return nullptr;
  }
  return plugin;
}

// Last step of the setters; the value must already fit the definition. A timed store leaves the
// untimed value and its set flag alone, and a second store at the same time replaces the first.
bool PluginScene::store(PluginRecord &plugin, const PropertyDefinition &definition, PropertyValue value,
                        const double *time) {
  PropertySlot &slot = plugin.properties[definition.name];
  if (time) {
    slot.timed[*time] = std::move(value);
  } else {
    slot.value = std::move(value);
    slot.set = true;
  }
  return true;
}

bool PluginScene::setValue(int64_t id, std::string_view property, const PropertyValue &value, const double *time,
                           std::string &error) {
  const PropertyDefinition *definition = nullptr;
  PluginRecord *plugin = writable(id, property, definition, error);
  if (!plugin) return false;
  PropertyValue fitted;
  // Lets the conversion check referenced plugins against this scene.
  auto exists = [this](int64_t ref) { return find(ref) != nullptr; };
  if (!ValueConversion::fit(*definition, value, exists, fitted, error)) return false;
  return store(*plugin, *definition, std::move(fitted), time);
}

bool PluginScene::setText(int64_t id, std::string_view property, std::string_view text, const double *time,
                          std::string &error) {
  const PropertyDefinition *definition = nullptr;
  PluginRecord *plugin = writable(id, property, definition, error);
  if (!plugin) return false;
  PropertyValue parsed;
  if (!ValueText::parse(text, *definition, idOf(), parsed, error)) return false;
  return store(*plugin, *definition, std::move(parsed), time);
}

bool PluginScene::setWords(int64_t id, std::string_view property, const int32_t *words, const double *time,
                           std::string &error) {
  PropertyValue decoded;
  // Decoded before the plugin is looked up, so malformed words are reported ahead of an unknown
  // id.
  if (!ValueWords::decode(words, decoded, error)) return false;
  return setValue(id, property, decoded, time, error);
}

bool PluginScene::setRaw(int64_t id, std::string_view property, const void *bytes, int64_t size, const double *time,
                         std::string &error) {
  const PropertyDefinition *definition = nullptr;
  // Raw bytes do not carry their type, so the definition is needed before decoding. The plugin
  // pointer serves only as the check, since setValue looks it up again.
  PluginRecord *plugin = writable(id, property, definition, error);
  if (!plugin) return false;
  PropertyValue decoded;
  if (!ValueWords::decodeRaw(bytes, size, definition->type, definition->isList(), decoded, error)) return false;
  return setValue(id, property, decoded, time, error);
}

// False only for an unknown property or an output. Otherwise timed values win over the untimed
// one, and the default comes last.
bool PluginScene::value(const PluginRecord &plugin, std::string_view property, PropertyValue &out) const {
  const PropertyDefinition *definition = this->definition(plugin, property);
  if (!definition || definition->isOutput()) return false;
  auto it = plugin.properties.find(definition->name);
  if (it != plugin.properties.end()) {
    const PropertySlot &slot = it->second;
    if (!slot.timed.empty()) {
      // The latest key at or before the current time; before the first key, the first.
      auto after = slot.timed.upper_bound(currentTime);
      // upper_bound finds the first key after currentTime, so the one before it applies. With keys
      // 1 and 3, time 2 reads key 1, time 3 reads key 3, and time 0 falls back to key 1.
      out = after == slot.timed.begin() ? after->second : std::prev(after)->second;
      return true;
    }
    if (slot.set) {
      out = slot.value;
      return true;
    }
  }
  // Defaults are parsed on first use and kept per property definition. This const method can
  // therefore change defaults_, so concurrent readers need a lock around it.
  int64_t handle = ClassCatalogue::instance().definitionOf(plugin.pluginClass->name, property);
  auto cached = defaults_.find(handle);
  if (cached == defaults_.end()) {
    PropertyValue parsed;
    std::string error;
    // The cache outlasts single plugins, so no name in a default is resolved to an id of this
    // scene.
    auto noPlugins = [](std::string_view) -> int64_t { return -1; };
    // A default that does not parse becomes an empty value and is cached like the others, so it is
    // not tried again.
    if (!ValueText::parse(definition->defaultText, *definition, noPlugins, parsed, error)) parsed = PropertyValue{};
    cached = defaults_.emplace(handle, std::move(parsed)).first;
  }
  out = cached->second;
  return true;
}

std::string PluginScene::text(const PropertyValue &value) const { return ValueText::format(value, nameOf()); }

// One timed value is enough to count as animated, even though it then applies at all times.
bool PluginScene::isAnimated(const PluginRecord &plugin, std::string_view property) const {
  auto it = plugin.properties.find(std::string(property));
  return it != plugin.properties.end() && !it->second.timed.empty();
}

void PluginScene::clearTimedValuesBefore(double time) {
  // lower_bound keeps a key exactly at time: of keys 1, 2 and 3, time 2 drops only key 1. Once no
  // key is left, value returns the untimed value or the default again.
  for (auto &[id, plugin] : byId_)
    for (auto &[name, slot] : plugin->properties) slot.timed.erase(slot.timed.begin(), slot.timed.lower_bound(time));
}

// The returned function holds a pointer to this scene and must not outlive it. An unknown id gives
// an empty name.
PluginNameOf PluginScene::nameOf() const {
  return [this](int64_t id) -> std::string {
    const PluginRecord *plugin = find(id);
    return plugin ? plugin->name : std::string();
  };
}

// The reverse of nameOf, bound to the scene in the same way; -1 stands for an unknown name.
PluginIdOf PluginScene::idOf() const {
  return [this](std::string_view name) -> int64_t {
    auto it = byName_.find(name);
    return it == byName_.end() ? -1 : it->second;
  };
}

} // namespace KeloStandin
