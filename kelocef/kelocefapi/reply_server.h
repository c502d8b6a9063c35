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

  // Watches the descriptor beside the socket (in place of one watched before, which is
  // closed) and, once it reads as ready, closes it and calls onReady on this thread. Takes
  // the descriptor over; any thread may call it.
  void watch(int fd, std::function<void()> onReady);

protected:
  void wakeForStop() override;

private:
  void wake();
  // The descriptor to watch and its routine, handed over by watch.
  int takeWatched(std::function<void()> &onReady);

  int wakeFd_ = -1; // an event counter the wait watches beside the socket
  std::mutex watchLock_;
  int handedFd_ = -1;
  std::function<void()> handedReady_;
};

} // namespace KeloCef
