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
    bool tooLong = false;
    if (!receiveWholeMessage(*socket, blocking, text, kMaxMessageBytes, &tooLong)) return;
    if (tooLong) {
      // Answered here: the request is not read, and no handler sees it.
      debugLine("A request longer than " + std::to_string(kMaxMessageBytes) + " bytes is refused");
      sendMessage(*socket, Message{":error",
                                   {"The request is longer than " + std::to_string(kMaxMessageBytes) +
                                    " bytes, the most a request may hold"}});
      return;
    }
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
  if (handedFd_ >= 0) close(handedFd_);
}

void PollThread::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PollThread::wakeForStop() { wake(); }

void PollThread::watch(int fd, std::function<void()> onReady) {
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    if (handedFd_ >= 0) close(handedFd_);
    handedFd_ = fd;
    handedReady_ = std::move(onReady);
  }
  wake();
}

int PollThread::takeWatched(std::function<void()> &onReady) {
  std::lock_guard<std::mutex> guard(watchLock_);
  const int fd = handedFd_;
  handedFd_ = -1;
  if (fd >= 0) onReady = std::move(handedReady_);
  return fd;
}

void PollThread::run() {
  if (socket == nullptr || wakeFd_ < 0) return;
  int watchedFd = -1;
  std::function<void()> watchedReady;
  while (!stopRequested()) {
    zmq::pollitem_t items[] = {
        {socket->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}, {nullptr, watchedFd, ZMQ_POLLIN, 0}};
    try {
      zmq::poll(items, watchedFd >= 0 ? 3 : 2, std::chrono::milliseconds(-1));
    } catch (const zmq::error_t &e) {
      if (e.num() == EINTR) continue;
      // The socket is gone (its context ended): nothing can be served any more.
      debugLine(e.what());
      break;
    }
    if (stopRequested()) break;
    if (watchedFd >= 0 && (items[2].revents & (ZMQ_POLLIN | ZMQ_POLLERR))) {
      close(watchedFd);
      watchedFd = -1;
      std::function<void()> ready = std::move(watchedReady);
      watchedReady = nullptr;
      if (ready) ready();
    }
    if (items[1].revents & ZMQ_POLLIN) {
      uint64_t count = 0;
      while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      std::function<void()> ready;
      const int handed = takeWatched(ready);
      if (handed >= 0) {
        if (watchedFd >= 0) close(watchedFd);
        watchedFd = handed;
        watchedReady = std::move(ready);
      }
    }
    if (items[0].revents & ZMQ_POLLIN) pollPass(socket, dispatch, lock, false);
  }
  if (watchedFd >= 0) close(watchedFd);
}

} // namespace KeloCef
