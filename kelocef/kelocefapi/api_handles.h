#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene.h"

// What stands behind the text handles of the exported interface.
struct KeloCefStringRecord {
  std::string text;
};

struct KeloCefStringListRecord {
  std::vector<std::string> items;
};

struct KeloCefStringMapRecord {
  std::map<std::string, std::string> entries;
  // A new map's cursor stands past the last entry.
  std::map<std::string, std::string>::const_iterator cursor = entries.end();
};

// Enters a scene's recursive lock when made and leaves it once when released (a second
// release does nothing). The thread that made it releases it.
class SceneLockHolder {
public:
  explicit SceneLockHolder(KeloCef::Scene *scene) : scene_(scene) { scene_->lock(); }
  SceneLockHolder(const SceneLockHolder &) = delete;
  SceneLockHolder &operator=(const SceneLockHolder &) = delete;
  ~SceneLockHolder() { release(); }
  void release() {
    if (scene_ != nullptr) scene_->unlock();
    scene_ = nullptr;
  }

private:
  KeloCef::Scene *scene_;
};

// Iterators keep the name they stand at rather than a position in a map: a plugin or
// entry deleted on the walker's own thread (the lock is recursive) leaves no dangling
// position, and the next step goes on from the name. They hold a counted reference to
// their scene, so a scene deleted while they live stays readable to them; once it is
// deleted they answer nothing. The reference is declared before the lock holder, so the
// lock is left before the reference goes.
struct KeloCefSceneIteratorRecord {
  explicit KeloCefSceneIteratorRecord(KeloCef::SceneRef scene) : scene(std::move(scene)), lock(this->scene.get()) {}
  KeloCef::SceneRef scene;
  bool atEnd = true;
  std::string name; // the plugin's name unless atEnd
  SceneLockHolder lock;
};

// The iterator holds its plugin, so the record outlives a deletion; once the scene no
// longer holds it, or the scene is deleted, the iterator answers failure.
struct KeloCefParamIteratorRecord {
  KeloCefParamIteratorRecord(KeloCef::SceneRef scene, KeloCef::PluginRef plugin, bool userData)
      : scene(std::move(scene)), plugin(std::move(plugin)), userData(userData), lock(this->scene.get()) {}
  KeloCef::SceneRef scene;
  KeloCef::PluginRef plugin;
  bool userData;
  bool atEnd = true;
  std::string key; // the entry's name unless atEnd
  SceneLockHolder lock;
};

// The registered scene behind a scene handle, held for the length of one export: another
// thread's KeloCef_sceneDelete cannot free it mid-call, and a handle kept after its scene
// was deleted names nothing (it is compared, never read). Empty for null.
KeloCef::SceneRef heldScene(KeloCefScene scene);

// A scene handle is the scene's serial, never its address: a handle kept after its scene
// was deleted must name nothing, also once a new scene takes the freed memory. A plugin
// handle is the record itself (valid while the host holds the scene's lock).
inline uint64_t serialOf(KeloCefScene scene) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(scene)); }
// Made from a counted reference, so that the serial is read while the scene is sure to
// stand (another thread may delete it the moment the registry is left).
inline KeloCefScene handleOf(const KeloCef::SceneRef &scene) {
  return scene ? reinterpret_cast<KeloCefScene>(static_cast<uintptr_t>(scene->serial())) : nullptr;
}
inline KeloCef::PluginRecord *pluginOf(KeloCefPlugin plugin) {
  return reinterpret_cast<KeloCef::PluginRecord *>(plugin);
}
inline KeloCefPlugin handleOf(KeloCef::PluginRecord *plugin) { return reinterpret_cast<KeloCefPlugin>(plugin); }
