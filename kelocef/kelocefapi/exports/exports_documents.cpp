#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene_file_packing.h"

// Plugins to and from their XML and JSON texts, and the folders in which a scene looks for the
// files its plugins name. The loaders return the plugin the reader names (its main
// plugin); a failed read writes the reader's error text when an output is given.

namespace {

KeloCefPlugin loaded(KeloCef::Scene *scene, bool read, const std::string &nameOrError, KeloCefString error) {
  if (read) return handleOf(scene->getPlugin(nameOrError));
  if (error != nullptr) error->text = nameOrError;
  return nullptr;
}

} // namespace

KELOCEF_API KeloCefPlugin KeloCef_sceneLoadXml(KeloCefScene scene, const char *xml, bool raiseEvents) {
  if (scene == nullptr || xml == nullptr) return nullptr;
  std::string name;
  const bool read = sceneOf(scene)->loadXml(xml, name, raiseEvents);
  return loaded(sceneOf(scene), read, name, nullptr);
}

KELOCEF_API KeloCefPlugin KeloCef_sceneLoadXmlFromFile(KeloCefScene scene, const char *path) {
  if (scene == nullptr || path == nullptr) return nullptr;
  std::string name;
  const bool read = sceneOf(scene)->loadXmlFromFile(path, name, true);
  return loaded(sceneOf(scene), read, name, nullptr);
}

KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateXml(KeloCefScene scene, const char *xml) {
  if (scene == nullptr || xml == nullptr) return nullptr;
  std::string name;
  const bool read = sceneOf(scene)->updateXml(xml, name, true);
  return loaded(sceneOf(scene), read, name, nullptr);
}

KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateXmlFromFile(KeloCefScene scene, const char *path) {
  if (scene == nullptr || path == nullptr) return nullptr;
  std::string name;
  const bool read = sceneOf(scene)->updateXmlFromFile(path, name, true);
  return loaded(sceneOf(scene), read, name, nullptr);
}

KELOCEF_API bool KeloCef_sceneSaveKLmat(KeloCefScene scene, const char *pluginName, const char *path) {
  if (scene == nullptr || pluginName == nullptr || path == nullptr) return false;
  return KeloCef::packMaterial(*sceneOf(scene), pluginName, path, nullptr);
}

KELOCEF_API bool KeloCef_sceneSaveKLopt(KeloCefScene scene, const char *path) {
  return scene != nullptr && path != nullptr && sceneOf(scene)->saveKLopt(path);
}

KELOCEF_API bool KeloCef_sceneLoadKLopt(KeloCefScene scene, const char *path) {
  return scene != nullptr && path != nullptr && sceneOf(scene)->loadKLopt(path, true);
}

KELOCEF_API void KeloCef_sceneFindFiles(KeloCefScene scene, KeloCefStringList out) {
  if (scene != nullptr && out != nullptr) KeloCef::findFiles(*sceneOf(scene), out->items, nullptr);
}

KELOCEF_API bool KeloCef_scenePackScene(KeloCefScene scene, const char *archiver, const char *archivePath,
                                        const char *extraFile, KeloCefStringList files) {
  if (scene == nullptr || archiver == nullptr || archivePath == nullptr) return false;
  return KeloCef::packScene(*sceneOf(scene), archiver, archivePath, extraFile != nullptr ? extraFile : "",
                            files != nullptr ? files->items : std::vector<std::string>());
}

KELOCEF_API KeloCefPlugin KeloCef_sceneLoadJSON(KeloCefScene scene, const char *json, bool noExport,
                                                KeloCefString error) {
  if (scene == nullptr || json == nullptr) return nullptr;
  std::string nameOrError;
  const bool read = sceneOf(scene)->loadJSON(json, nameOrError, noExport, true);
  return loaded(sceneOf(scene), read, nameOrError, error);
}

KELOCEF_API KeloCefPlugin KeloCef_sceneUpdateJSON(KeloCefScene scene, const char *json, bool createIfMissing,
                                                  bool noExport, KeloCefString error) {
  if (scene == nullptr || json == nullptr) return nullptr;
  std::string nameOrError;
  const bool read = sceneOf(scene)->updateJSON(json, nameOrError, createIfMissing, noExport, true);
  return loaded(sceneOf(scene), read, nameOrError, error);
}

KELOCEF_API bool KeloCef_sceneGetPluginJSON(KeloCefScene scene, const char *name, KeloCefString out) {
  if (scene == nullptr || name == nullptr || out == nullptr) return false;
  std::string json;
  if (!sceneOf(scene)->getPluginJSON(name, json)) return false;
  out->text = json;
  return true;
}

KELOCEF_API bool KeloCef_sceneGetPluginFullJSON(KeloCefScene scene, const char *name, KeloCefStringMap out) {
  if (scene == nullptr || name == nullptr || out == nullptr) return false;
  std::map<std::string, std::string> found;
  sceneOf(scene)->getPluginFullJSON(name, found);
  for (auto &[plugin, json] : found) out->entries[plugin] = std::move(json);
  return !out->entries.empty();
}

KELOCEF_API bool KeloCef_sceneGetPluginFullJSONString(KeloCefScene scene, const char *name, KeloCefString out) {
  if (scene == nullptr || name == nullptr || out == nullptr) return false;
  std::string json;
  if (!sceneOf(scene)->getPluginFullJSONString(name, json)) return false;
  out->text = json;
  return true;
}

KELOCEF_API void KeloCef_sceneSetPath(KeloCefScene scene, const char *path) {
  if (scene != nullptr && path != nullptr) sceneOf(scene)->setPath(path);
}

KELOCEF_API void KeloCef_sceneAddSearchPath(KeloCefScene scene, const char *folder) {
  if (scene != nullptr && folder != nullptr) sceneOf(scene)->addSearchPath(folder);
}

KELOCEF_API void KeloCef_sceneClearSearchPaths(KeloCefScene scene) {
  if (scene != nullptr) sceneOf(scene)->clearSearchPaths();
}

// The found path, or the name itself when nothing was found; nothing for an empty name.
KELOCEF_API void KeloCef_sceneFindFile(KeloCefScene scene, const char *fileName, KeloCefString out) {
  if (scene == nullptr || fileName == nullptr || out == nullptr || *fileName == '\0') return;
  std::string path = fileName;
  sceneOf(scene)->findFile(fileName, path, 1);
  out->text = path;
}

KELOCEF_API void KeloCef_sceneSearchForFiles(KeloCefScene scene, int32_t depth) {
  if (scene != nullptr) sceneOf(scene)->searchForFiles(depth, true);
}
