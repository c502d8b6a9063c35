#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"

// Walks over the plugins of a scene (in name order) and over the parameters or user data
// of a plugin. Every iterator holds the scene's lock while it lives, so a walk sees a
// scene no other thread changes; the walker deletes its iterators on its own thread.
// Once the scene is deleted (a deletion needs no scene lock) or the walker deletes the
// plugin, the iterators answer nothing and a step takes them to the end.

namespace {

KeloCefSceneIterator sceneIterator(KeloCefScene scene, bool atEnd) {
  KeloCef::SceneRef held = heldScene(scene);
  if (!held) return nullptr;
  // The lock is entered before the first name is read.
  auto *it = new KeloCefSceneIteratorRecord(std::move(held));
  const KeloCef::PluginRefMap &plugins = it->scene->plugins();
  it->atEnd = atEnd || plugins.empty();
  if (!it->atEnd) it->name = plugins.begin()->first;
  return it;
}

// The scene's plugin map while the scene is not deleted; null once it is.
const KeloCef::PluginRefMap *pluginsOf(const KeloCef::SceneRef &scene) {
  return scene->isDeleted() ? nullptr : &scene->plugins();
}

// The plugin's map while the scene still holds that very record; null once it is gone.
KeloCef::ValueMap *valuesOf(KeloCefParamIterator it) {
  const KeloCef::PluginRefMap *held = pluginsOf(it->scene);
  if (held == nullptr) return nullptr;
  const KeloCef::PluginRefMap &plugins = *held;
  const auto found = plugins.find(it->plugin->name);
  if (found == plugins.end() || found->second.get() != it->plugin.get()) return nullptr;
  return &it->plugin->values(it->userData);
}

// The entry the iterator stands at; null at the end, once the plugin is gone, or when
// the entry was removed.
std::pair<const std::string, std::string> *entryOf(KeloCefParamIterator it) {
  KeloCef::ValueMap *values = valuesOf(it);
  if (values == nullptr || it->atEnd) return nullptr;
  const auto found = values->find(it->key);
  return found == values->end() ? nullptr : &*found;
}

KeloCefParamIterator paramIterator(KeloCefScene scene, KeloCefPlugin plugin, bool userData, bool atEnd) {
  if (plugin == nullptr) return nullptr;
  KeloCef::SceneRef held = heldScene(scene);
  if (!held) return nullptr;
  // The lock is entered first; the record is counted only while the scene holds it.
  auto *it = new KeloCefParamIteratorRecord(std::move(held), KeloCef::PluginRef(), userData);
  const KeloCef::PluginRefMap &plugins = it->scene->plugins();
  const auto found = plugins.find(pluginOf(plugin)->name);
  if (found == plugins.end() || found->second.get() != pluginOf(plugin)) {
    delete it;
    return nullptr;
  }
  it->plugin = found->second;
  const KeloCef::ValueMap &values = it->plugin->values(userData);
  it->atEnd = atEnd || values.empty();
  if (!it->atEnd) it->key = values.begin()->first;
  return it;
}

} // namespace

KELOCEF_API KeloCefSceneIterator KeloCef_sceneBegin(KeloCefScene scene) try {
  return sceneIterator(scene, false);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneBegin");
}

KELOCEF_API KeloCefSceneIterator KeloCef_sceneEnd(KeloCefScene scene) try {
  return sceneIterator(scene, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneEnd");
}

KELOCEF_API void KeloCef_sceneIteratorNext(KeloCefSceneIterator it) try {
  if (it == nullptr || it->atEnd) return;
  const KeloCef::PluginRefMap *held = pluginsOf(it->scene);
  if (held == nullptr) {
    // The scene is deleted (by any thread): the walk ends rather than stand still.
    it->atEnd = true;
    it->name.clear();
    return;
  }
  const KeloCef::PluginRefMap &plugins = *held;
  const auto next = plugins.upper_bound(it->name);
  it->atEnd = next == plugins.end();
  it->name = it->atEnd ? std::string() : next->first;
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneIteratorNext");
}

KELOCEF_API bool KeloCef_sceneIteratorIsEqual(KeloCefSceneIterator a, KeloCefSceneIterator b) try {
  return a != nullptr && b != nullptr && a->scene.get() == b->scene.get() && a->atEnd == b->atEnd && a->name == b->name;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneIteratorIsEqual");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneIteratorDeref(KeloCefSceneIterator it) try {
  if (it == nullptr || it->atEnd) return nullptr;
  const KeloCef::PluginRefMap *plugins = pluginsOf(it->scene);
  if (plugins == nullptr) return nullptr;
  const auto found = plugins->find(it->name);
  return found == plugins->end() ? nullptr : handleOf(found->second.get());
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneIteratorDeref");
}

KELOCEF_API KeloCefSceneIterator KeloCef_sceneIteratorCopy(KeloCefSceneIterator it) try {
  if (it == nullptr) return nullptr;
  auto *copy = new KeloCefSceneIteratorRecord(it->scene);
  copy->atEnd = it->atEnd;
  copy->name = it->name;
  return copy;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneIteratorCopy");
}

KELOCEF_API void KeloCef_sceneIteratorDelete(KeloCefSceneIterator it) try { delete it; } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneIteratorDelete");
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginBeginParams(KeloCefScene scene, KeloCefPlugin plugin) try {
  return paramIterator(scene, plugin, false, false);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginBeginParams");
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginEndParams(KeloCefScene scene, KeloCefPlugin plugin) try {
  return paramIterator(scene, plugin, false, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginEndParams");
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginBeginUserData(KeloCefScene scene, KeloCefPlugin plugin) try {
  return paramIterator(scene, plugin, true, false);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginBeginUserData");
}

KELOCEF_API KeloCefParamIterator KeloCef_pluginEndUserData(KeloCefScene scene, KeloCefPlugin plugin) try {
  return paramIterator(scene, plugin, true, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_pluginEndUserData");
}

KELOCEF_API void KeloCef_paramIteratorNext(KeloCefParamIterator it) try {
  if (it == nullptr || it->atEnd) return;
  KeloCef::ValueMap *values = valuesOf(it);
  if (values == nullptr) {
    // The plugin or its scene is gone: the walk ends rather than stand still.
    it->atEnd = true;
    it->key.clear();
    return;
  }
  const auto next = values->upper_bound(it->key);
  it->atEnd = next == values->end();
  it->key = it->atEnd ? std::string() : next->first;
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_paramIteratorNext");
}

KELOCEF_API bool KeloCef_paramIteratorIsEqual(KeloCefParamIterator a, KeloCefParamIterator b) try {
  return a != nullptr && b != nullptr && a->plugin.get() == b->plugin.get() && a->userData == b->userData &&
         a->atEnd == b->atEnd && a->key == b->key;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_paramIteratorIsEqual");
}

KELOCEF_API KeloCefString KeloCef_paramIteratorGetName(KeloCefParamIterator it, KeloCefString out) try {
  if (it == nullptr || out == nullptr || valuesOf(it) == nullptr) return nullptr;
  if (it->atEnd) return out;
  const auto *entry = entryOf(it);
  if (entry == nullptr) return nullptr;
  out->text = entry->first;
  return out;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_paramIteratorGetName");
}

KELOCEF_API KeloCefString KeloCef_paramIteratorGetValue(KeloCefParamIterator it, KeloCefString out) try {
  if (it == nullptr || out == nullptr || valuesOf(it) == nullptr) return nullptr;
  if (it->atEnd) return out;
  const auto *entry = entryOf(it);
  if (entry == nullptr) return nullptr;
  out->text = entry->second;
  return out;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_paramIteratorGetValue");
}

// In place: no check against the description, no event, no frame-texture update.
KELOCEF_API void KeloCef_paramIteratorSetValue(KeloCefParamIterator it, const char *value) try {
  if (it == nullptr || value == nullptr) return;
  if (auto *entry = entryOf(it)) entry->second = value;
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_paramIteratorSetValue");
}

KELOCEF_API KeloCefParamIterator KeloCef_paramIteratorCopy(KeloCefParamIterator it) try {
  if (it == nullptr) return nullptr;
  auto *copy = new KeloCefParamIteratorRecord(it->scene, it->plugin, it->userData);
  copy->atEnd = it->atEnd;
  copy->key = it->key;
  return copy;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_paramIteratorCopy");
}

KELOCEF_API void KeloCef_paramIteratorDelete(KeloCefParamIterator it) try { delete it; } catch (...) {
  KeloCef::failedAtBoundary("KeloCef_paramIteratorDelete");
}
