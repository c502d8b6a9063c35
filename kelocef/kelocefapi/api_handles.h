#pragma once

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

struct KeloCefSceneIteratorRecord {
  KeloCefSceneIteratorRecord(KeloCef::Scene *scene, KeloCef::PluginRefMap::const_iterator position)
      : scene(scene), position(position), lock(scene) {}
  KeloCef::Scene *scene;
  KeloCef::PluginRefMap::const_iterator position;
  SceneLockHolder lock;
};

struct KeloCefParamIteratorRecord {
  KeloCefParamIteratorRecord(KeloCef::Scene *scene, KeloCef::PluginRecord *plugin, KeloCef::ValueMap *values,
                             KeloCef::ValueMap::iterator position)
      : scene(scene), plugin(plugin), values(values), position(position), lock(scene) {}
  KeloCef::Scene *scene;
  KeloCef::PluginRecord *plugin;
  KeloCef::ValueMap *values;
  KeloCef::ValueMap::iterator position;
  SceneLockHolder lock;
};

// The scene and plugin handles are the records themselves.
inline KeloCef::Scene *sceneOf(KeloCefScene scene) { return reinterpret_cast<KeloCef::Scene *>(scene); }
inline KeloCefScene handleOf(KeloCef::Scene *scene) { return reinterpret_cast<KeloCefScene>(scene); }
inline KeloCef::PluginRecord *pluginOf(KeloCefPlugin plugin) {
  return reinterpret_cast<KeloCef::PluginRecord *>(plugin);
}
inline KeloCefPlugin handleOf(KeloCef::PluginRecord *plugin) { return reinterpret_cast<KeloCefPlugin>(plugin); }
