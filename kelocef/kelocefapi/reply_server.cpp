#include "kelocef/kelocefapi/reply_server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "utils/escaped_exception.h"

namespace KeloCef {

namespace {

// A stopped server finishes the request it serves, and a busy host handler may hold it:
// its owner waits this long before it leaves the thread to itself.
const std::chrono::seconds kStopWait(2);

// The answer when nothing better can be made (memory is short): small enough for ZeroMQ to
// keep inside the message, so sending it needs no memory of the heap.
const char kBareError[] = "{\"msgArgs\":[],\"msgName\":\":error\"}";

void answerText(zmq::socket_t &socket, ReplyEnvelope &envelope, const std::string &text) {
  try {
    sendReply(socket, envelope, text.data(), text.size());
    return;
  } catch (...) {
  }
  if (!envelope.empty()) {
    try {
      sendReply(socket, envelope, kBareError, sizeof kBareError - 1);
    } catch (...) {
    }
  }
}

void answerError(zmq::socket_t &socket, ReplyEnvelope &envelope, const std::string &reason) {
  std::string text;
  try {
    text = writeMessage(Message{":error", {reason}});
  } catch (...) {
    text.clear();
  }
  if (text.empty()) {
    sendReply(socket, envelope, kBareError, sizeof kBareError - 1);
    return;
  }
  answerText(socket, envelope, text);
}

// The request in hand could not be served: what was thrown is reported and answered.
void answerFailure(zmq::socket_t &socket, ReplyEnvelope &envelope) noexcept {
  reportCaught("A request failed");
  char reason[512];
  KUtils::currentExceptionReason(reason, sizeof reason);
  if (envelope.empty()) return;
  try {
    answerError(socket, envelope, std::string("The request failed: ") + reason);
  } catch (...) {
    answerError(socket, envelope, std::string());
  }
}

// Whether the message in hand has a further part.
bool moreParts(zmq::socket_t &socket) { return socket.get(zmq::sockopt::rcvmore) != 0; }

// The parts of the message in hand that are not received yet (its handling failed before it
// took them all): dropped, so that the next receive begins with a routing id and not inside
// this message, where a part of its request would be taken for another peer's envelope.
void dropRest(zmq::socket_t &socket) noexcept {
  try {
    zmq::message_t part;
    while (moreParts(socket) && socket.recv(part, zmq::recv_flags::none)) {
    }
  } catch (...) {
  }
}

void serveRequest(zmq::socket_t &socket, ReplyEnvelope &envelope, const DispatchRoutine &dispatch) {
  // Every part is received whatever becomes of the request: the next request begins only
  // behind the last of them.
  std::string gathered;
  bool tooLong = false;
  zmq::message_t part;
  while (moreParts(socket)) {
    if (!socket.recv(part, zmq::recv_flags::none)) break;
    if (!tooLong && part.size() <= kMaxMessageBytes - gathered.size())
      gathered.append(static_cast<const char *>(part.data()), part.size());
    else
      tooLong = true;
  }
  part.rebuild();
  std::string reason;
  if (tooLong) {
    // Answered here: the request is not read, and no handler sees it.
    debugLine("A request longer than " + std::to_string(kMaxMessageBytes) + " bytes is refused");
    answerError(socket, envelope,
                "The request is longer than " + std::to_string(kMaxMessageBytes) +
                    " bytes, the most a request may hold");
    return;
  }
  Message request;
  if (!readMessage(gathered.data(), gathered.size(), request, reason)) {
    std::string text = "The request is not a bridge message: " + reason;
    debugLine(text);
    answerError(socket, envelope, text);
    return;
  }
  gathered = std::string();
  Message reply;
  dispatch(request, reply);
  answerText(socket, envelope, writeMessage(reply));
}

} // namespace

bool receiveEnvelope(zmq::socket_t &socket, bool blocking, ReplyEnvelope &envelope) {
  envelope.clear();
  zmq::message_t frame;
  // The routing id, which the socket puts before every message.
  if (!socket.recv(frame, blocking ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) return false;
  bool bottom = false;
  try {
    while (!bottom && moreParts(socket)) {
      envelope.push_back(std::move(frame));
      if (!socket.recv(frame, zmq::recv_flags::none)) break;
      // The empty frame closes the envelope; the request follows it.
      bottom = frame.size() == 0 && moreParts(socket);
    }
    if (bottom) envelope.push_back(std::move(frame));
  } catch (...) {
    // Memory short for the envelope: a part of it could not take an answer anywhere, and the
    // rest of the message is no other one's beginning.
    envelope.clear();
    dropRest(socket);
    throw;
  }
  if (!bottom) {
    // No request of the request pattern (the relay lets none through): dropped unanswered.
    envelope.clear();
    dropRest(socket);
    return false;
  }
  return true;
}

void sendReply(zmq::socket_t &socket, ReplyEnvelope &envelope, const void *data, size_t size) {
  if (envelope.empty()) return;
  zmq::message_t body(size);
  if (size > 0) std::memcpy(body.data(), data, size);
  // The routing id first: the socket refuses it (it is set to say so) when the peer has gone, or
  // when the peer's unread answers are at the bound. ZeroMQ learns that a peer has read its
  // answers only from commands it has yet to take in, which can come after that peer's next
  // request: a peer that has read everything could lose its answer. The socket takes them in
  // (reading its events does), and the answer is tried once more.
  bool routed = false;
  try {
    const auto flags = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    routed = socket.send(envelope.front(), flags).has_value();
    if (!routed) {
      (void)socket.get(zmq::sockopt::events);
      routed = socket.send(envelope.front(), flags).has_value();
    }
    // A peer that has gone, or that reads none of its answers, has them dropped: the other
    // peers' answers go on.
    if (routed) {
      for (size_t i = 1; i < envelope.size(); ++i) (void)socket.send(envelope[i], flags);
      (void)socket.send(body, zmq::send_flags::dontwait);
    }
  } catch (const zmq::error_t &e) {
    envelope.clear();
    if (e.num() == EHOSTUNREACH) return; // the peer has gone
    throw;
  }
  envelope.clear();
}

void pollPass(zmq::socket_t *socket, const DispatchRoutine &dispatch, std::recursive_mutex *lock, bool blocking) {
  if (socket == nullptr || !dispatch || lock == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  ReplyEnvelope envelope;
  try {
    if (!receiveEnvelope(*socket, blocking, envelope)) return;
    serveRequest(*socket, envelope, dispatch);
  } catch (...) {
    dropRest(*socket);
    if (!envelope.empty())
      answerFailure(*socket, envelope);
    else
      reportCaught("No request could be received");
  }
}

void limitReplySocket(zmq::socket_t &socket) {
  limitMessageSize(socket);
  // A request whose connection has gone is dropped unread: no answer could reach its
  // sender, and its descriptor may be another connection's by the time it is looked at.
  socket.set(zmq::sockopt::linger, 0);
  // No heartbeat of its own: the relay in front keeps it with each peer. ZeroMQ writes a
  // heartbeat (and its answer to a PING) at once, also on a connection whose end it has seen
  // while it held back the peer's next message, which it takes for a broken invariant and
  // aborts the process.
  socket.set(zmq::sockopt::handshake_ivl, ReplySocketLimits::kHandshakeMs);
  // Its local socket takes connections from this process alone, the relay's: a client of the
  // same user that connected there directly would reach it past every guard of the relay (a
  // request socket that retries with a heartbeat of its own and leaves while a request is
  // served had ZeroMQ abort the process).
  const pid_t self = getpid();
  if (zmq_setsockopt(socket.handle(), ZMQ_IPC_FILTER_PID, &self, sizeof self) != 0) throw zmq::error_t();
  socket.set(zmq::sockopt::rcvhwm, ReplySocketLimits::kWaitingRequestsPerPeer);
  socket.set(zmq::sockopt::sndhwm, ReplySocketLimits::kUnreadRepliesPerPeer);
}

zmq::socket_t newReplySocket(zmq::context_t &context) {
  zmq::socket_t socket(context, zmq::socket_type::router);
  limitReplySocket(socket);
  // An answer the socket cannot pass on is refused rather than dropped unseen (sendReply).
  socket.set(zmq::sockopt::router_mandatory, 1);
  return socket;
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

void PollThread::runOnThread(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    tasks_.push_back(std::move(task));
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
    try {
      zmq::pollitem_t items[] = {
          {socket->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}, {nullptr, watchedFd, ZMQ_POLLIN, 0}};
      const int count = watchedFd >= 0 ? 3 : 2;
      try {
        zmq::poll(items, count, std::chrono::milliseconds(-1));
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
        uint64_t n = 0;
        while (read(wakeFd_, &n, sizeof n) < 0 && errno == EINTR) {
        }
        std::vector<std::function<void()>> tasks;
        {
          std::lock_guard<std::mutex> guard(watchLock_);
          tasks.swap(tasks_);
        }
        for (auto &task : tasks) {
          try {
            task();
          } catch (...) {
            reportCaught("A task of the reply server");
          }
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
    } catch (...) {
      // Out of memory between requests, or a watched routine that threw: the server goes on.
      reportCaught("The reply server");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (watchedFd >= 0) close(watchedFd);
}

} // namespace KeloCef
