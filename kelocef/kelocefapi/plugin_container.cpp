/*
 * Keeps plugin records in a map sorted by name and runs lookups, checked edits, creation and JSON
 * or XML exchange against it. One recursive lock guards the map, so an operation can call another
 * while it holds the lock. Lookups hand out plain pointers that the map's references keep alive,
 * so a caller that goes on using one should hold the lock around both steps. Edits of single
 * values meet in setValueChecked and JSON input meets in readJSON, while XML goes to the reader
 * and writer functions. Events come last, after the change is complete.
 */
#include "kelocef/kelocefapi/plugin_container.h"

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_json_reader.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_factory.h"
#include "kelocef/kelocefapi/plugin_json.h"
#include "kelocef/kelocefapi/plugin_merge.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/value_text.h"
#include "kelocef/kelocefapi/xml_scene_reader.h"
#include "kelocef/kelocefapi/xml_scene_writer.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

PluginContainer::PluginContainer() { refCount.exchange(0); }

// The records are released while lock_ is held; lock_ is a member, so it still exists until this
// body has ended.
PluginContainer::~PluginContainer() {
  ScopedLock guard(lock_);
  plugins_.clear();
}

// The lock is recursive, so each call needs its own unlock() on the same thread before other
// threads can get in.
void PluginContainer::lock() { lock_.lock(); }

void PluginContainer::unlock() { lock_.unlock(); }

// The false passed to getValueText is what sets this apart from getUserData, which passes true.
// The lock spans both the lookup and the read, so the record cannot be removed between them.
bool PluginContainer::getParam(const std::string &plugin, const std::string &param, std::string &value) {
  ScopedLock guard(lock_);
  PluginRecord *record = getPlugin(plugin);
  return record != nullptr && record->getValueText(param, value, false);
}

bool PluginContainer::getUserData(const std::string &plugin, const std::string &key, std::string &value) {
  ScopedLock guard(lock_);
  PluginRecord *record = getPlugin(plugin);
  return record != nullptr && record->getValueText(key, value, true);
}

// The flag fromUserData only picks the map that is written; the description is looked up by the
// entry name alone. For an entry without a description, undescribedResult decides both whether the
// text is stored and what is returned: setParam passes false and refuses it, setUserData passes
// true and stores it unchecked.
bool PluginContainer::setValueChecked(const std::string &plugin, const std::string &entry, const std::string &value,
                                      bool fromUserData, bool undescribedResult) {
  ScopedLock guard(lock_);
  PluginRecord *record = getPlugin(plugin);
  if (record == nullptr) return false;
  const ParamDescription *d = record->description(entry);
  if (d == nullptr) {
    if (undescribedResult) record->values(fromUserData)[entry] = value;
    return undescribedResult;
  }
  // Empty text is a legal value only for strings and for references, where it means that nothing
  // is referred to. An empty text for a "float" or a "color" is refused and the old value stays.
  if (value.empty() && !d->refersToPlugins && d->type != "string") return false;
  if (d->type == "float" || d->type == "double") {
    double number = 0;
    // The number is read only to prove that the text parses. Types not tested here, such as
    // "color" or "matrix", are stored without a check of their format.
    if (!readDouble(value, number)) return false;
  } else if (d->type == "integer" || d->type == "bool") {
    int32_t number = 0;
    if (!readInt(value, number)) return false;
  }
  // The caller's text is stored as it came, not rewritten from the parsed number, so "0.50" stays
  // "0.50".
  record->values(fromUserData)[entry] = value;
  return true;
}

bool PluginContainer::setParam(const std::string &plugin, const std::string &param, const std::string &value) {
  return setValueChecked(plugin, param, value, false, false);
}

bool PluginContainer::setUserData(const std::string &plugin, const std::string &key, const std::string &value) {
  return setValueChecked(plugin, key, value, true, true);
}

// The name is normalised before the duplicate test, so two spellings that normalise to the same
// name collide and the second call returns null. The map owns the new record; the caller gets a
// plain pointer to it.
PluginRecord *PluginContainer::newPlugin(const std::string &className, const std::string &name, const std::string &type,
                                         bool noExport) {
  ScopedLock guard(lock_);
  std::string normalised;
  if (!normalizePluginName(name, normalised) || !isValidPluginName(normalised) || plugins_.count(normalised))
    return nullptr;
  PluginRef record(new PluginRecord(className, normalised, type, noExport, this));
  // The pointer is taken before the move below, which leaves record empty.
  PluginRecord *raw = record.get();
  plugins_.emplace(normalised, std::move(record));
  return raw;
}

// The name must match the stored key exactly, since nothing is normalised here. This call gives up
// its own hold of the lock on return, so a caller that uses the pointer takes the lock first, as
// the other methods do.
PluginRecord *PluginContainer::getPlugin(const std::string &name) {
  ScopedLock guard(lock_);
  const auto it = plugins_.find(name);
  return it == plugins_.end() ? nullptr : it->second.get();
}

bool PluginContainer::getPluginJSON(const std::string &name, std::string &json) {
  ScopedLock guard(lock_);
  PluginRecord *record = getPlugin(name);
  if (record == nullptr) return false;
  // appendPluginJSON adds to the string, so old content has to go first. When the plugin is not
  // found, json is left as it was.
  json.clear();
  appendPluginJSON(json, *record, PluginDescriptions::version());
  return true;
}

bool PluginContainer::getNoExport(const std::string &plugin, bool &noExport) {
  ScopedLock guard(lock_);
  PluginRecord *record = getPlugin(plugin);
  if (record == nullptr) return false;
  noExport = record->noExport;
  return true;
}

bool PluginContainer::setNoExport(const std::string &plugin, bool noExport) {
  ScopedLock guard(lock_);
  PluginRecord *record = getPlugin(plugin);
  if (record == nullptr) return false;
  record->noExport = noExport;
  return true;
}

PluginList PluginContainer::getChildren(const std::string &name) {
  ScopedLock guard(lock_);
  PluginList children;
  // The slash keeps siblings out: for "a" the prefix is "a/", which "ab" does not begin with. The
  // plugin "a" itself is not in the result either.
  const std::string prefix = name + "/";
  // Children sort right after the prefix, so the walk starts there.
  for (auto it = plugins_.lower_bound(prefix); it != plugins_.end(); ++it) {
    // Names with the prefix lie side by side in the sorted map, so the first one without it ends
    // the walk. With "a/", both "a/b" and "a/b/c" are taken, and "a0" stops the loop.
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    children.push_back(it->second.get());
  }
  return children;
}

void PluginContainer::clear() {
  ScopedLock guard(lock_);
  plugins_.clear();
}

bool PluginContainer::hasPlugin(const std::string &name) {
  ScopedLock guard(lock_);
  return plugins_.count(name) != 0;
}

// Takes no lock itself, so the caller must hold it while the records are read. An empty list gives
// "{}".
void PluginContainer::appendPluginsJSON(std::string &json, const PluginList &plugins) {
  const int version = PluginDescriptions::version();
  // This replaces what json held, although the records after it are appended.
  json.assign(1, '{');
  bool first = true;
  for (PluginRecord *record : plugins) {
    if (!first) json += ',';
    first = false;
    // The name rule keeps every character that JSON escapes out of names.
    json += '"';
    json += record->name;
    json += "\":";
    appendPluginJSON(json, *record, version);
  }
  json += '}';
}

void PluginContainer::getPluginsJSON(std::string &json) {
  ScopedLock guard(lock_);
  PluginList all;
  all.reserve(plugins_.size());
  for (const auto &entry : plugins_) all.push_back(entry.second.get());
  appendPluginsJSON(json, all);
}

void PluginContainer::getPluginsJSONByType(const std::string &type, std::string &json) {
  ScopedLock guard(lock_);
  PluginList selected;
  findPluginsByType(type, selected);
  appendPluginsJSON(json, selected);
}

// Matches are added to out without clearing it; saveKLopt relies on this to gather several types
// in one list.
void PluginContainer::findPluginsByType(const std::string &type, PluginList &out) {
  ScopedLock guard(lock_);
  for (const auto &entry : plugins_)
    if (entry.second->type == type) out.push_back(entry.second.get());
}

void PluginContainer::getPluginsJSONByClass(const std::string &className, std::string &json) {
  ScopedLock guard(lock_);
  PluginList selected;
  findPluginsByClass(className, selected);
  appendPluginsJSON(json, selected);
}

void PluginContainer::findPluginsByClass(const std::string &className, PluginList &out) {
  ScopedLock guard(lock_);
  for (const auto &entry : plugins_)
    if (entry.second->className == className) out.push_back(entry.second.get());
}

// Failure is reported as an empty string.
std::string PluginContainer::createPluginName(const std::string &className, const std::string &name, bool noExport,
                                              bool notify, bool withoutChildren) {
  std::string nameOut;
  if (!createPlugin(className, name, nameOut, noExport, notify, withoutChildren)) return std::string();
  return nameOut;
}

// The final name comes from createPluginOfClass and may differ from the requested one, so the
// frame handlers, the event and nameOut use finalName. On failure nameOut is not touched.
bool PluginContainer::createPlugin(const std::string &className, const std::string &name, std::string &nameOut,
                                   bool noExport, bool notify, bool withoutChildren) {
  ScopedLock guard(lock_);
  std::string normalised;
  if (!normalizePluginName(name, normalised)) return false;
  std::string finalName;
  if (!createPluginOfClass(className, normalised, noExport, *this, finalName, withoutChildren)) return false;
  applyFrameHandlers(*this, finalName);
  nameOut = finalName;
  if (notify) {
    // Gives up this call's hold before handlers run. If the caller holds the recursive lock as
    // well, it is still held during the event.
    guard.unlock();
    raiseNotice("pluginUpdated", {finalName});
  }
  return true;
}

// A load may create the plugin in any case, so createIfMissing is fixed to true; updateJSON leaves
// that choice to its caller.
bool PluginContainer::loadJSON(const std::string &json, std::string &nameOrError, bool noExport, bool notify) {
  return readJSON(json, nameOrError, true, noExport, notify, false);
}

bool PluginContainer::updateJSON(const std::string &json, std::string &nameOrError, bool createIfMissing, bool noExport,
                                 bool notify) {
  return readJSON(json, nameOrError, createIfMissing, noExport, notify, true);
}

bool PluginContainer::readJSON(const std::string &json, std::string &nameOrError, bool createIfMissing, bool noExport,
                               bool notify, bool update) {
  bool read = false;
  {
    ScopedLock guard(lock_);
    read = parsePluginJson(json, createIfMissing, noExport, *this, nameOrError, update);
  }
  // nameOrError holds the plugin's name only after a successful read, so the event depends on
  // read. The block above has already left the lock.
  if (read && notify) raiseNotice("pluginUpdated", {nameOrError});
  return read;
}

// The last argument tells a load (false) from an update (true); it is the only difference from
// updateXmlFromFile.
bool PluginContainer::loadXmlFromFile(const std::string &path, std::string &firstName, bool notify) {
  return loadXmlFile(path, *this, firstName, notify, false);
}

bool PluginContainer::loadXml(const std::string &xml, bool notify) {
  std::string firstName;
  return loadXml(xml, firstName, notify);
}

bool PluginContainer::loadXml(const std::string &xml, std::string &firstName, bool notify) {
  return loadXmlText(xml, *this, firstName, notify, false);
}

bool PluginContainer::updateXmlFromFile(const std::string &path, std::string &firstName, bool notify) {
  return loadXmlFile(path, *this, firstName, notify, true);
}

bool PluginContainer::updateXml(const std::string &xml, std::string &firstName, bool notify) {
  return loadXmlText(xml, *this, firstName, notify, true);
}

// The writer reads the plugins' maps: the lock keeps other threads' changes out of a
// save.
bool PluginContainer::saveKLmat(const std::string &pluginName, const std::string &path, const std::string &preview,
                                const std::string &mapsFolder) {
  ScopedLock guard(lock_);
  PluginRecord *plugin = getPlugin(pluginName);
  if (plugin == nullptr) return false;
  // Empty strings become null pointers, which tell the writer that no preview or maps folder was
  // given.
  return saveXmlFile(*this, {plugin}, path, "klmat", preview.empty() ? nullptr : &preview,
                     mapsFolder.empty() ? nullptr : &mapsFolder);
}

bool PluginContainer::saveKLopt(const std::string &path) {
  ScopedLock guard(lock_);
  PluginList plugins;
  // Each pass appends, so the list follows the order of kRenderOptionTypes, and within one type
  // the order of names.
  for (const char *type : kRenderOptionTypes) findPluginsByType(type, plugins);
  return saveXmlFile(*this, plugins, path, "klopt", nullptr, nullptr);
}

bool PluginContainer::loadKLopt(const std::string &path, bool notify) {
  std::string reason;
  return loadKLopt(path, notify, reason);
}

bool PluginContainer::loadKLopt(const std::string &path, bool notify, std::string &reason) {
  // The whole document is read into a scene of its own first: a file that cannot be
  // read, is damaged halfway or holds no render options (a material file) leaves the
  // option plugins as they were.
  Scene staged("__unlikely_prefix__kloptStagingScene");
  reason.clear();
  // The name output of loadXmlFile lands in reason, so its text counts as a reason only when the
  // result is false. Its events are off, since the staging scene is private to this call.
  if (!loadXmlFile(path, staged, reason, false, false, DocumentKind::RenderOptions)) return false;
  // The old options go and the new ones come under one hold of the lock, and the events
  // follow once it is left: no other thread, and no handler, sees (or saves) the scene
  // without its options halfway through the load.
  std::vector<std::vector<std::string>> purged;
  std::set<std::string> loaded;
  {
    ScopedLock guard(lock_);
    for (const char *type : kRenderOptionTypes) {
      // The type goes first and deleteOfTypeLocked appends the names after it, which gives the
      // argument list of one "assetsPurged" event. A type with no plugins adds no event.
      std::vector<std::string> args{type};
      if (deleteOfTypeLocked(type, args)) purged.push_back(std::move(args));
    }
    std::string mainName;
    if (!mergeLoadedPlugins(*this, staged, mainName, &loaded, true)) {
      reason = "Unable to merge the loaded plugins into the scene";
      return false;
    }
  }
  if (notify) {
    // Purges are reported before updates, so an option replaced under the same name is announced
    // as gone first and as present afterwards.
    for (const std::vector<std::string> &args : purged) raiseNotice("assetsPurged", args);
    for (const std::string &name : loaded) raiseNotice("pluginUpdated", {name});
  }
  return true;
}

// No folders are searched and the depth argument is ignored. path changes only on success.
bool PluginContainer::findFile(const std::string &fileName, std::string &path, int) {
  if (!fileOpensForReading(fileName)) return false;
  path = fileName;
  return true;
}

bool PluginContainer::getPluginPrototype(const std::string &className, std::string &json) {
  // The namespace is spelled out because the plain name would find this member and call it again
  // without end.
  return KeloCef::getPluginPrototype(className, json);
}

// Takes no lock, so the caller must hold it. Plain pointers to the record may dangle once the
// map's reference is gone.
bool PluginContainer::removeEntry(const std::string &name) { return plugins_.erase(name) == 1; }

// Only this container's map and lock are involved: an entry in the record's former container stays
// until it is removed there. The name is taken from the record without the checks of newPlugin.
void PluginContainer::adopt(const PluginRef &record) {
  ScopedLock guard(lock_);
  record->owner = this;
  plugins_[record->name] = record;
}

} // namespace KeloCef
