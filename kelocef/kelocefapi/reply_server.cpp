#include "kelocef/kelocefapi/reply_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/peer_owner.h"
#include "utils/escaped_exception.h"

namespace KeloCef {

namespace {

// A stopped server finishes the request it serves, and a busy host handler may hold it:
// its owner waits this long before it leaves the thread to itself.
const std::chrono::seconds kStopWait(2);

// The answer when nothing better can be made (memory is short): small enough for ZeroMQ to
// keep inside the message, so sending it needs no memory of the heap.
const char kBareError[] = "{\"msgArgs\":[],\"msgName\":\":error\"}";

// Whether the reply socket owes an answer (it can send only then).
bool mustAnswer(zmq::socket_t &socket) {
  try {
    return (socket.get(zmq::sockopt::events) & ZMQ_POLLOUT) != 0;
  } catch (...) {
    return false;
  }
}

void answerError(zmq::socket_t &socket, const std::string &reason) {
  try {
    sendMessage(socket, Message{":error", {reason}});
  } catch (...) {
  }
  if (mustAnswer(socket)) {
    try {
      socket.send(zmq::const_buffer(kBareError, sizeof kBareError - 1), zmq::send_flags::none);
    } catch (...) {
    }
  }
}

// The request in hand could not be served: what was thrown is reported and answered.
void answerFailure(zmq::socket_t &socket) noexcept {
  reportCaught("A request failed");
  char reason[512];
  KUtils::currentExceptionReason(reason, sizeof reason);
  if (!mustAnswer(socket)) return;
  try {
    answerError(socket, std::string("The request failed: ") + reason);
  } catch (...) {
    answerError(socket, std::string());
  }
}

void serveRequest(zmq::socket_t &socket, zmq::message_t &first, const DispatchRoutine &dispatch, PeerGate *gate) {
  const int fd = first.get(ZMQ_SRCFD);
  // The parts that follow are received whatever becomes of the request: the socket answers
  // only a whole one.
  std::string gathered;
  bool tooLong = false;
  const bool parts = socket.get(zmq::sockopt::rcvmore);
  if (parts) {
    if (first.size() <= kMaxMessageBytes)
      gathered.assign(static_cast<const char *>(first.data()), first.size());
    else
      tooLong = true;
    first.rebuild();
    zmq::message_t part;
    while (socket.get(zmq::sockopt::rcvmore)) {
      if (!socket.recv(part, zmq::recv_flags::none)) break;
      if (!tooLong && part.size() <= kMaxMessageBytes - gathered.size())
        gathered.append(static_cast<const char *>(part.data()), part.size());
      else
        tooLong = true;
    }
  }
  std::string reason;
  if (gate != nullptr && !gate->admits(fd, reason)) {
    debugLine("A request is refused: " + reason);
    answerError(socket, "Refused: " + reason);
    return;
  }
  if (tooLong) {
    // Answered here: the request is not read, and no handler sees it.
    debugLine("A request longer than " + std::to_string(kMaxMessageBytes) + " bytes is refused");
    answerError(socket, "The request is longer than " + std::to_string(kMaxMessageBytes) +
                            " bytes, the most a request may hold");
    return;
  }
  Message request;
  const char *data = parts ? gathered.data() : static_cast<const char *>(first.data());
  const size_t size = parts ? gathered.size() : first.size();
  if (!readMessage(data, size, request, reason)) {
    std::string text = "The request is not a bridge message: " + reason;
    debugLine(text);
    answerError(socket, text);
    return;
  }
  first.rebuild();
  gathered = std::string();
  dispatch(request);
  // A dispatch routine that did not answer would leave the socket unable to take another.
  if (mustAnswer(socket)) answerError(socket, "The request was not answered");
}

} // namespace

PeerGate::PeerGate(uid_t user, int maxConnections) : user_(user), maxConnections_(maxConnections) {}

bool PeerGate::admits(int fd, std::string &reason, int held) {
  const int socket = held >= 0 ? held : fd;
  const bool request = held < 0;
  // A request's events (its connection's arrival, an earlier connection's end) are taken
  // before it is judged, so that a descriptor that changed hands is known as such.
  if (request && catchUp && !catchUp()) {
    reason = "the connection could not be placed in time";
    return false;
  }
  struct stat st;
  if (fd < 0 || fstat(socket, &st) != 0) {
    reason = "the connection is not known";
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = verdicts_.find(fd);
  if (it != verdicts_.end()) {
    if (it->second.socket == st.st_ino) {
      reason = it->second.reason;
      if (!request || !it->second.served || unsure_.count(fd) == 0) return it->second.served;
    } else {
      // The descriptor holds another connection now: the one judged before has gone, and
      // a message of a refused one may still be waiting under this descriptor.
      if (it->second.served)
        --served_;
      else
        markUnsure(fd);
      verdicts_.erase(it);
      it = verdicts_.end();
    }
  }
  if (request) {
    auto unsure = unsure_.find(fd);
    if (unsure != unsure_.end()) {
      if (idleEpoch_ <= unsure->second) {
        reason = "its connection cannot be told from a refused one that had its descriptor a moment ago";
        return false;
      }
      unsure_.erase(unsure);
    }
    if (it != verdicts_.end()) return it->second.served;
  }
  Verdict verdict{st.st_ino, tcpPeerIsUser(socket, user_, reason), std::string()};
  if (verdict.served && served_ >= maxConnections_) pruneGone();
  if (verdict.served && served_ >= maxConnections_) {
    verdict.served = false;
    reason = "the bridge serves " + std::to_string(maxConnections_) + " connections already";
  }
  if (verdict.served) ++served_;
  verdict.reason = reason;
  verdicts_[fd] = verdict;
  return verdict.served;
}

namespace {

// Whether the connection judged on fd has gone: the descriptor is closed, holds another
// socket, or its connection is no longer established (it is being taken down). The events
// of a connection come late, when its descriptor may hold the next one already.
bool connectionGone(int fd, ino_t socket) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_ino != socket) return true;
  tcp_info info{};
  socklen_t size = sizeof info;
  return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_ESTABLISHED;
}

} // namespace

void PeerGate::pruneGone() {
  for (auto it = verdicts_.begin(); it != verdicts_.end();) {
    if (connectionGone(it->first, it->second.socket)) {
      if (it->second.served) --served_;
      it = verdicts_.erase(it);
    } else {
      ++it;
    }
  }
}

void PeerGate::forget(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = verdicts_.find(fd);
  // A connection that went unjudged, or whose descriptor holds a live judged one already
  // (the one that went came and went between two looks), may have left a message.
  if (it == verdicts_.end() || !connectionGone(fd, it->second.socket)) {
    markUnsure(fd);
    return;
  }
  if (it->second.served)
    --served_;
  else
    markUnsure(fd);
  verdicts_.erase(it);
}

void PeerGate::setLookAgain(std::function<void()> routine) {
  std::lock_guard<std::mutex> guard(mutex_);
  lookAgain_ = std::move(routine);
}

void PeerGate::markIdle() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++idleEpoch_;
}

int PeerGate::servedCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return served_;
}

void PeerGate::setUser(uid_t user) {
  std::lock_guard<std::mutex> guard(mutex_);
  user_ = user;
  verdicts_.clear();
  unsure_.clear();
  served_ = 0;
}

uid_t PeerGate::user() {
  std::lock_guard<std::mutex> guard(mutex_);
  return user_;
}

void pollPass(zmq::socket_t *socket, const DispatchRoutine &dispatch, std::recursive_mutex *lock, bool blocking,
              PeerGate *gate) {
  if (socket == nullptr || !dispatch || lock == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(*lock);
  bool received = false;
  try {
    zmq::message_t first;
    if (!socket->recv(first, blocking ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) return;
    received = true;
    serveRequest(*socket, first, dispatch, gate);
  } catch (...) {
    if (received)
      answerFailure(*socket);
    else
      reportCaught("No request could be received");
  }
}

void limitReplySocket(zmq::socket_t &socket) {
  limitMessageSize(socket);
  // A request whose connection has gone is dropped unread: no answer could reach its
  // sender, and its descriptor may be another connection's by the time it is looked at.
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::heartbeat_ivl, ReplySocketLimits::kHeartbeatMs);
  socket.set(zmq::sockopt::heartbeat_timeout, ReplySocketLimits::kTimeoutMs);
  socket.set(zmq::sockopt::handshake_ivl, ReplySocketLimits::kHandshakeMs);
  socket.set(zmq::sockopt::rcvhwm, ReplySocketLimits::kWaitingRequestsPerPeer);
  socket.set(zmq::sockopt::sndhwm, ReplySocketLimits::kUnreadRepliesPerPeer);
}

PollThread::PollThread()
    : gate(geteuid(), ReplySocketLimits::kMaxPeers), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PollThread::~PollThread() {
  // The watch may still mark a descriptor: it wakes this thread's counter no more.
  gate.setLookAgain(nullptr);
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

bool PollThread::monitorConnections(zmq::context_t &context, int port) {
  if (socket == nullptr) return false;
  monitored_ = connections.start(context, *socket, port);
  if (monitored_) {
    gate.catchUp = [this] { return connections.catchUp(std::chrono::seconds(2)); };
    gate.setLookAgain([this] { wake(); });
  }
  return monitored_;
}

ConnectionWatch::ConnectionWatch(PeerGate &gate) : gate_(gate), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectionWatch::~ConnectionWatch() {
  stopThread(kStopWait);
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool ConnectionWatch::start(zmq::context_t &context, zmq::socket_t &socket, int port) {
  if (wakeFd_ < 0) return false;
  port_ = port;
  const std::string endpoint = "inproc://kelocef-reply-connections";
  if (zmq_socket_monitor(socket.handle(), endpoint.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0)
    return false;
  try {
    auto monitor = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
    monitor->set(zmq::sockopt::linger, 0);
    monitor->connect(endpoint);
    monitor_ = std::move(monitor);
  } catch (const zmq::error_t &e) {
    debugLine(std::string("The reply socket's connections are not watched: ") + e.what());
    zmq_socket_monitor(socket.handle(), nullptr, 0);
    return false;
  }
  running_ = true;
  startThread();
  return true;
}

bool ConnectionWatch::catchUp(std::chrono::milliseconds limit) {
  if (!running_) return true;
  std::unique_lock<std::mutex> lock(syncMutex_);
  const uint64_t ticket = ++syncAsked_;
  lock.unlock();
  wakeForStop();
  lock.lock();
  return syncChanged_.wait_for(lock, limit, [&] { return syncDone_ >= ticket || !running_; });
}

bool ConnectionWatch::isServedConnection(int fd) const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.ss_family != AF_INET) return false;
  const auto &address = reinterpret_cast<const sockaddr_in &>(local);
  return address.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(address.sin_port) == port_;
}

void ConnectionWatch::wakeForStop() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ConnectionWatch::takeEvents() {
  for (;;) {
    zmq::message_t event, address;
    if (!monitor_->recv(event, zmq::recv_flags::dontwait)) return;
    if (monitor_->get(zmq::sockopt::rcvmore)) (void)monitor_->recv(address, zmq::recv_flags::none);
    if (event.size() < 6) continue;
    uint16_t kind;
    uint32_t value;
    std::memcpy(&kind, event.data(), sizeof kind);
    std::memcpy(&value, static_cast<const char *>(event.data()) + 2, sizeof value);
    const int fd = static_cast<int>(value);
    if (kind == ZMQ_EVENT_ACCEPTED) {
      // The event comes late: the connection may be gone and its descriptor closed, or taken
      // by a file or socket of the host's own, which is none of the watch's business. What
      // the descriptor holds now is held here (a copy of it) while it is looked at and ended.
      const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (held < 0) continue;
      std::string reason;
      if (isServedConnection(held) && !gate_.admits(fd, reason, held)) {
        // The connection is ZeroMQ's to close: ended here, its reading side sees the end and
        // drops it, with whatever the peer had sent.
        debugLine("A connection to the reply socket is refused: " + reason);
        ::shutdown(held, SHUT_RDWR);
      }
      close(held);
    } else {
      gate_.forget(fd);
    }
  }
}

void ConnectionWatch::run() {
  if (!monitor_) return;
  while (!stopRequested()) {
    try {
      zmq::pollitem_t items[] = {{monitor_->handle(), 0, ZMQ_POLLIN, 0}, {nullptr, wakeFd_, ZMQ_POLLIN, 0}};
      try {
        zmq::poll(items, 2, std::chrono::milliseconds(-1));
      } catch (const zmq::error_t &e) {
        if (e.num() == EINTR) continue;
        debugLine(e.what());
        break;
      }
      if (items[1].revents & ZMQ_POLLIN) {
        uint64_t n = 0;
        while (read(wakeFd_, &n, sizeof n) < 0 && errno == EINTR) {
        }
      }
      // Every event sent before an asker's call is in the monitor's queue by now (ZeroMQ
      // sends a connection's end before it closes the descriptor): all are taken here.
      uint64_t asked;
      {
        std::lock_guard<std::mutex> guard(syncMutex_);
        asked = syncAsked_;
      }
      takeEvents();
      {
        std::lock_guard<std::mutex> guard(syncMutex_);
        syncDone_ = std::max(syncDone_, asked);
      }
      syncChanged_.notify_all();
    } catch (...) {
      reportCaught("The reply socket's connection watch");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  {
    std::lock_guard<std::mutex> guard(syncMutex_);
    running_ = false;
  }
  syncChanged_.notify_all();
  monitor_.reset();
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
      // Nothing waiting before the wait: no message of a connection gone by now is left.
      if ((socket->get(zmq::sockopt::events) & ZMQ_POLLIN) == 0) gate.markIdle();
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
        std::function<void()> ready;
        const int handed = takeWatched(ready);
        if (handed >= 0) {
          if (watchedFd >= 0) close(watchedFd);
          watchedFd = handed;
          watchedReady = std::move(ready);
        }
      }
      if (items[0].revents & ZMQ_POLLIN) pollPass(socket, dispatch, lock, false, &gate);
    } catch (...) {
      // Out of memory between requests, or a watched routine that threw: the server goes on.
      reportCaught("The reply server");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (watchedFd >= 0) close(watchedFd);
  // The socket's events end on the thread that owns it; the watch ends apart.
  if (monitored_) zmq_socket_monitor(socket->handle(), nullptr, 0);
}

} // namespace KeloCef
