#include "kelocef/kelocefapi/reply_server.h"

#include <chrono>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"

namespace KeloCef {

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

void PollThread::run() {
  for (;;) {
    pollPass(socket, dispatch, lock, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace KeloCef
