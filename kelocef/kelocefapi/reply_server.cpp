#include "kelocef/kelocefapi/reply_server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"

namespace KeloCef {

namespace {

// A stopped server finishes the request it serves, and a busy host handler may hold it:
// its owner waits this long before it leaves the thread to itself.
const std::chrono::seconds kStopWait(2);

} // namespace

void pollPass(zmq::socket_t *socket, const DispatchRoutine &dispatch, std::recursive_mutex *lock, bool blocking) {
  if (socket == nullptr || !dispatch || lock == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  try {
    std::string text;
    if (!receiveWholeMessage(*socket, blocking, text)) return;
    Message request = readMessage(text);
    dispatch(request);
  } catch (const std::exception &e) {
    debugLine(e.what());
  }
}

PollThread::PollThread() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollThread::~PollThread() {
  stopThread(kStopWait);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void PollThread::wakeForStop() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PollThread::run() {
  if (socket == nullptr || wakeFd_ < 0) return;
  while (!stopRequested()) {
    zmq::pollitem_t items[] = {{socket->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}};
    try {
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
    } catch (const zmq::error_t &e) {
      if (e.num() == EINTR) continue;
      // The socket is gone (its context ended): nothing can be served any more.
      debugLine(e.what());
      return;
    }
    if (stopRequested()) return;
    if (items[0].revents & ZMQ_POLLIN) pollPass(socket, dispatch, lock, false);
  }
}

} // namespace KeloCef
