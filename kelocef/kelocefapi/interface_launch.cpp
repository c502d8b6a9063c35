#include "kelocef/kelocefapi/interface_launch.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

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
// How long an interface application asked to end (SIGTERM) may take, and how long the
// kernel may take to end one that was killed.
const uint32_t kTerminateWaitMs = 1000;
const uint32_t kKillWaitMs = 2000;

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

// The variables the interface application reads at start.
using Variables = std::vector<std::pair<std::string, std::string>>;

Variables interfaceVariables(int scenePort, const std::string &host, const std::string &rootFolder) {
  return {{"KELOCEF_SCENE_PORT", std::to_string(scenePort)},
          {"KELOCEF_CACHE_FOLDER", userCacheFolder(host)},
          {"KELOCEF_ROOT_FOLDER", rootFolder},
          {"KELOCEF_HOST_APP", host},
          {"KELOCEF_PARENT_PID", std::to_string(static_cast<long long>(getpid()))}};
}

// The host's environment with the variables in place of any of the same name. The
// host's own environment is left alone: other threads (the request server among them)
// may read it meanwhile, and setenv is not safe against that.
std::vector<std::string> childEnvironment(const Variables &variables) {
  std::vector<std::string> entries;
  for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto &variable : variables) replaced = replaced || variable.first == name;
    if (!replaced) entries.push_back(text);
  }
  for (const auto &[name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

bool collectInterfaceApp();

void spawnSeparateProcess(const std::string &rootFolder, const Variables &variables) {
  const char *mode = getenv("ZOUI_STANDALONE_MODE");
  const std::vector<std::string> args = interfaceArguments(rootFolder, mode);
  std::vector<char *> argv = spawnArguments(args);
  const std::vector<std::string> environment = childEnvironment(variables);
  std::vector<char *> envp = spawnArguments(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string workFolder = rootFolder + kProgramFolder;
  posix_spawn_file_actions_addchdir_np(&actions, workFolder.c_str());
  pid_t child = 0;
  const int rc = posix_spawn(&child, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    debugLine("Could not start the interface application " + args[0] + ": " + std::string(strerror(rc)));
    return;
  }
  BridgeState &state = bridgeState();
  {
    std::lock_guard<std::mutex> guard(state.interfaceLock);
    state.interfacePid = child;
  }
  // An interface application that ends (or is killed) is collected at once, not at the
  // host's shutdown: no defunct process stays behind it meanwhile. Without a descriptor
  // for the child (an older kernel) shutdown still collects it.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (ended >= 0) state.pollThread.watch(ended, [] { collectInterfaceApp(); });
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

// Collects the exit of the interface application started as a process, when it has
// ended; true when nothing is left to collect.
bool collectInterfaceApp() {
  BridgeState &state = bridgeState();
  std::lock_guard<std::mutex> guard(state.interfaceLock);
  if (state.interfacePid <= 0) return true;
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(state.interfacePid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == 0) return false;
  state.interfacePid = 0;
  return true;
}

// Sends the signal to the interface application while it has not been collected (its id
// is still our child's then); false when it has been.
bool signalInterfaceApp(int signal) {
  BridgeState &state = bridgeState();
  std::lock_guard<std::mutex> guard(state.interfaceLock);
  if (state.interfacePid <= 0) return false;
  kill(state.interfacePid, signal);
  return true;
}

// Waits up to timeoutMs (serving the window pump) for the interface application to end
// and collects it; true when nothing is left to collect.
bool reapInterfaceApp(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (collectInterfaceApp()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    waitServingMessages(10, nullptr);
  }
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
  const Variables variables = interfaceVariables(scenePort, host, rootFolder);
  if (inProcess) {
    // A library in this process reads them from the process's own environment.
    for (const auto &[name, value] : variables)
      if (name != "KELOCEF_PARENT_PID") setVariable(name.c_str(), value);
    loadInProcess(rootFolder);
  } else {
    spawnSeparateProcess(rootFolder, variables);
  }
  waitServingMessages(kLaunchWaitMs, &bridgeState().launched);
}

bool endInterfaceApp(uint32_t graceMs) {
  if (reapInterfaceApp(graceMs)) return true;
  if (!signalInterfaceApp(SIGTERM)) return true;
  if (reapInterfaceApp(kTerminateWaitMs)) return true;
  // Stopped, or ignoring the request: a stopped process ends only by SIGKILL.
  if (!signalInterfaceApp(SIGKILL)) return true;
  return reapInterfaceApp(kKillWaitMs);
}

} // namespace KeloCef
