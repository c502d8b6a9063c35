// References between plugins: the reference closure of a plugin, and the deletions
// and copies that keep the references of the other plugins consistent.

#include <algorithm>
#include <map>

#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_json.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/value_text.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

namespace {

// The plugin names that one value holds: the items of a list, or the value itself.
void referencedNames(const ParamDescription &d, const std::string &value, std::vector<std::string> &out) {
  out.clear();
  if (d.isList)
    readList(value, out);
  else
    out.push_back(value);
}

bool byName(const PluginRecord *a, const PluginRecord *b) { return a->name < b->name; }

// "assetsPurged" once per type, in type order, with the type and its names; raised with
// the lock left.
void raisePurged(const std::map<std::string, std::vector<std::string>> &namesByType) {
  for (const auto &[type, names] : namesByType) {
    std::vector<std::string> args{type};
    args.insert(args.end(), names.begin(), names.end());
    raiseNotice("assetsPurged", args);
  }
}

} // namespace

namespace {

// Applies rename (a value in, true when it changed) to every reference of the entries.
template <typename Rename> void renameEachReference(PluginRecord &plugin, ValueMap &values, const Rename &rename) {
  for (auto &[entry, value] : values) {
    const ParamDescription *d = plugin.description(entry);
    if (d == nullptr || !d->refersToPlugins) continue;
    if (!d->isList) {
      rename(value);
      continue;
    }
    std::vector<std::string> items;
    if (!readList(value, items)) continue;
    bool changed = false;
    for (std::string &item : items) changed |= rename(item);
    if (changed) value = formatList(items);
  }
}

} // namespace

void renameReferences(PluginRecord &plugin, ValueMap &values, const std::string &oldName, const std::string &newName) {
  renameEachReference(plugin, values, [&](std::string &value) { return renameReference(value, oldName, newName); });
}

bool renameInOrder(std::string &name, const std::map<std::string, std::string> &renames) {
  if (name.empty() || renames.empty()) return false;
  // The renames that can apply are those of the name's prefixes that end at a '/' (or the
  // whole name); the next one in the map's order after the last that applied is taken,
  // so the result is what the single renames give one after the other.
  bool changed = false;
  const std::string *last = nullptr;
  for (;;) {
    const std::pair<const std::string, std::string> *next = nullptr;
    for (size_t end = name.find('/', 1);; end = name.find('/', end + 1)) {
      const auto it = renames.find(name.substr(0, end));
      if (it != renames.end() && !it->first.empty() && (last == nullptr || it->first > *last) &&
          (next == nullptr || it->first < next->first))
        next = &*it;
      if (end == std::string::npos) break;
    }
    if (next == nullptr) return changed;
    if (name != next->second) {
      name = next->second + name.substr(next->first.size());
      changed = true;
    }
    last = &next->first;
  }
}

void renameReferences(PluginRecord &plugin, ValueMap &values, const std::map<std::string, std::string> &renames) {
  if (renames.empty()) return;
  renameEachReference(plugin, values, [&](std::string &value) { return renameInOrder(value, renames); });
}

void PluginContainer::collectReferences(PluginRecord *plugin, PluginSet &visited) {
  ScopedLock guard(lock_);
  // An explicit stack: reference chains of scenes can be long.
  std::vector<PluginRecord *> pending{plugin};
  std::vector<std::string> names;
  while (!pending.empty()) {
    PluginRecord *current = pending.back();
    pending.pop_back();
    if (current == nullptr || !visited.insert(current).second) continue;
    for (bool fromUserData : {false, true}) {
      for (const auto &[entry, value] : current->values(fromUserData)) {
        if (value.empty()) continue;
        const ParamDescription *d = current->description(entry);
        if (d == nullptr || !d->refersToPlugins) continue;
        referencedNames(*d, value, names);
        for (const std::string &name : names) {
          const auto it = plugins_.find(name);
          if (it != plugins_.end() && !visited.count(it->second.get())) pending.push_back(it->second.get());
        }
      }
    }
  }
}

void PluginContainer::collectReferencesByName(const std::string &name, PluginSet &visited) {
  ScopedLock guard(lock_);
  if (PluginRecord *plugin = getPlugin(name)) collectReferences(plugin, visited);
}

void PluginContainer::getReferenceClosure(const std::string &name, PluginList &out) {
  ScopedLock guard(lock_);
  PluginSet closure;
  collectReferencesByName(name, closure);
  out.insert(out.end(), closure.begin(), closure.end());
  std::sort(out.begin(), out.end(), byName);
}

void PluginContainer::getReferenceClosureMap(const std::string &name, PluginRefMap &out) {
  ScopedLock guard(lock_);
  PluginSet closure;
  collectReferencesByName(name, closure);
  for (PluginRecord *plugin : closure) out[plugin->name] = PluginRef(plugin);
}

void PluginContainer::getPluginFullJSON(const std::string &name, std::map<std::string, std::string> &out) {
  ScopedLock guard(lock_);
  PluginList closure;
  getReferenceClosure(name, closure);
  const int version = PluginDescriptions::version();
  for (PluginRecord *plugin : closure) {
    std::string json;
    appendPluginJSON(json, *plugin, version);
    out[plugin->name] = std::move(json);
  }
}

bool PluginContainer::getPluginFullJSONString(const std::string &name, std::string &json) {
  std::map<std::string, std::string> byPluginName;
  getPluginFullJSON(name, byPluginName);
  if (byPluginName.empty()) return false;
  json.assign(1, '[');
  for (auto it = byPluginName.rbegin(); it != byPluginName.rend(); ++it) {
    if (it != byPluginName.rbegin()) json += ',';
    json += it->second;
  }
  json += ']';
  return true;
}

bool PluginContainer::copyPluginRenamed(PluginRecord &source, const std::string &oldRoot, const std::string &newRoot,
                                        std::string &nameOut) {
  ScopedLock guard(lock_);
  std::string name = source.name;
  if (!renameReference(name, oldRoot, newRoot)) return true; // outside the subtree: the copy keeps referring to it
  PluginRecord *copy = newPlugin(source.className, name, source.type, source.noExport);
  if (copy == nullptr) return false;
  nameOut = copy->name;
  copy->params = source.params;
  copy->userData = source.userData;
  renameReferences(*copy, copy->params, oldRoot, newRoot);
  renameReferences(*copy, copy->userData, oldRoot, newRoot);
  return true;
}

void PluginContainer::clearReferencesInto(const std::vector<std::string> &removed) {
  if (removed.empty()) return;
  ScopedLock guard(lock_);
  // A reference to a removed plugin, or below one to a name no plugin holds any more,
  // points into what was deleted and is cleared. Cutting the removed part off instead
  // would turn "/Mat/Missing" into "/Missing", a link to whatever plugin has that name.
  // A name that a plugin holds again (one put in the removed one's place) keeps its
  // references.
  const auto intoRemoved = [&](std::string &value) {
    if (value.empty() || plugins_.count(value)) return false;
    for (const std::string &gone : removed)
      if (value == gone || isChildName(value, gone)) {
        value.clear();
        return true;
      }
    return false;
  };
  for (const auto &entry : plugins_) {
    PluginRecord &other = *entry.second;
    renameEachReference(other, other.params, intoRemoved);
    renameEachReference(other, other.userData, intoRemoved);
  }
}

bool PluginContainer::deletePlugin(const std::string &name, bool notify, bool clearReferences, bool withChildren) {
  ScopedLock guard(lock_);
  PluginRecord *plugin = getPlugin(name);
  if (plugin == nullptr) return false;
  const std::string type = plugin->type;
  const std::string className = plugin->className;
  std::vector<std::string> removed;
  if (withChildren) {
    std::vector<std::string> children;
    for (PluginRecord *child : getChildren(name)) children.push_back(child->name);
    for (const std::string &child : children)
      if (removeEntry(child)) removed.push_back(child);
  }
  if (removeEntry(name)) removed.push_back(name);
  if (removed.empty()) return false;
  if (clearReferences) clearReferencesInto(removed);
  if (notify) {
    guard.unlock();
    raiseNotice("pluginDeleted", {name, type, className});
  }
  return true;
}

bool PluginContainer::purgeUnused(const std::set<std::string> &names, bool notify) {
  // The records are found and purged under one hold of the lock: once it is left,
  // another thread may delete them.
  ScopedLock guard(lock_);
  PluginSet candidates;
  for (const std::string &name : names)
    if (PluginRecord *plugin = getPlugin(name)) candidates.insert(plugin);
  if (candidates.empty()) return false;
  PurgedNames purged;
  const bool result = purgeLocked(candidates, purged);
  guard.unlock();
  if (notify) raisePurged(purged);
  return result;
}

bool PluginContainer::purgeUnusedPlugins(const PluginSet &candidates, bool notify) {
  ScopedLock guard(lock_);
  PurgedNames purged;
  const bool result = purgeLocked(candidates, purged);
  guard.unlock();
  if (notify) raisePurged(purged);
  return result;
}

bool PluginContainer::purgeLocked(const PluginSet &candidateSet, PurgedNames &namesByType) {
  // Only records of this container count, visited in name order. The candidates are
  // compared, never read: one that another thread has deleted is simply not found.
  PluginList candidates;
  for (const auto &entry : plugins_)
    if (candidateSet.count(entry.second.get())) candidates.push_back(entry.second.get());
  const PluginSet isCandidate(candidates.begin(), candidates.end());

  PluginSet used;
  for (const auto &entry : plugins_)
    if (!isCandidate.count(entry.second.get())) collectReferences(entry.second.get(), used);
  for (size_t before = 0; before != used.size();) {
    before = used.size();
    for (PluginRecord *candidate : candidates)
      if (used.count(candidate)) {
        // collectReferences stops at plugins already in the set, so the
        // candidate's own closure is gathered apart and then merged.
        PluginSet closure;
        collectReferences(candidate, closure);
        used.insert(closure.begin(), closure.end());
      }
  }
  if (candidates.empty()) return false;

  std::vector<std::string> toDelete;
  for (PluginRecord *candidate : candidates)
    if (!used.count(candidate)) {
      namesByType[candidate->type].push_back(candidate->name);
      toDelete.push_back(candidate->name);
    }
  // A name that an earlier deletion removed as a child is not found again.
  for (const std::string &name : toDelete) deletePlugin(name, false, true, true);
  return true;
}

bool PluginContainer::deleteOfTypeLocked(const std::string &type, std::vector<std::string> &deleted) {
  PluginList ofType;
  findPluginsByType(type, ofType);
  if (ofType.empty()) return false;
  std::vector<std::string> names;
  for (PluginRecord *plugin : ofType) names.push_back(plugin->name);
  for (const std::string &name : names)
    if (deletePlugin(name, false, true, true)) deleted.push_back(name);
  return true;
}

bool PluginContainer::deletePluginsOfType(const std::string &type, bool notify) {
  ScopedLock guard(lock_);
  std::vector<std::string> args{type};
  if (!deleteOfTypeLocked(type, args)) return true;
  if (notify) {
    guard.unlock();
    raiseNotice("assetsPurged", args);
  }
  return true;
}

} // namespace KeloCef
