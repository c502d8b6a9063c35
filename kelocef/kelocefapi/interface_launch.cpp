#include "kelocef/kelocefapi/interface_launch.h"

#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/message_pump.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "sdk/module_dir.h"

extern char **environ;

namespace KeloCef {

namespace {

const char *const kProgramFolder = "/kelozoui-linux-x64";
const uint32_t kLaunchWaitMs = 20000;

// The host's own arguments after its program, as the system passed them.
std::vector<std::string> hostArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void setVariable(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

void spawnSeparateProcess(const std::string &rootFolder) {
  setVariable("KELOCEF_PARENT_PID", std::to_string(static_cast<long long>(getpid())));
  const char *mode = getenv("ZOUI_STANDALONE_MODE");
  const std::vector<std::string> args = interfaceArguments(rootFolder, mode);
  std::vector<char *> argv = spawnArguments(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string workFolder = rootFolder + kProgramFolder;
  posix_spawn_file_actions_addchdir_np(&actions, workFolder.c_str());
  pid_t child = 0;
  // The environment is the process's own, which now holds the KELOCEF_ variables.
  const int rc = posix_spawn(&child, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) debugLine("Could not start the interface application " + args[0] + ": " + std::string(strerror(rc)));
}

void loadInProcess(const std::string &rootFolder) {
  setVariable("KELOCEF_KIDS_SPAWNED", "1");
  const char *oldPath = getenv("PATH");
  setVariable("PATH", rootFolder + "/kelocef" + ":" + (oldPath != nullptr ? oldPath : ""));
  BridgeState &state = bridgeState();
  state.initCef = nullptr;
  const std::string library = rootFolder + "/kelocef/libkelocef_dll.so";
  state.kelocefDll = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (state.kelocefDll != nullptr) {
    state.initCef = reinterpret_cast<void (*)()>(dlsym(state.kelocefDll, "initCef"));
    state.shutdownCef = reinterpret_cast<void (*)()>(dlsym(state.kelocefDll, "shutdownCef"));
  }
  if (state.initCef != nullptr) state.initCef();
}

} // namespace

std::vector<std::string> interfaceArguments(const std::string &rootFolder, const char *standaloneMode) {
  std::vector<std::string> args{rootFolder + kProgramFolder + "/kelozoui", rootFolder + "/content"};
  if (standaloneMode != nullptr && std::string(standaloneMode) == "1") {
    for (std::string &arg : hostArguments()) args.push_back(std::move(arg));
  }
  return args;
}

void launchInterfaceApp(int scenePort, const char *hostAppName, bool inProcess) {
  const std::string host = hostAppName != nullptr ? hostAppName : "unknown_hostapp";
  const std::string rootFolder = getModuleDir();
  setVariable("KELOCEF_SCENE_PORT", std::to_string(scenePort));
  setVariable("KELOCEF_CACHE_FOLDER", userCacheFolder(host));
  setVariable("KELOCEF_ROOT_FOLDER", rootFolder);
  setVariable("KELOCEF_HOST_APP", host);
  if (inProcess)
    loadInProcess(rootFolder);
  else
    spawnSeparateProcess(rootFolder);
  waitServingMessages(kLaunchWaitMs, &bridgeState().launched);
}

} // namespace KeloCef
