#pragma once

#include <map>
#include <mutex>
#include <string>

#include "kelocef/kelocefapi/scene.h"

// The process-wide registry of scenes by id, with the active scene that the interface
// application's requests address. The host's thread and the thread that serves the
// interface application both use it, so it holds a mutex of its own.

namespace KeloCef {

class SceneManager {
public:
  SceneManager();
  SceneManager(const SceneManager &) = delete;
  SceneManager &operator=(const SceneManager &) = delete;
  virtual ~SceneManager();

  // The registered scene or null. The pointer carries no reference: it stays valid
  // until the scene leaves the manager. Callers on other threads take a SceneRef.
  Scene *getScene(const std::string &id);
  SceneRef getSceneRef(const std::string &id);
  // Null when the id is registered; else a new scene, made active when asked.
  Scene *newScene(const std::string &id, bool makeActive);
  SceneRef newSceneRef(const std::string &id, bool makeActive);
  Scene *getOrCreateScene(const std::string &id, bool makeActive);
  // Drops the active scene first; false (and no active scene) when the id is unknown.
  bool setActive(const std::string &id);
  Scene *getActive();
  SceneRef getActiveRef();
  // Drops the active reference first when it is this scene; false when unknown.
  bool deleteScene(const std::string &id);
  // The same for the scene of this serial, found and acted on under one hold of the
  // mutex: a handle whose scene another thread deletes meanwhile never reaches a scene
  // made since under the same id.
  bool setActiveSerial(uint64_t serial);
  bool deleteSceneOfSerial(uint64_t serial);
  // A reference to the scene of this serial while it is registered; empty otherwise.
  SceneRef findRef(uint64_t serial);

private:
  // Taken last: nothing else is locked while it is held, and no scene is destroyed
  // under it (see lock_order.h).
  std::recursive_mutex mutex_;
  using Scenes = std::map<std::string, SceneRef>;
  Scenes scenes_;
  SceneRef active_;

  // Under mutex_: the entry of the scene of this serial, or end.
  Scenes::iterator findSerial(uint64_t serial);
  // Under mutex_: takes the scene out of the registry (and out of active_); the reference
  // returned is released by the caller after the mutex.
  SceneRef remove(Scenes::iterator it);
};

// The one manager of the process, made on first use.
SceneManager &KeloCef_getSceneManager();

} // namespace KeloCef
