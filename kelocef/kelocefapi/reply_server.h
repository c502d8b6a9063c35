#pragma once

#include <functional>
#include <mutex>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/thread_worker.h"

// The reply server: one thread serves the bridge's reply socket, one request at a
// time, and hands each request to the dispatch routine, which answers it.
namespace KeloCef {

using DispatchRoutine = std::function<void(Message &request)>;

// Receives at most one request (waiting for it when blocking) and dispatches it under
// the lock. Exceptions are written to the debugger output.
void pollPass(zmq::socket_t *socket, const DispatchRoutine &dispatch, std::recursive_mutex *lock, bool blocking);

class PollThread : public ThreadWorker {
public:
  PollThread();
  ~PollThread() override;

  // Until stopped: waits (with no lock held) for a request or the stop, then serves the
  // request with one pass.
  void run() override;

  zmq::socket_t *socket = nullptr;
  DispatchRoutine dispatch;
  std::recursive_mutex *lock = nullptr;

protected:
  void wakeForStop() override;

private:
  int wakeFd_ = -1; // an event counter the wait watches beside the socket
};

} // namespace KeloCef
