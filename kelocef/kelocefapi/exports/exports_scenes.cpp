#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene_manager.h"

// The scene registry, scene locking and the plugin operations of a scene: each export
// tests its arguments, calls one operation of the scene manager or the scene, and
// converts the result. Events are raised by the operations, after the scene lock.

namespace {

KeloCef::SceneManager &manager() { return KeloCef::KeloCef_getSceneManager(); }

void append(KeloCefStringList out, const KeloCef::PluginList &plugins) {
  for (const KeloCef::PluginRecord *plugin : plugins) out->items.push_back(plugin->name);
}

} // namespace

KELOCEF_API KeloCefScene KeloCef_sceneNew(const char *sceneId, bool makeActive) {
  if (sceneId == nullptr) return nullptr;
  return handleOf(manager().newScene(sceneId, makeActive));
}

KELOCEF_API KeloCefScene KeloCef_sceneGet(const char *sceneId) {
  if (sceneId == nullptr) return nullptr;
  return handleOf(manager().getScene(sceneId));
}

KELOCEF_API KeloCefScene KeloCef_sceneGetActive() { return handleOf(manager().getActive()); }

// The handle is looked up among the registered scenes rather than read: a handle kept
// after its scene was deleted names no scene (and is never dereferenced).
KELOCEF_API bool KeloCef_sceneSetActive(KeloCefScene scene) {
  if (scene == nullptr) return false;
  std::string id;
  if (!manager().findId(sceneOf(scene), id)) {
    manager().clearActive();
    return false;
  }
  return manager().setActive(id);
}

KELOCEF_API bool KeloCef_sceneDelete(KeloCefScene scene) {
  std::string id;
  if (scene == nullptr || !manager().findId(sceneOf(scene), id)) return false;
  return manager().deleteScene(id);
}

KELOCEF_API void KeloCef_sceneLock(KeloCefScene scene) {
  if (scene != nullptr) sceneOf(scene)->lock();
}

KELOCEF_API void KeloCef_sceneUnlock(KeloCefScene scene) {
  if (scene != nullptr) sceneOf(scene)->unlock();
}

KELOCEF_API void KeloCef_sceneClear(KeloCefScene scene) {
  if (scene != nullptr) sceneOf(scene)->clear();
}

KELOCEF_API KeloCefPlugin KeloCef_sceneNewPlugin(KeloCefScene scene, const char *name, const char *className,
                                                 bool noExport) {
  if (scene == nullptr || name == nullptr || className == nullptr) return nullptr;
  std::string finalName;
  if (!sceneOf(scene)->createPlugin(className, name, finalName, noExport, true, false)) return nullptr;
  return handleOf(sceneOf(scene)->getPlugin(finalName));
}

KELOCEF_API KeloCefPlugin KeloCef_sceneGetPlugin(KeloCefScene scene, const char *name) {
  if (scene == nullptr || name == nullptr) return nullptr;
  return handleOf(sceneOf(scene)->getPlugin(name));
}

KELOCEF_API bool KeloCef_sceneDeletePlugin(KeloCefScene scene, const char *name) {
  if (scene == nullptr || name == nullptr) return false;
  return sceneOf(scene)->deletePlugin(name, true, true, true);
}

KELOCEF_API bool KeloCef_sceneRenamePlugin(KeloCefScene scene, const char *oldName, const char *newName) {
  if (scene == nullptr || oldName == nullptr || newName == nullptr) return false;
  return sceneOf(scene)->renamePlugin(oldName, newName, true);
}

KELOCEF_API bool KeloCef_sceneDuplicatePlugin(KeloCefScene scene, const char *name, const char *newName,
                                              KeloCefString out) {
  if (scene == nullptr || name == nullptr || newName == nullptr || out == nullptr) return false;
  std::string copy;
  if (!sceneOf(scene)->duplicatePlugin(name, newName, copy, true)) return false;
  out->text = copy;
  return true;
}

KELOCEF_API bool KeloCef_sceneGetUniqueName(KeloCefScene scene, const char *baseName, KeloCefString out) {
  if (scene == nullptr || baseName == nullptr || out == nullptr) return false;
  std::string name;
  if (!sceneOf(scene)->getUniqueName(baseName, name)) return false;
  out->text = name;
  return true;
}

KELOCEF_API bool KeloCef_sceneFindPluginsByType(KeloCefScene scene, const char *type, KeloCefStringList out) {
  if (scene == nullptr || type == nullptr || out == nullptr) return false;
  KeloCef::PluginList found;
  sceneOf(scene)->findPluginsByType(type, found);
  append(out, found);
  return !found.empty();
}

KELOCEF_API bool KeloCef_getPluginChildrenUrls(KeloCefScene scene, const char *name, KeloCefStringList out) {
  if (scene == nullptr || name == nullptr || out == nullptr) return false;
  KeloCef::PluginList closure;
  {
    std::lock_guard<std::recursive_mutex> guard(sceneOf(scene)->lockObject());
    if (sceneOf(scene)->getPlugin(name) == nullptr) return false;
    sceneOf(scene)->getReferenceClosure(name, closure);
    append(out, closure);
  }
  return true;
}
