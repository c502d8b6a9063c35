#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "kelocef/kelocefapi/plugin_container.h"

// A scene: a plugin container with an id, folders to search for the files its plugins
// name, and a cache of the files already found.

namespace KeloCef {

class Scene : public PluginContainer {
public:
  explicit Scene(std::string id);
  ~Scene() override;

  // Adds the file's folder to the search folders before reading it.
  bool loadXmlFromFile(const std::string &path, std::string &firstName, bool notify) override;
  // The cache, then the name itself, then each search folder to depth levels.
  bool findFile(const std::string &fileName, std::string &path, int depth) override;
  // loadXmlFromFile for a material file: a document that holds nothing but render
  // options is refused with the reason in firstName, and the scene (its search folders
  // too) stays as it was.
  bool loadMaterialFromFile(const std::string &path, std::string &firstName, bool notify);

  const std::string &getId() const { return id_; }
  // A number no other scene of this process has had or will have: what the host's
  // handle names. An address would not do, since a scene made after another was freed
  // may be given the freed one's memory, and a handle kept past the deletion would then
  // name the new scene.
  uint64_t serial() const { return serial_; }
  void setPath(const std::string &path);

  void addSearchPath(const std::string &folder);
  // Empties the search folders and the cache of found files.
  void clearSearchPaths();
  std::set<std::string> getSearchPaths();
  // The search folders and the files already found, taken together (what a preview
  // needs to find files where this scene finds them).
  struct FileLookup {
    std::set<std::string> folders;
    std::map<std::string, std::string> found;
  };
  FileLookup fileLookup();
  // In place of this scene's own.
  void setFileLookup(FileLookup lookup);
  // Re-points every file-valued entry whose file is found in the search folders;
  // "pluginUpdated" with the root name of each changed plugin when notify.
  void searchForFiles(int depth, bool notify);

  // base when free, else its stem with the next free "#" number; false when base is
  // not a valid plugin name.
  bool getUniqueName(const std::string &base, std::string &name);

  // Renames the plugin and its children and rewrites every reference to them. False,
  // with nothing changed, when the new name (or a child's new name) is taken; true
  // also when no plugin had the old name. "pluginRenamed" when notify.
  bool renamePlugin(const std::string &oldName, const std::string &newName, bool notify);
  // Copies the plugin with the part of its reference closure below it under the
  // unique name for newName (for name when newName is empty); plugins outside the
  // subtree are shared. "pluginUpdated" with the new root when notify.
  bool duplicatePlugin(const std::string &name, const std::string &newName, std::string &nameOut, bool notify);

  // Scenes have no views.
  void *getView(const std::string &name);
  void getViewsJSON(std::string &json);

  // Set once the scene manager has let the scene go. What keeps the scene alive past
  // that (an iterator) answers nothing from then on.
  bool isDeleted() const { return deleted_.load(std::memory_order_acquire); }
  void markDeleted() { deleted_.store(true, std::memory_order_release); }

private:
  const std::string id_;
  const uint64_t serial_;
  std::atomic<bool> deleted_{false};
  std::string path_;
  std::set<std::string> searchPaths_;
  std::map<std::string, std::string> foundFiles_;
};

// A counted reference to a scene; the scene goes when the last one does.
class SceneRef {
public:
  SceneRef() = default;
  explicit SceneRef(Scene *scene) : scene_(scene) { acquire(); }
  SceneRef(const SceneRef &other) : scene_(other.scene_) { acquire(); }
  SceneRef(SceneRef &&other) noexcept : scene_(std::exchange(other.scene_, nullptr)) {}
  SceneRef &operator=(SceneRef other) noexcept {
    std::swap(scene_, other.scene_);
    return *this;
  }
  ~SceneRef() { reset(); }

  void reset() {
    if (scene_ && scene_->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete scene_;
    scene_ = nullptr;
  }
  Scene *get() const { return scene_; }
  Scene *operator->() const { return scene_; }
  explicit operator bool() const { return scene_ != nullptr; }

private:
  void acquire() {
    if (scene_) scene_->refCount.fetch_add(1, std::memory_order_relaxed);
  }

  Scene *scene_ = nullptr;
};

} // namespace KeloCef
