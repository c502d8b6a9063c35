// The request dispatcher on arbitrary requests: a name from the request table (or any
// other text) and arbitrary arguments, with or without an active scene. Every request
// gets exactly one reply, ":resp" or ":error", and nothing crashes, hangs or allocates
// hugely. Input: byte 0 picks the name (past the table: the next text is the name),
// byte 1 whether a scene is active, the rest is the arguments separated by NUL bytes.
// Path arguments of the file rows are kept inside a private folder, and kelocefLaunched
// is not sent (it starts an action client and its thread for every good port).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/request_dispatcher.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "utils/fuzz_input_file.h"

namespace {

const char *const kNames[] = {"setParam",
                              "getParam",
                              "setUserData",
                              "assetSelected",
                              "setViewParam",
                              "setViewActivated",
                              "newPlugin",
                              "getPlugin",
                              "deletePlugin",
                              "purgeUnused",
                              "hasPlugin",
                              "renameAsset",
                              "duplicateAsset",
                              "overwriteAsset",
                              "getPlugins",
                              "findPluginsByType",
                              "findPluginsByClass",
                              "query",
                              "clear",
                              "createPlugin",
                              "createPluginFromJson",
                              "updatePluginFromJson",
                              "getViews",
                              "getPluginPrototype",
                              "loadKLMat",
                              "saveKLMat",
                              "packKLMat",
                              "saveKLOpt",
                              "loadKLOpt",
                              "loadKLMatXML",
                              "getPluginsJSON",
                              "cancelPreview",
                              "getSceneId",
                              "newScene",
                              "getAllDRHosts",
                              "getDRMode",
                              "setDRMode",
                              "addDRHost",
                              "updateDRHost",
                              "removeDRHost",
                              "initTexturePreviewHandler",
                              "initMaterialPreviewHandler",
                              "parentBrowserWindow"};
const size_t kNameCount = sizeof kNames / sizeof kNames[0];

// The argument that the row reads as a path, or -1.
int pathArgument(const std::string &name) {
  if (name == "loadKLMat" || name == "saveKLOpt" || name == "loadKLOpt") return 0;
  if (name == "saveKLMat" || name == "packKLMat") return 1;
  return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::vector<std::string> parts(1);
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  KeloCef::Message request;
  if (data[0] < kNameCount) {
    request.name = kNames[data[0]];
  } else {
    request.name = parts.front();
    parts.erase(parts.begin());
  }
  if (request.name == "kelocefLaunched") return 0;
  request.args = parts;
  const int path = pathArgument(request.name);
  if (path >= 0 && static_cast<size_t>(path) < request.args.size()) {
    std::string &arg = request.args[path];
    for (char &c : arg)
      if (c == '/') c = '_';
    // With no private folder the row would reach shared paths: the input is passed over.
    arg = fuzzinput::scratchPath(arg.substr(0, 64));
    if (arg.empty()) return 0;
  }

  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  scenes.getOrCreateScene("fuzz", false);
  scenes.setActive((data[1] & 1) != 0 ? "fuzz" : "");

  KeloCef::Message reply;
  KeloCef::handleRequest(request, reply);
  if (reply.name != ":resp" && reply.name != ":error") __builtin_trap();

  // What one input made is gone before the next: the scene's plugins and new scenes.
  if (request.name == "newScene" && !request.args.empty() && request.args[0] != "fuzz")
    scenes.deleteScene(request.args[0]);
  if (KeloCef::SceneRef scene = scenes.getSceneRef("fuzz")) scene->clear();
  return 0;
}
