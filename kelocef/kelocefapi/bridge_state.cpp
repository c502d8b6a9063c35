#include "kelocef/kelocefapi/bridge_state.h"

#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/interface_launch.h"
#include "kelocef/kelocefapi/material_converter.h"
#include "kelocef/kelocefapi/message_pump.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/request_dispatcher.h"
#include "kelocef/kelocefapi/scene_file_packing.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/window_tracker.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "platform/window-system/window_system.h"
#include "sdk/module_dir.h"
#include "utils/thread_signals.h"

namespace KeloCef {

namespace {

const int kFirstScenePort = 45454;
const int kLastPort = 65535;
const uint32_t kShutdownWaitMs = 3000;
// A serving thread busy in a request (a host handler, a scene another thread holds) is
// waited for this long when the library ends, then left to itself.
const std::chrono::seconds kServingStopWait(2);

} // namespace

BridgeState &bridgeState() {
  // Never destroyed: a thread left busy at the end may still read it.
  static BridgeState *state = new BridgeState;
  return *state;
}

bool postBridgeAction(const Message &action, std::string *reason) {
  return postAction(bridgeState().actionsClient.load(), action, nullptr, reason);
}

bool postBridgeActionReplacing(const Message &action, std::string *reason) {
  return postActionReplacing(bridgeState().actionsClient.load(), action, nullptr, reason);
}

bool parseStrictPort(const std::string &text, int &port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kLastPort) return false;
  port = value;
  return true;
}

bool connectActionsClient(const std::string &portText) {
  int port = 0;
  if (!parseStrictPort(portText, port)) return false;
  BridgeState &state = bridgeState();
  if (state.zmqContext == nullptr) return false;
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  // One client for the life of the library: a repeated report (a restarted interface
  // application, or another port) moves it, with its queue, instead of leaving one more
  // thread and socket behind each time.
  static std::mutex making;
  std::lock_guard<std::mutex> guard(making);
  ActionsClient *client = state.actionsClient.load();
  if (client == nullptr) {
    client = new ActionsClient(endpoint);
    client->startThread();
    state.actionsClient.store(client);
    PreviewManager::instance().setActionsClient(client);
  } else {
    client->connectTo(endpoint);
  }
  state.launched.store(true);
  return true;
}

bool bindRendererLibrary(const std::string &givenFolder) {
  BridgeState &state = bridgeState();
  if (state.sdkLibrary != nullptr) return true;
  // A folder named relative to the working folder is taken from there, before the working
  // folder becomes the SDK folder.
  const std::string sdkFolder =
      givenFolder.empty() || givenFolder[0] == '/' ? givenFolder : getCurrentDir() + "/" + givenFolder;
  const std::string previous = changeWorkingFolder(sdkFolder);
  setenv("KELO_PATH", sdkFolder.c_str(), 1);
  auto library = std::make_unique<Kelo::SDKLibrary>();
  try {
    library->load((sdkFolder + "/" + Kelo::kSDKLibraryFileName).c_str());
  } catch (const Kelo::KeloException &e) {
    debugLine(e.what());
    changeWorkingFolder(previous);
    return false;
  }
  if (Kelo::Kelo_enableFrameBuffer != nullptr) Kelo::Kelo_enableFrameBuffer(1);
  state.sdkLibrary = library.release();
  changeWorkingFolder(previous);
  return true;
}

namespace {

// Stops the serving threads when it goes: it is made after the statics that requests
// reach, so it goes before them (at exit, or when the library is unloaded).
struct ServingThreadsStop {
  ~ServingThreadsStop() { stopServingThreads(); }
};

} // namespace

void stopServingThreads() {
  BridgeState &state = bridgeState();
  // A process forked from the host has none of the threads (nor may it remove the folder of
  // the socket, which is still the host's): it has nothing to stop.
  if (state.pollThread.startedElsewhere()) return;
  if (!state.pollThread.stopThread(kServingStopWait))
    debugLine("The request thread is still busy in a request while the library ends");
  // Its thread never waits on a request: the stop is at once, and the socket's folder goes.
  if (state.peerRelay.stopThread(kServingStopWait)) state.peerRelay.removePrivateEndpoint();
  if (ActionsClient *client = state.actionsClient.load()) client->stopThread(kServingStopWait);
}

// Keeps the library mapped for the rest of the process: its threads may be in a request
// (a host's handler may hold one for as long as it likes) when the host unloads it, and
// would return into unmapped code. A dlclose then leaves it loaded.
void keepLibraryLoaded() {
  Dl_info info;
  link_map *map = nullptr;
  if (dladdr1(reinterpret_cast<void *>(&keepLibraryLoaded), &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) ==
          0 ||
      info.dli_fname == nullptr || map == nullptr)
    return;
  // A program that has the bridge linked in has nothing to keep.
  if (map->l_name == nullptr || map->l_name[0] == '\0') return;
  void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (self == nullptr) {
    debugLine(std::string("The library cannot be kept loaded: ") + dlerror());
    return;
  }
  // The reference is dropped; the library stays, marked never to be unloaded.
  dlclose(self);
}

bool startReplyServer() {
  BridgeState &state = bridgeState();
  // What packs of an earlier host killed outright left in the temporary folder goes now.
  sweepLeftPackFolders();
  // ZeroMQ's own threads start with the context's first socket: they leave the ending
  // signals to the host's threads too.
  KUtils::NewThreadsBlockEndingSignals blocked;
  try {
    state.zmqContext = new zmq::context_t(1, 1023);
    state.replyLock = new std::recursive_mutex;
    state.replySocket = new zmq::socket_t(newReplySocket(*state.zmqContext));
  } catch (const std::exception &e) {
    debugLine(std::string("No reply server: ") + e.what());
    return false;
  }
  // The peers connect to the relay, which listens on the public port; the reply socket
  // itself listens where only the library's user can reach it.
  for (int port = kFirstScenePort; port <= kLastPort; ++port) {
    if (state.peerRelay.listen(port)) {
      state.scenePort = port;
      break;
    }
  }
  if (state.scenePort == 0) {
    debugLine("No reply server: no free port from 45454 to 65535 on 127.0.0.1");
    return false;
  }
  const std::string endpoint = state.peerRelay.makePrivateEndpoint();
  if (endpoint.empty()) {
    debugLine("No reply server: no private folder for its socket could be made");
    return false;
  }
  try {
    state.replySocket->bind(endpoint);
  } catch (const zmq::error_t &e) {
    debugLine(std::string("No reply server: ") + e.what());
    state.peerRelay.removePrivateEndpoint();
    return false;
  }
  state.pollThread.socket = state.replySocket;
  state.pollThread.dispatch = dispatchRequest;
  state.pollThread.lock = state.replyLock;
  // The services that requests reach exist before the stop is made, so they outlive it.
  PluginDescriptions::instance();
  KeloCef_getSceneManager();
  PreviewManager::instance();
  DRManager::instance();
  WindowTracker::instance();
  static ServingThreadsStop stop;
  keepLibraryLoaded();
  state.pollThread.startThread();
  state.peerRelay.startThread();
  return true;
}

namespace {

// One start-up or shutdown at a time: a call that finds one running (on another thread)
// waits for it and answers its result. A call made from inside one (a handler that the
// start-up's wait serves on the same thread) does not wait for itself.
struct StartUpGate {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
  std::thread::id runner;
  bool result = false;
};

StartUpGate &startUpGate() {
  static StartUpGate *gate = new StartUpGate; // never destroyed, like the state
  return *gate;
}

// Runs work as the one start-up or shutdown of the moment; the others that come meanwhile
// wait for it and get its result.
template <typename Work> bool oneAtATime(Work work) {
  StartUpGate &gate = startUpGate();
  std::unique_lock<std::mutex> hold(gate.lock);
  if (gate.running) {
    if (gate.runner == std::this_thread::get_id()) {
      hold.unlock();
      return work();
    }
    gate.ended.wait(hold, [&] { return !gate.running; });
    return gate.result;
  }
  gate.running = true;
  gate.runner = std::this_thread::get_id();
  hold.unlock();
  struct Ended {
    StartUpGate &gate;
    bool result = false;
    ~Ended() {
      std::lock_guard<std::mutex> again(gate.lock);
      gate.running = false;
      gate.result = result;
      gate.ended.notify_all();
    }
  } ended{gate};
  ended.result = work();
  return ended.result;
}

// A shutdown removed the request socket's private folder: the socket listens again in a new
// one, bound on the thread that serves it (a socket of ZeroMQ is one thread's at a time).
void reopenReplyEndpoint() {
  BridgeState &state = bridgeState();
  const std::string endpoint = state.peerRelay.makePrivateEndpoint();
  if (endpoint.empty()) {
    debugLine("No reply server: no private folder for its socket could be made");
    return;
  }
  auto bound = std::make_shared<std::atomic<bool>>(false);
  state.pollThread.runOnThread([endpoint, bound] {
    try {
      bridgeState().replySocket->bind(endpoint);
    } catch (const zmq::error_t &e) {
      debugLine(std::string("No reply socket at its new folder: ") + e.what());
    }
    bound->store(true);
  });
  waitServingMessages(kShutdownWaitMs, bound.get());
  if (!bound->load()) debugLine("The reply socket has not taken its new folder yet: the request thread is busy");
}

bool interfaceRunning() {
  BridgeState &state = bridgeState();
  std::lock_guard<std::mutex> guard(state.interfaceLock);
  return state.interfacePid > 0;
}

// The start-up, done again by a later call as far as it is undone: the renderer library is
// bound again (after a failed bind, or after a shutdown unloaded it), and the interface
// application started again when none runs (a shutdown ended it, or it ended by itself). The
// reply server is started once and serves until the process ends.
bool startOrResume(const char *sdkFolder, const char *hostAppName) {
  BridgeState &state = bridgeState();
  if (sdkFolder == nullptr) return false;
  setMessagePump(keloWindowPump);
  const bool bound = bindRendererLibrary(sdkFolder);
  if (bound) state.rendererUnloaded.store(false);
  // Bound before the message server can ask for a material read.
  loadMaterialConverter(getModuleDir());
  const std::string host = hostAppName != nullptr ? hostAppName : "unknown_hostapp";
  if (!state.serving)
    state.serving = startReplyServer();
  else if (!state.peerRelay.hasPrivateEndpoint())
    reopenReplyEndpoint();
  if (!state.initDone) {
    const std::string cacheFolder = userCacheFolder(host);
    if (cacheFolder.empty())
      debugLine("No cache file: neither XDG_DATA_HOME nor HOME is set");
    else
      ZouiCache::setPath(cacheFolder + "/zoui-cache.json");
  }
  if (state.serving && !interfaceRunning()) {
    // A new interface application reports anew, and confirms its own shutdown.
    state.launched.store(false);
    state.shutdownConfirmed.store(false);
    launchInterfaceApp(state.scenePort, hostAppName, false);
  }
  if (!state.initDone) srand(static_cast<unsigned>(time(nullptr)));
  state.initDone = true;
  return bound;
}

} // namespace

bool startBridge(const char *sdkFolder, const char *hostAppName) {
  return oneAtATime([&] { return startOrResume(sdkFolder, hostAppName); });
}

namespace {

void shutdownOnce() {
  BridgeState &state = bridgeState();
  if (state.sdkLibrary == nullptr || state.shuttingDown.exchange(true)) return;
  struct Ended {
    std::atomic<bool> &flag;
    ~Ended() { flag.store(false); }
  } ended{state.shuttingDown};
  ActionsClient *client = state.actionsClient.load();
  if (client != nullptr) client->postBeyondLimits(Message{"shutdown", {}}, nullptr);
  // Without a client nothing can confirm; the wait runs its full time all the same.
  waitServingMessages(kShutdownWaitMs, &state.shutdownConfirmed);
  // An interface that confirmed is ending and gets the time to; one that could not
  // confirm (stopped, or busy) is ended at once. Either way its exit is collected, so no
  // defunct process stays behind, and shutdown stays bounded.
  if (!endInterfaceApp(state.shutdownConfirmed.load() ? kShutdownWaitMs : 0))
    debugLine("The interface application has not ended");
  // No request reaches the previews' renderers from now on; they go before the
  // renderer library does.
  state.rendererUnloaded.store(true);
  PreviewManager::instance().shutdown();
  if (state.shutdownCef != nullptr) state.shutdownCef();
  unloadMaterialConverter();
  state.sdkLibrary->unload();
  delete state.sdkLibrary;
  state.sdkLibrary = nullptr;
  // The socket's folder goes now, not at the process's end, which a host may reach by _exit:
  // the connections relayed already keep being answered; a new one after the shutdown finds
  // no reply socket and is closed.
  state.peerRelay.removePrivateEndpoint();
}

} // namespace

void shutdownBridge() {
  oneAtATime([] {
    shutdownOnce();
    return false;
  });
}

} // namespace KeloCef
