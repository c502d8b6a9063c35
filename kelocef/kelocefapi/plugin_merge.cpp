#include "kelocef/kelocefapi/plugin_merge.h"

#include "kelocef/kelocefapi/plugin_container.h"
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
  for (const auto &entry : copy) {
    const std::string &name = entry.first;
    if (name.find('/', 1) != std::string::npos) continue; // only top-level plugins
    std::string merged = name;
    if (!update && target.hasPlugin(name)) {
      merged = uniqueNameIn(target, name);
      if (name == rootName) rootName = merged;
      if (merged.empty() || !source.renamePlugin(name, merged, false)) return false;
    }
    if (names != nullptr) names->insert(merged);
  }
  PluginRefMap moved;
  {
    ScopedLock sourceGuard(source.lockObject());
    moved = source.plugins();
  }
  for (const auto &[name, record] : moved) {
    if (update) {
      if (PluginRecord *existing = target.getPlugin(name)) {
        if (existing->className != record->className) {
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
  source.clear();
  return true;
}

bool findRootPlugin(PluginContainer &container, const std::set<std::string> &names, std::string &out) {
  if (names.size() == 1) {
    out = *names.begin();
    return true;
  }
  std::set<std::string> candidates = names;
  for (const std::string &name : names) {
    PluginRefMap references;
    container.getReferenceClosureMap(name, references);
    bool removedAny = false;
    for (const std::string &other : names)
      if (other != name && references.count(other)) removedAny |= candidates.erase(other) > 0;
    if (removedAny && candidates.size() == 1) {
      out = *candidates.begin();
      return true;
    }
  }
  return false;
}

} // namespace KeloCef
