/*
 * Keeps the scenes by id, together with the active one, under a single recursive mutex. A scene
 * enters through newSceneRef, which newScene and getOrCreateScene build on, and leaves through
 * remove, which both delete methods share. The active scene is also a registered one, because
 * remove clears active_ along with the entry. The methods that return a plain pointer drop their
 * own reference at once, so the registry's reference is what keeps that scene alive.
 */
#include "kelocef/kelocefapi/scene_manager.h"

#include "kelocef/kelocefapi/fork_locks.h"

namespace KeloCef {

// A forked child of the host makes and finds its scenes here.
SceneManager::SceneManager() { holdAcrossFork(mutex_); }

SceneManager::~SceneManager() {
  forgetAcrossFork(mutex_);
  // The scenes go after the mutex is left: their destruction takes their own locks.
  std::map<std::string, SceneRef> scenes;
  SceneRef active;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    active = std::move(active_);
    scenes.swap(scenes_);
  }
}

Scene *SceneManager::getScene(const std::string &id) { return getSceneRef(id).get(); }

SceneRef SceneManager::getSceneRef(const std::string &id) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = scenes_.find(id);
  return it == scenes_.end() ? SceneRef() : it->second;
}

Scene *SceneManager::newScene(const std::string &id, bool makeActive) { return newSceneRef(id, makeActive).get(); }

SceneRef SceneManager::newSceneRef(const std::string &id, bool makeActive) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // A taken id is refused, not replaced: the registered scene and the active one stay as they are.
  if (scenes_.count(id)) return SceneRef();
  SceneRef scene(new Scene(id));
  scenes_[id] = scene;
  if (makeActive) active_ = scene;
  return scene;
}

Scene *SceneManager::getOrCreateScene(const std::string &id, bool makeActive) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // getScene, newScene and setActive lock mutex_ again, which works because it is recursive.
  // Holding it here keeps another thread from adding or deleting the id between the lookup and the
  // creation.
  Scene *scene = getScene(id);
  if (scene == nullptr) scene = newScene(id, false);
  if (makeActive) setActive(id);
  return scene;
}

bool SceneManager::setActive(const std::string &id) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Cleared before the lookup, so an unknown id leaves nothing active. The scene survives this,
  // since scenes_ still holds a reference to it.
  active_.reset();
  const auto it = scenes_.find(id);
  if (it == scenes_.end()) return false;
  active_ = it->second;
  return true;
}

Scene *SceneManager::getActive() { return getActiveRef().get(); }

SceneRef SceneManager::getActiveRef() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return active_;
}

bool SceneManager::deleteScene(const std::string &id) {
  SceneRef removed; // released after the mutex, so a scene's destruction runs outside it
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = scenes_.find(id);
  if (it == scenes_.end()) return false;
  removed = remove(it);
  return true;
}

bool SceneManager::setActiveSerial(uint64_t serial) {
  SceneRef dropped; // released after the mutex
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  dropped = std::move(active_);
  const auto it = findSerial(serial);
  if (it == scenes_.end()) return false;
  active_ = it->second;
  return true;
}

bool SceneManager::deleteSceneOfSerial(uint64_t serial) {
  SceneRef removed; // released after the mutex, so a scene's destruction runs outside it
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = findSerial(serial);
  if (it == scenes_.end()) return false;
  removed = remove(it);
  return true;
}

SceneRef SceneManager::findRef(uint64_t serial) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = findSerial(serial);
  return it == scenes_.end() ? SceneRef() : it->second;
}

SceneManager::Scenes::iterator SceneManager::findSerial(uint64_t serial) {
  // The map is ordered by id, so a serial can only be found by walking the entries.
  for (auto it = scenes_.begin(); it != scenes_.end(); ++it)
    if (it->second->serial() == serial) return it;
  return scenes_.end();
}

SceneRef SceneManager::remove(Scenes::iterator it) {
  // Compared first, because the move below empties it->second.
  if (active_.get() == it->second.get()) active_.reset();
  SceneRef removed = std::move(it->second);
  scenes_.erase(it);
  removed->markDeleted();
  return removed;
}

SceneManager &KeloCef_getSceneManager() {
  // Never destroyed: a thread may still reach the scenes at exit.
  static SceneManager *manager = new SceneManager;
  return *manager;
}

} // namespace KeloCef
