#include "kelocef/kelocefapi/plugin_merge.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/value_text.h"
#include "kelocef/kelocefapi/scene.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

namespace {

// Target names are unique names of a scene; a plain container has no "#" rule, so it
// numbers like the scene does.
std::string uniqueNameIn(PluginContainer &target, const std::string &name) {
  if (auto *scene = dynamic_cast<Scene *>(&target)) {
    std::string unique;
    if (scene->getUniqueName(name, unique)) return unique;
    return std::string();
  }
  std::string candidate = name;
  for (int n = 1; target.hasPlugin(candidate); ++n) candidate = name + "#" + std::to_string(n);
  return candidate;
}

} // namespace

bool mergeLoadedPlugins(PluginContainer &target, Scene &source, std::string &rootName, std::set<std::string> *names,
                        bool update) {
  ScopedLock guard(target.lockObject());
  PluginRefMap copy;
  {
    ScopedLock sourceGuard(source.lockObject());
    copy = source.plugins();
  }
  // A top-level plugin whose name the target has takes a unique name, its children with
  // it, one after the other as the scene's rename would move them. The source's names
  // are followed here, so a rename costs the plugins it moves, and every reference is
  // rewritten once at the end: a document of many plugins is merged in time that follows
  // its plugins, not their number squared.
  std::set<std::string> current;
  for (const auto &entry : copy) current.insert(entry.first);
  std::map<std::string, std::string> renames;
  for (const auto &entry : copy) {
    const std::string &name = entry.first;
    if (name.find('/', 1) != std::string::npos) continue; // only top-level plugins
    std::string merged = name;
    if (!update && target.hasPlugin(name)) {
      merged = uniqueNameIn(target, name);
      if (name == rootName) rootName = merged;
      std::string landing;
      if (merged.empty() || !normalizePluginName(merged, landing) || landing.empty() || current.count(landing))
        return false;
      // The plugin and its children land under the new name; a landing place taken by a
      // plugin that stays refuses the merge.
      std::vector<std::string> moving{name};
      const std::string prefix = name + "/";
      for (auto it = current.lower_bound(prefix); it != current.end() && it->compare(0, prefix.size(), prefix) == 0;
           ++it)
        moving.push_back(*it);
      const std::set<std::string> leaving(moving.begin(), moving.end());
      for (const std::string &moved : moving) {
        const std::string to = landing + moved.substr(name.size());
        if (current.count(to) && !leaving.count(to)) return false;
      }
      for (const std::string &moved : moving) current.erase(moved);
      for (const std::string &moved : moving) current.insert(landing + moved.substr(name.size()));
      renames[name] = landing;
      PreviewManager::instance().renameCurrentAsset(name, landing);
    }
    if (names != nullptr) names->insert(merged);
  }
  PluginRefMap moved;
  {
    ScopedLock sourceGuard(source.lockObject());
    for (const auto &[name, record] : copy) {
      std::string landing = name;
      renameInOrder(landing, renames);
      record->name = landing;
      renameReferences(*record, record->params, renames);
      renameReferences(*record, record->userData, renames);
      moved[landing] = record;
    }
  }
  // What an update replaced by a plugin of another class, with the children that went
  // with it: the references into them that nothing loaded takes up again are cleared.
  std::vector<std::string> replaced;
  for (const auto &[name, record] : moved) {
    if (update) {
      if (PluginRecord *existing = target.getPlugin(name)) {
        if (existing->className != record->className) {
          for (PluginRecord *child : target.getChildren(name)) replaced.push_back(child->name);
          replaced.push_back(name);
          target.deletePlugin(name, false, false, true);
        } else {
          // Entries the loaded plugin does not give keep their values.
          record->params.insert(existing->params.begin(), existing->params.end());
          record->userData.insert(existing->userData.begin(), existing->userData.end());
        }
      }
    }
    target.adopt(record);
  }
  target.clearReferencesInto(replaced);
  source.clear();
  return true;
}

bool findRootPlugin(PluginContainer &container, const std::set<std::string> &names, std::string &out) {
  if (names.empty()) return false;
  if (names.size() == 1) {
    out = *names.begin();
    return true;
  }
  // The names are taken in order, and each one takes every other name that its references
  // reach out of the candidates; the answer is the one left when a step leaves one. Name
  // x thus goes at the first step j (j != x) whose name reaches it, and that step is found
  // for all names in one walk per name that visits a plugin at most twice in all: every
  // plugin keeps the two first steps that reached it, and a plugin that already has two
  // can give later steps nothing (its references have those two as well). Work and memory
  // follow the plugins and references, not the paths through them.
  constexpr size_t kNone = static_cast<size_t>(-1);
  ScopedLock guard(container.lockObject());
  const PluginRefMap &plugins = container.plugins();
  auto referenced = [&plugins](PluginRecord *plugin, std::vector<PluginRecord *> &out) {
    std::vector<std::string> items;
    for (bool fromUserData : {false, true}) {
      for (const auto &[entry, value] : plugin->values(fromUserData)) {
        const ParamDescription *d = value.empty() ? nullptr : plugin->description(entry);
        if (d == nullptr || !d->refersToPlugins) continue;
        items.clear();
        if (d->isList)
          readList(value, items);
        else
          items.push_back(value);
        for (const std::string &item : items) {
          const auto it = plugins.find(item);
          if (it != plugins.end()) out.push_back(it->second.get());
        }
      }
    }
  };
  std::vector<PluginRecord *> sources;
  for (const std::string &name : names) {
    const auto it = plugins.find(name);
    sources.push_back(it != plugins.end() ? it->second.get() : nullptr);
  }
  struct Steps {
    size_t first = kNone, second = kNone;
  };
  std::unordered_map<PluginRecord *, Steps> reached;
  std::vector<PluginRecord *> pending;
  for (size_t step = 0; step < sources.size(); ++step) {
    if (sources[step] == nullptr) continue;
    pending.clear();
    referenced(sources[step], pending);
    while (!pending.empty()) {
      PluginRecord *plugin = pending.back();
      pending.pop_back();
      Steps &steps = reached[plugin];
      if (steps.first == step || steps.second != kNone) continue;
      (steps.first == kNone ? steps.first : steps.second) = step;
      referenced(plugin, pending);
    }
  }
  // The step that takes each name out (kNone: none does), in the order of the names.
  std::vector<std::pair<size_t, size_t>> removal; // (step, name index)
  for (size_t x = 0; x < sources.size(); ++x) {
    size_t step = kNone;
    if (sources[x] != nullptr) {
      const auto it = reached.find(sources[x]);
      if (it != reached.end()) step = it->second.first != x ? it->second.first : it->second.second;
    }
    removal.emplace_back(step, x);
  }
  std::sort(removal.begin(), removal.end());
  const size_t n = removal.size();
  // One name is left after the step that takes the last but one, unless that step takes
  // the last one too.
  if (removal[n - 2].first == kNone || removal[n - 1].first == removal[n - 2].first) return false;
  out = *std::next(names.begin(), static_cast<long>(removal[n - 1].second));
  return true;
}

} // namespace KeloCef
