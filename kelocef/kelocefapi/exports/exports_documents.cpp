/*
 * Exports that take a scene handle and C strings and pass the work on to the scene or to the
 * packing functions. Each first turns the handle into a SceneRef kept in a local for the whole
 * call, and goes no further when that is empty or a required argument is null. The loaders then
 * share one path: the scene reads the text, and loaded() turns the outcome into a plugin handle.
 * An exception ends in the function's own catch block, where failedAtBoundary supplies the result
 * if there is one.
 */
#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene_file_packing.h"

// Plugins to and from their XML and JSON texts, and the folders in which a scene looks for the
// files its plugins name. The loaders return the plugin the reader names (its main
// plugin); a failed read writes the reader's error text when an output is given.

namespace {

// nameOrError has two meanings, told apart by read: after a successful read it is the plugin's
// name, looked up in the scene here; after a failed one it is the reader's message. With read
// true, error keeps whatever text it had, so a caller must judge success by the returned handle
// and not by an empty error text.
KeloCefPlugin loaded(KeloCef::Scene *scene, bool read, const std::string &nameOrError, KeloCefString error) {
  if (read) return handleOf(scene->getPlugin(nameOrError));
  if (error != nullptr) error->text = nameOrError;
  return nullptr;
}

} // namespace

KELOCEF_API KeloCefPlugin KeloCef_sceneLoadXml(KeloCefScene scene, const char *xml, bool raiseEvents) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || xml == nullptr) return nullptr;
  std::string name;
  const bool read = held->loadXml(xml, name, raiseEvents);
  // After a failed read name holds the reader's message, which is dropped here because no error
  // output is passed on: the caller sees only a null handle.
  return loaded(held.get(), read, name, nullptr);
} catch (...) {
  // The handler of a function try block runs after the body's locals are destroyed, so held is
  // already gone when the failure is reported.
  return KeloCef::failedAtBoundary("KeloCef_sceneLoadXml");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneLoadXmlFromFile(KeloCefScene scene, const char *path) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || path == nullptr) return nullptr;
  std::string name;
  // The last argument is fixed to true here, where KeloCef_sceneLoadXml passes on its caller's
  // raiseEvents.
  const bool read = held->loadXmlFromFile(path, name, true);
  return loaded(held.get(), read, name, nullptr);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneLoadXmlFromFile");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateXml(KeloCefScene scene, const char *xml) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || xml == nullptr) return nullptr;
  std::string name;
  const bool read = held->updateXml(xml, name, true);
  return loaded(held.get(), read, name, nullptr);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneUpdateXml");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateXmlFromFile(KeloCefScene scene, const char *path) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || path == nullptr) return nullptr;
  std::string name;
  const bool read = held->updateXmlFromFile(path, name, true);
  return loaded(held.get(), read, name, nullptr);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneUpdateXmlFromFile");
}

KELOCEF_API bool KeloCef_sceneSaveKLmat(KeloCefScene scene, const char *pluginName, const char *path) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || pluginName == nullptr || path == nullptr) return false;
  return KeloCef::packMaterial(*held.get(), pluginName, path, nullptr);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneSaveKLmat");
}

KELOCEF_API bool KeloCef_sceneSaveKLopt(KeloCefScene scene, const char *path) try {
  const KeloCef::SceneRef held = heldScene(scene);
  // The tests stop at the first that fails, so saveKLopt is not reached with an empty reference or
  // a null path. Both cases give false, as does a false from saveKLopt itself.
  return held && path != nullptr && held->saveKLopt(path);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneSaveKLopt");
}

KELOCEF_API bool KeloCef_sceneLoadKLopt(KeloCefScene scene, const char *path) try {
  const KeloCef::SceneRef held = heldScene(scene);
  return held && path != nullptr && held->loadKLopt(path, true);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneLoadKLopt");
}

KELOCEF_API void KeloCef_sceneFindFiles(KeloCefScene scene, KeloCefStringList out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (held && out != nullptr) KeloCef::findFiles(*held.get(), out->items, nullptr);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneFindFiles");
}

KELOCEF_API bool KeloCef_scenePackScene(KeloCefScene scene, const char *archiver, const char *archivePath,
                                        const char *extraFile, KeloCefStringList files) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || archiver == nullptr || archivePath == nullptr) return false;
  // Only the archiver and the archive path are required. A null extraFile becomes an empty text
  // and a null files an empty list, so packScene gets no null from here. The conditional yields a
  // temporary, so a given list is copied and the caller's own items stay as they were.
  return KeloCef::packScene(*held.get(), archiver, archivePath, extraFile != nullptr ? extraFile : "",
                            files != nullptr ? files->items : std::vector<std::string>());
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_scenePackScene");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneLoadJSON(KeloCefScene scene, const char *json, bool noExport,
                                                KeloCefString error) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || json == nullptr) return nullptr;
  std::string nameOrError;
  const bool read = held->loadJSON(json, nameOrError, noExport, true);
  return loaded(held.get(), read, nameOrError, error);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneLoadJSON");
}

KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateJSON(KeloCefScene scene, const char *json, bool createIfMissing,
                                                  bool noExport, KeloCefString error) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || json == nullptr) return nullptr;
  std::string nameOrError;
  const bool read = held->updateJSON(json, nameOrError, createIfMissing, noExport, true);
  return loaded(held.get(), read, nameOrError, error);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneUpdateJSON");
}

KELOCEF_API bool KeloCef_sceneGetPluginJSON(KeloCefScene scene, const char *name, KeloCefString out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr || out == nullptr) return false;
  // The text is built in a local and handed over only on success, so out keeps its earlier text
  // when the scene returns false.
  std::string json;
  if (!held->getPluginJSON(name, json)) return false;
  out->text = json;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGetPluginJSON");
}

KELOCEF_API bool KeloCef_sceneGetPluginFullJSON(KeloCefScene scene, const char *name, KeloCefStringMap out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr || out == nullptr) return false;
  std::map<std::string, std::string> found;
  held->getPluginFullJSON(name, found);
  // Merges into the caller's map: an entry under the same plugin name is overwritten, the others
  // stay. With A and B in the map and B and C found, it ends with the old A and the new B and C.
  // The texts can be moved because found dies with this call.
  for (auto &[plugin, json] : found) out->entries[plugin] = std::move(json);
  return !out->entries.empty();
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGetPluginFullJSON");
}

KELOCEF_API bool KeloCef_sceneGetPluginFullJSONString(KeloCefScene scene, const char *name, KeloCefString out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || name == nullptr || out == nullptr) return false;
  std::string json;
  if (!held->getPluginFullJSONString(name, json)) return false;
  out->text = json;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_sceneGetPluginFullJSONString");
}

KELOCEF_API void KeloCef_sceneSetPath(KeloCefScene scene, const char *path) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (held && path != nullptr) held->setPath(path);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneSetPath");
}

KELOCEF_API void KeloCef_sceneAddSearchPath(KeloCefScene scene, const char *folder) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (held && folder != nullptr) held->addSearchPath(folder);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneAddSearchPath");
}

KELOCEF_API void KeloCef_sceneClearSearchPaths(KeloCefScene scene) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (held) held->clearSearchPaths();
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneClearSearchPaths");
}

// The found path, or the name itself when nothing was found; nothing for an empty name.
KELOCEF_API void KeloCef_sceneFindFile(KeloCefScene scene, const char *fileName, KeloCefString out) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (!held || fileName == nullptr || out == nullptr || *fileName == '\0') return;
  // Starting from the name itself provides the fallback: the result of findFile is not looked at,
  // so path must already hold an answer for the case that nothing is found.
  std::string path = fileName;
  held->findFile(fileName, path, 1);
  out->text = path;
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneFindFile");
}

KELOCEF_API void KeloCef_sceneSearchForFiles(KeloCefScene scene, int32_t depth) try {
  const KeloCef::SceneRef held = heldScene(scene);
  if (held) held->searchForFiles(depth, true);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_sceneSearchForFiles");
}
