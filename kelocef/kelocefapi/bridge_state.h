#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/peer_relay.h"
#include "kelocef/kelocefapi/reply_server.h"
#include "sdk/sdk_library.h"

namespace zmq {
class context_t;
}

// The library-wide state that start-up creates: the renderer binding, the reply
// server, the action client and the flags that the waits watch. One per process,
// never destroyed; its threads serve until the library's statics go (at exit, or when
// the library is unloaded), when they are stopped.
namespace KeloCef {

struct BridgeState {
  // Set once a start-up has run (never cleared); serving once the reply server runs.
  bool initDone = false;
  bool serving = false;
  Kelo::SDKLibrary *sdkLibrary = nullptr;
  zmq::context_t *zmqContext = nullptr;
  std::recursive_mutex *replyLock = nullptr;
  zmq::socket_t *replySocket = nullptr;
  int scenePort = 0;
  PollThread pollThread;
  // Accepts the peers at scenePort and relays the admitted ones to the reply socket.
  PeerRelay peerRelay{geteuid(), PeerRelay::defaultLimits()};
  // Made by the first "kelocefLaunched" and kept: a later one points it at the port it
  // names. Read by posting threads while the poll thread may make it.
  std::atomic<ActionsClient *> actionsClient{nullptr};
  std::atomic<bool> launched{false};
  std::atomic<bool> shutdownConfirmed{false};
  // Set by shutdown before the renderer library goes: the requests that would reach
  // it are refused from then on (the poll thread keeps serving).
  std::atomic<bool> rendererUnloaded{false};
  // Set while a shutdown runs: it serves the thread's messages while it waits, and a
  // handler that shuts down again from there must not unload what the first one still
  // uses.
  std::atomic<bool> shuttingDown{false};
  void (*initCef)() = nullptr;
  void (*shutdownCef)() = nullptr;
  void *kelocefDll = nullptr;
  // The interface application started as a process; 0 once it has been collected. The
  // poll thread collects it as soon as it ends, and shutdown ends it: both under the lock,
  // so a signal never reaches an id that another process may have taken since.
  std::mutex interfaceLock;
  pid_t interfacePid = 0;
};

BridgeState &bridgeState();

// Queues an action for the interface application; dropped while it has not
// reported "kelocefLaunched". False, with the reason in reason (when given) and on the
// debugger output, when the queue has no room for it.
bool postBridgeAction(const Message &action, std::string *reason = nullptr);
bool postBridgeActionReplacing(const Message &action, std::string *reason = nullptr);

// The port of "kelocefLaunched": a decimal number from 1 to 65535 and nothing else.
bool parseStrictPort(const std::string &text, int &port);

// Points the action client at the interface application's reply socket on the loopback
// (the first call makes the client and its thread; later ones reuse them) and sets the
// launched flag. False (nothing connects) for a port that is not strictly a port
// number.
bool connectActionsClient(const std::string &portText);

// Start-up and shutdown of the library (the exports' bodies). One runs at a time: a call
// that comes while another thread starts or shuts down waits for it and answers its result.
// A start-up after a first one does again what is undone: it binds the renderer library
// when it is not bound (the first bind failed, or a shutdown unloaded it), and starts the
// interface application when none runs; it answers whether the renderer library is bound.
bool startBridge(const char *sdkFolder, const char *hostAppName);
void shutdownBridge();

// Binds the renderer library from the SDK folder; false (and a debugger line) when it
// or one of its entry points is missing.
bool bindRendererLibrary(const std::string &sdkFolder);

// Opens the reply server on 127.0.0.1 at the first free port from 45454 and starts
// its thread; false when no context, socket or port could be had.
bool startReplyServer();

// Stops the poll thread and the action client's thread, each after the request or
// action at hand (waiting a bounded time for a busy one). Run when the library's
// statics go, before any of them is destroyed.
void stopServingThreads();

} // namespace KeloCef
