#include <map>
#include <mutex>
#include <vector>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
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

KeloCef::SceneRef heldScene(KeloCefScene scene) {
  return scene == nullptr ? KeloCef::SceneRef() : manager().findRef(serialOf(scene));
}

// The handle is read from a counted reference: another thread may delete the scene as
// soon as the manager's mutex is left, and its serial must not be read from freed memory.
KELOCEF_API KeloCefScene KeloCef_sceneNew(const char *sceneId, bool makeActive) try {
  if (sceneId == nullptr) return nullptr;
  return handleOf(manager().newSceneRef(sceneId, makeActive));
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneNew");
}

KELOCEF_API KeloCefScene KeloCef_sceneGet(const char *sceneId) try {
  if (sceneId == nullptr) return nullptr;
  return handleOf(manager().getSceneRef(sceneId));
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGet");
}

KELOCEF_API KeloCefScene KeloCef_sceneGetActive() try { return handleOf(manager().getActiveRef()); } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGetActive");
}

// The handle is looked up among the registered scenes rather than read, and the scene it
// names is the one acted on: a handle kept after its scene was deleted names no scene
// (and is never dereferenced), also when a new scene has taken its id since.
KELOCEF_API bool KeloCef_sceneSetActive(KeloCefScene scene) try {
  if (scene == nullptr) return false;
  return manager().setActiveSerial(serialOf(scene));
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneSetActive");
}

KELOCEF_API bool KeloCef_sceneDelete(KeloCefScene scene) try {
  return scene != nullptr && manager().deleteSceneOfSerial(serialOf(scene));
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneDelete");
}

namespace {

// The scenes this thread holds locked, each with a counted reference per hold: a scene
// another thread deletes meanwhile stays whole until its last hold is left.
thread_local std::map<uint64_t, std::vector<KeloCef::SceneRef>> heldLocks;

} // namespace

// Only a registered scene, or one this thread holds locked, is locked (a handle kept
// after its scene was deleted names nothing else), and only a scene this thread locked is
// unlocked. A scene deleted while this thread holds it is locked again through the hold,
// so that each unlock leaves the lock its own lock took, not an earlier hold's.
KELOCEF_API void KeloCef_sceneLock(KeloCefScene scene) try {
  const auto holding = heldLocks.find(serialOf(scene));
  KeloCef::SceneRef held = holding != heldLocks.end() ? holding->second.back() : heldScene(scene);
  if (!held) return;
  held->lock();
  heldLocks[held->serial()].push_back(std::move(held));
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneLock");
}

KELOCEF_API void KeloCef_sceneUnlock(KeloCefScene scene) try {
  const auto it = heldLocks.find(serialOf(scene));
  if (it == heldLocks.end()) return;
  KeloCef::SceneRef held = std::move(it->second.back());
  it->second.pop_back();
  if (it->second.empty()) heldLocks.erase(it);
  // Left before the reference goes: the last reference destroys the scene.
  held->unlock();
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneUnlock");
}

KELOCEF_API void KeloCef_sceneClear(KeloCefScene scene) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (held) held->clear();
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneClear");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneNewPlugin(KeloCefScene scene, const char *name, const char *className,
                                                 bool noExport) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr || className == nullptr) return nullptr;
  std::string finalName;
  if (!held->createPlugin(className, name, finalName, noExport, true, false)) return nullptr;
  return handleOf(held->getPlugin(finalName));
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneNewPlugin");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneGetPlugin(KeloCefScene scene, const char *name) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr) return nullptr;
  return handleOf(held->getPlugin(name));
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGetPlugin");
}

KELOCEF_API bool KeloCef_sceneDeletePlugin(KeloCefScene scene, const char *name) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr) return false;
  return held->deletePlugin(name, true, true, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneDeletePlugin");
}

KELOCEF_API bool KeloCef_sceneRenamePlugin(KeloCefScene scene, const char *oldName, const char *newName) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || oldName == nullptr || newName == nullptr) return false;
  return held->renamePlugin(oldName, newName, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneRenamePlugin");
}

KELOCEF_API bool KeloCef_sceneDuplicatePlugin(KeloCefScene scene, const char *name, const char *newName,
                                              KeloCefString out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr || newName == nullptr || out == nullptr) return false;
  std::string copy;
  if (!held->duplicatePlugin(name, newName, copy, true)) return false;
  out->text = copy;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneDuplicatePlugin");
}

KELOCEF_API bool KeloCef_sceneGetUniqueName(KeloCefScene scene, const char *baseName, KeloCefString out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || baseName == nullptr || out == nullptr) return false;
  std::string name;
  if (!held->getUniqueName(baseName, name)) return false;
  out->text = name;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGetUniqueName");
}

KELOCEF_API bool KeloCef_sceneFindPluginsByType(KeloCefScene scene, const char *type, KeloCefStringList out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || type == nullptr || out == nullptr) return false;
  // The records are read under the lock that found them.
  std::lock_guard<std::recursive_mutex> guard(held->lockObject());
  KeloCef::PluginList found;
  held->findPluginsByType(type, found);
  append(out, found);
  return !found.empty();
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneFindPluginsByType");
}

KELOCEF_API bool KeloCef_getPluginChildrenUrls(KeloCefScene scene, const char *name, KeloCefStringList out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr || out == nullptr) return false;
  KeloCef::PluginList closure;
  {
    std::lock_guard<std::recursive_mutex> guard(held->lockObject());
    if (held->getPlugin(name) == nullptr) return false;
    held->getReferenceClosure(name, closure);
    append(out, closure);
  }
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_getPluginChildrenUrls");
}
