/*
 * Holds a scene's plugins together with the folders and the cache that serve to find the files
 * they name, and carries out the edits that reach over several plugins: re-pointing file paths,
 * renaming and duplicating. The plugin map, the search folders and the cache share one lock, which
 * the thread holding it may take again, as duplicatePlugin does through getUniqueName. The larger
 * edits work out what is affected, change the records under the lock, and raise their notices
 * after giving their own guard back. Lookups fill the cache as they go, and clearing the search
 * folders empties it with them.
 */
#include "kelocef/kelocefapi/scene.h"

#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/file_lookup.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/xml_scene_reader.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

namespace {

// The counter starts at 0 and the value after the increment is returned, so the first scene gets
// 1. Relaxed order is enough: the numbers only have to differ, and they publish no other data.
uint64_t nextSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

Scene::Scene(std::string id) : id_(std::move(id)), serial_(nextSerial()) {}

// The plugins go here, under the lock, while the scene's own members still exist; left to the base
// class, they would go after those members.
Scene::~Scene() {
  ScopedLock guard(lock_);
  plugins_.clear();
}

// The read takes our lock itself; the search folder is added first, under its own.
bool Scene::loadXmlFromFile(const std::string &path, std::string &firstName, bool notify) {
  addSearchPath(folderOf(path));
  return PluginContainer::loadXmlFromFile(path, firstName, notify);
}

bool Scene::loadMaterialFromFile(const std::string &path, std::string &firstName, bool notify) {
  const std::string folder = folderOf(path);
  bool added = false;
  {
    ScopedLock guard(lock_);
    // Remembers whether this call brought the folder in. A refused load takes back only its own
    // addition, so a folder that was already searched stays.
    added = searchPaths_.insert(folder).second;
  }
  if (loadXmlFile(path, *this, firstName, notify, false, DocumentKind::Material)) return true;
  if (added) {
    ScopedLock guard(lock_);
    searchPaths_.erase(folder);
  }
  return false;
}

void Scene::setPath(const std::string &path) {
  ScopedLock guard(lock_);
  path_ = path;
}

void Scene::addSearchPath(const std::string &folder) {
  ScopedLock guard(lock_);
  searchPaths_.insert(folder);
}

// The cache goes with the folders because its entries, misses included, were answers for those
// folders.
void Scene::clearSearchPaths() {
  ScopedLock guard(lock_);
  searchPaths_.clear();
  foundFiles_.clear();
}

std::set<std::string> Scene::getSearchPaths() {
  ScopedLock guard(lock_);
  return searchPaths_;
}

Scene::FileLookup Scene::fileLookup() {
  ScopedLock guard(lock_);
  return FileLookup{searchPaths_, foundFiles_};
}

// Both halves are replaced under one lock, so a lookup never meets the new folders with the old
// cache.
void Scene::setFileLookup(FileLookup lookup) {
  ScopedLock guard(lock_);
  searchPaths_ = std::move(lookup.folders);
  foundFiles_ = std::move(lookup.found);
}

bool Scene::findFile(const std::string &fileName, std::string &path, int depth) {
  // An empty name leaves path as the caller had it and caches nothing.
  if (fileName.empty()) return false;
  ScopedLock guard(lock_);
  const auto cached = foundFiles_.find(fileName);
  if (cached != foundFiles_.end()) {
    // A miss sticks as well: the name is not searched again until the search
    // folders are cleared.
    path = cached->second;
    // The cached path is tried again on each call, so a file that has gone since yields false,
    // with path still set.
    return fileOpensForReading(path);
  }
  if (fileOpensForReading(fileName)) {
    foundFiles_[fileName] = fileName;
    path = fileName;
    return true;
  }
  const std::string key = fileNameWithExtension(fileName);
  // The folders come in the set's sorted order, not the order they were added, and the first one
  // holding the key wins. A folder after the match is not listed at all.
  for (const std::string &folder : searchPaths_) {
    FileIndex index;
    indexFolder(folder, index, depth);
    const auto it = index.find(key);
    if (it != index.end()) {
      foundFiles_[fileName] = it->second;
      path = it->second;
      return true;
    }
  }
  // A miss is cached as the name itself, and path gets that name too, so a caller can go on with
  // path without looking at the result.
  foundFiles_[fileName] = fileName;
  path = fileName;
  return false;
}

void Scene::searchForFiles(int depth, bool notify) {
  // The folders are listed without the lock; only the edit holds it.
  FileIndex index;
  for (const std::string &folder : getSearchPaths()) indexFolder(folder, index, depth);

  ScopedLock guard(lock_);
  std::vector<std::string> changed;
  for (const auto &entry : plugins_) {
    PluginRecord &plugin = *entry.second;
    bool pluginChanged = false;
    for (bool fromUserData : {false, true}) {
      for (auto &[name, value] : plugin.values(fromUserData)) {
        const ParamDescription *d = plugin.description(name);
        // Only parameters whose description names the file browser handler are taken as files;
        // other text is left alone even if it matches a file name.
        if (d == nullptr || d->handler != "FileBrowserHandler") continue;
        const auto found = index.find(fileNameWithExtension(value));
        if (found == index.end()) continue;
        value = found->second;
        // Set as soon as a file is found, even if the path comes out the same as before.
        pluginChanged = true;
      }
    }
    if (pluginChanged) changed.push_back(plugin.name);
  }
  // The notices go out from the copied names once this guard is released. Names are not merged, so
  // two changed children of one root announce that root twice.
  guard.unlock();
  if (notify)
    for (const std::string &name : changed) raiseNotice("pluginUpdated", {rootName(name)});
}

bool Scene::getUniqueName(const std::string &base, std::string &name) {
  std::string candidate;
  if (!normalizePluginName(base, candidate) || !isValidPluginName(candidate)) return false;
  // The name is free only as long as the lock is held. A caller that means to use it must hold the
  // lock around this call and the insertion, as duplicatePlugin does.
  ScopedLock guard(lock_);
  if (!hasPlugin(candidate)) {
    name = candidate;
    return true;
  }
  int number = 0;
  // Counting goes on from the number already in the name: with stem "/Mat" and number 3, the first
  // name tried is "/Mat#4".
  const std::string stem = splitNameNumber(candidate, number);
  do {
    ++number;
    candidate = stem + "#" + std::to_string(number);
  } while (hasPlugin(candidate));
  name = candidate;
  return true;
}

bool Scene::renamePlugin(const std::string &oldName, const std::string &newName, bool notify) {
  std::string target;
  if (!normalizePluginName(newName, target) || target.empty()) return false;
  ScopedLock guard(lock_);
  // This also refuses renaming an existing plugin to the name it already has.
  if (hasPlugin(target)) return false;
  // Where each moving plugin lands; a landing place taken by a plugin that stays
  // refuses the whole rename, so no child is lost.
  std::vector<std::pair<std::string, std::string>> moves;
  // The old names of all that moves. Renaming "/A" to "/A/b" sends "/A/x" to "/A/b/x"; if a plugin
  // is there already, it moves on to "/A/b/b/x" and is no obstacle.
  std::set<std::string> moving;
  for (const auto &entry : plugins_) {
    std::string moved = entry.first;
    if (renameReference(moved, oldName, target)) {
      moves.emplace_back(entry.first, moved);
      moving.insert(entry.first);
    }
  }
  for (const auto &move : moves)
    if (plugins_.count(move.second) && !moving.count(move.second)) return false;

  // Every record is visited, not just the moving ones, since any plugin may refer to the old name.
  // This happens even when moves is empty, so references to a name without a plugin are rewritten
  // too.
  for (const auto &entry : plugins_) {
    PluginRecord &plugin = *entry.second;
    renameReferences(plugin, plugin.params, oldName, target);
    renameReferences(plugin, plugin.userData, oldName, target);
  }
  // Every moving record leaves the map before any comes back, so a plugin may land on
  // the place another one has just left.
  std::vector<PluginRef> records;
  for (const auto &move : moves) {
    records.push_back(plugins_[move.first]);
    plugins_.erase(move.first);
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    // The record's own name and its key in the map have to agree, so both are set from the same
    // move.
    records[i]->name = moves[i].second;
    plugins_.emplace(moves[i].second, records[i]);
  }
  guard.unlock();
  if (notify) raiseNotice("pluginRenamed", {oldName, target});
  PreviewManager::instance().renameCurrentAsset(oldName, target);
  return true;
}

bool Scene::duplicatePlugin(const std::string &name, const std::string &newName, std::string &nameOut, bool notify) {
  ScopedLock guard(lock_);
  std::string target;
  // Without a valid target every copy would land outside any subtree (a child
  // /Mat/x would become /x), so nothing is copied.
  if (!getUniqueName(newName.empty() ? name : newName, target)) return false;
  PluginList closure;
  // The closure is complete before the first copy is made, so the copies added to the scene do not
  // feed the walk. The loop uses plain record pointers, which is why the lock stays held
  // throughout.
  getReferenceClosure(name, closure);
  bool ok = true;
  for (PluginRecord *plugin : closure) {
    std::string copied;
    if (!copyPluginRenamed(*plugin, name, target, copied)) ok = false;
  }
  if (!ok) return false;
  nameOut = target;
  applyFrameHandlers(*this, target);
  guard.unlock();
  if (notify) raiseNotice("pluginUpdated", {target});
  return true;
}

void *Scene::getView(const std::string &) { return nullptr; }

void Scene::getViewsJSON(std::string &json) {
  ScopedLock guard(lock_);
  json = "[]";
}

} // namespace KeloCef
