#include "kelocef/kelocefapi/action_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/peer_owner.h"
#include "utils/program_options.h"

namespace KeloCef {

namespace {

using Clock = std::chrono::steady_clock;

// While the client waits for a connection or its handshake it looks for a stop this often.
const std::chrono::milliseconds kStep(10);
const std::chrono::seconds kStopWait(2);
const size_t kReadChunk = 64 << 10;
// What one pass reads at most: a far end that sends without pause (PINGs, say) leaves the
// thread free to see its reply's time run out, or a stop.
const int kChunksPerPass = 16;
const char kUnasked[] = "it sent a message that answers no action";

size_t textSize(const Message &action) {
  size_t size = action.name.size();
  for (const std::string &arg : action.args) size += arg.size();
  return size;
}

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, INT32_MAX));
}

// "tcp://host:port" (the host a name, an IPv4 address or an IPv6 one in brackets): false when
// the endpoint has another form.
bool splitEndpoint(const std::string &endpoint, std::string &host, std::string &port) {
  const std::string scheme = "tcp://";
  if (endpoint.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = endpoint.substr(scheme.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  long long number = 0;
  if (KUtils::readIntegerValue(port.c_str(), 1, 65535, &number) != KUtils::ValueReading::Taken) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

} // namespace

ClientSide::ClientSide(std::string endpoint) : endpoint_(std::move(endpoint)), peerUser_(geteuid()) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ClientSide::~ClientSide() {
  // A thread still busy keeps its descriptors (it would use closed ones, or others' by then). A
  // forked child closes only its copies: the parent's connection goes on.
  if (!stopThread(kStopWait)) return;
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ClientSide::handleResponse(Message &reply) {
  if (pending != nullptr) pending->handleResponse(reply);
  pending = nullptr;
}

void ClientSide::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void ClientSide::closeConnection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  framing_.reset();
  out_.clear();
  outSent_ = 0;
  actionOut_ = false;
  pongDue_ = false;
  connectedTo_.clear();
  awaitingReply = false;
  pending = nullptr;
}

void ClientSide::dropConnection(const std::string &reason) {
  debugLine(reason);
  closeConnection();
}

int ClientSide::connectWithin(const std::string &endpoint, Clock::time_point deadline, std::string &reason) {
  std::string host, port;
  if (!splitEndpoint(endpoint, host, port)) {
    reason = "the endpoint is not of the form tcp://host:port";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const int looked = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (looked != 0) {
    reason = std::string("its host is not found (") + gai_strerror(looked) + ")";
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, freeaddrinfo);
  reason = "it has no address";
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = strerror(errno);
      continue;
    }
    int rc;
    while ((rc = ::connect(fd, a->ai_addr, a->ai_addrlen)) < 0 && errno == EINTR) {
    }
    if (rc < 0 && errno == EINPROGRESS) {
      // Looked at in short steps, so that a stop is seen.
      pollfd item{fd, POLLOUT, 0};
      int ready = 0;
      while (!stopRequested() && !endpointMoved() && Clock::now() < deadline && ready == 0) {
        ready = poll(&item, 1, std::min<int>(millisecondsUntil(deadline), static_cast<int>(kStep.count())));
        if (ready < 0 && errno == EINTR) ready = 0;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        rc = 0;
      } else {
        reason = ready > 0         ? strerror(error != 0 ? error : EIO)
                 : endpointMoved() ? "another endpoint was named meanwhile"
                 : stopRequested() ? "the client is stopping"
                                   : "it has not answered in time";
        if (ready < 0) reason = strerror(errno);
      }
    } else if (rc < 0) {
      reason = strerror(errno);
    }
    if (rc == 0) return fd;
    ::close(fd);
    if (stopRequested() || endpointMoved() || Clock::now() >= deadline) break;
  }
  return -1;
}

bool ClientSide::openConnection(const std::string &endpoint, std::chrono::milliseconds timeout) {
  closeConnection();
  const auto deadline = Clock::now() + timeout;
  std::string reason;
  const int fd = connectWithin(endpoint, deadline, reason);
  if (fd < 0) {
    debugLine("No connection to the interface application at " + endpoint + ": " + reason);
    return false;
  }
  fd_ = fd;
  connectedTo_ = endpoint;
  // An action goes out as soon as it is written, not after the last one's acknowledgement.
  const int noDelay = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  uid_t user;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    user = peerUser_;
  }
  // Placed before anything of ours goes out: whatever listens at the port may be another
  // user's.
  if (!tcpPeerIsUser(fd_, user, reason)) {
    dropConnection("The interface application's connection at " + endpoint + " is refused: " + reason);
    return false;
  }
  framing_ = std::make_unique<PeerFraming>(PeerFraming::messageLimits(), PeerFraming::Side::Answers);
  out_ = nullGreeting() + readyCommand("DEALER");
  outSent_ = 0;
  while (!framing_->handshakeDone()) {
    if (!writeOut()) {
      dropConnection("The interface application's connection at " + endpoint + " has failed in its handshake");
      return false;
    }
    if (endpointMoved()) {
      dropConnection("The interface application's connection at " + endpoint +
                     " is given up: another endpoint was named meanwhile, before its handshake was done");
      return false;
    }
    if (stopRequested()) {
      dropConnection("The interface application's connection at " + endpoint +
                     " is given up in its handshake: the client is stopping");
      return false;
    }
    if (Clock::now() >= deadline) {
      dropConnection("The interface application at " + endpoint + " has not done its handshake within " +
                     std::to_string(timeout.count()) + " ms");
      return false;
    }
    pollfd item{fd_, static_cast<short>(POLLIN | (outSent_ < out_.size() ? POLLOUT : 0)), 0};
    if (poll(&item, 1, std::min<int>(millisecondsUntil(deadline), static_cast<int>(kStep.count()))) <= 0) continue;
    if (!readIn(reason)) {
      dropConnection("The interface application's connection at " + endpoint + " is dropped in its handshake" +
                     (reason.empty() ? std::string(": it has closed it") : ": " + reason));
      return false;
    }
  }
  return true;
}

bool ClientSide::writeOut() {
  for (;;) {
    if (outSent_ == out_.size()) {
      out_.clear();
      outSent_ = 0;
      actionOut_ = false;
      // A PING's answer goes between two messages of ours, never inside one.
      if (!pongDue_ || framing_ == nullptr || !framing_->handshakeDone()) return true;
      out_ = pongFrame(pongContext_);
      pongDue_ = false;
    }
    const ssize_t sent = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      outSent_ += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

bool ClientSide::readIn(std::string &reason) {
  reason.clear();
  std::vector<unsigned char> &buffer = readBuffer_;
  buffer.resize(kReadChunk);
  bool ended = false;
  for (int chunk = 0; chunk < kChunksPerPass; ++chunk) {
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) {
      --chunk;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      // What came before the end is read all the same: the last reply of an interface that
      // leaves.
      ended = true;
      break;
    }
    size_t size = static_cast<size_t>(got);
    const bool taken = framing_->take(buffer.data(), size, reason);
    std::vector<std::string> parts;
    while (framing_->takeMessage(parts)) {
      if (!awaitingReply) {
        reason = kUnasked;
        return false;
      }
      // A reply socket answers only a request it has read whole: an answer while part of the
      // action still waits here is none (and were it taken, the next action would go out
      // behind the unread rest, and so on, held here without bound).
      if (actionOut_) {
        reason = "it answered the action before it had taken all of it";
        return false;
      }
      std::string text;
      for (const std::string &part : parts) text += part;
      parts.clear();
      Message reply = readMessage(text);
      handleResponse(reply);
      awaitingReply = false;
      pending = nullptr;
    }
    if (!taken) return false;
    // A message begun between two actions answers none: its frames are not waited for.
    if (!awaitingReply && framing_->insideMessage()) {
      reason = kUnasked;
      return false;
    }
    if (framing_->takePongRequest(pongContext_)) pongDue_ = true;
  }
  return !ended;
}

void ClientSide::pass() {
  std::string endpoint;
  bool reconnect = false;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    reconnect = endpointChanged_;
    endpointChanged_ = false;
    endpoint = endpoint_;
    timeout = limits_.replyTimeout;
  }
  try {
    // The old endpoint's connection goes, with the reply awaited from it: that action is given
    // up, and said so, as every other one that is.
    if (reconnect && awaitingReply)
      dropConnection("The action \"" + awaitedName_ + "\" awaited from the interface application at " + connectedTo_ +
                     " is given up: another endpoint was named");
    else if (reconnect)
      closeConnection();
    // What the far end sent is read before the next action goes: a message that answers
    // none ends the connection first.
    if (fd_ >= 0) {
      std::string reason;
      const bool wasAwaiting = awaitingReply;
      const std::string awaited = awaitedName_;
      if (!readIn(reason) || !writeOut()) {
        if (wasAwaiting && awaitingReply)
          dropConnection("The interface application's connection at " + connectedTo_ +
                         " is dropped before it answered \"" + awaited + "\"" +
                         (reason.empty() ? std::string(": it has closed it") : ": " + reason) +
                         "; the action is given up");
        else if (reason == kUnasked)
          dropConnection("The interface application at " + connectedTo_ +
                         " sent a message that answers no action: its connection is dropped");
        else if (!reason.empty())
          dropConnection("The interface application's connection at " + connectedTo_ + " is dropped: " + reason);
        else
          closeConnection();
      }
    }
    if (!awaitingReply) {
      QueuedAction next;
      bool taken = false;
      {
        std::lock_guard<std::mutex> guard(queueLock);
        // An action posted after a new endpoint was named goes to it: the next pass moves
        // first.
        if (!queue.empty() && !endpointChanged_) {
          next = std::move(queue.front());
          queue.pop_front();
          queuedBytes_ -= textSize(next.action);
          taken = true;
        }
      }
      if (taken) {
        if (fd_ < 0 && !openConnection(endpoint, timeout)) {
          debugLine("The action \"" + next.action.name + "\" is not sent");
          return;
        }
        pending = next.handler;
        awaitingReply = true;
        awaitedName_ = next.action.name;
        sentAt_ = Clock::now();
        // The empty frame a request socket puts before its request, which the reply socket
        // puts back before its reply; then the action in one part (behind a PING's answer
        // that may still be going out).
        out_ += dataFrame(std::string(), true) + dataFrame(writeMessage(next.action), false);
        actionOut_ = true;
        if (!writeOut()) {
          dropConnection("The action \"" + next.action.name + "\" is not sent: the interface application at " +
                         connectedTo_ + " takes nothing");
          return;
        }
      }
    }
  } catch (...) {
    reportCaught("The action client");
  }
  if (awaitingReply && Clock::now() - sentAt_ >= timeout) {
    if (actionOut_)
      dropConnection("The action \"" + awaitedName_ + "\" is not sent: the interface application at " + connectedTo_ +
                     " takes nothing");
    else
      // A new connection for the next action; a late reply goes with the old one.
      dropConnection("The interface application has not answered \"" + awaitedName_ + "\" within " +
                     std::to_string(timeout.count()) + " ms: the action is given up");
  }
}

bool ClientSide::endpointMoved() {
  std::lock_guard<std::mutex> guard(queueLock);
  return endpointChanged_;
}

void ClientSide::setPeerUser(uid_t user) {
  std::lock_guard<std::mutex> guard(queueLock);
  peerUser_ = user;
}

void ClientSide::waitForWork() {
  int timeout = -1;
  if (awaitingReply) {
    std::chrono::milliseconds replyTimeout;
    {
      std::lock_guard<std::mutex> guard(queueLock);
      replyTimeout = limits_.replyTimeout;
    }
    timeout = millisecondsUntil(sentAt_ + replyTimeout);
  }
  {
    std::lock_guard<std::mutex> guard(queueLock);
    if (endpointChanged_ || (!awaitingReply && !queue.empty())) timeout = 0;
  }
  // Without its eventfd (none could be made) the thread looks for work in short steps.
  if (wakeFd_ < 0 && (timeout < 0 || timeout > kStep.count())) timeout = static_cast<int>(kStep.count());
  pollfd items[2] = {{wakeFd_, POLLIN, 0},
                     {fd_, static_cast<short>(POLLIN | (outSent_ < out_.size() ? POLLOUT : 0)), 0}};
  if (poll(items, 2, timeout) > 0 && (items[0].revents & POLLIN)) {
    uint64_t count;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
}

void ClientSide::run() {
  while (!stopRequested()) {
    try {
      pass();
      if (stopRequested()) break;
      waitForWork();
    } catch (...) {
      // Out of memory between actions: the client goes on with the next.
      reportCaught("The action client");
      std::this_thread::sleep_for(kStep);
    }
  }
  closeConnection();
}

void ClientSide::wakeForStop() { wake(); }

bool ClientSide::enqueue(const Message &action, ResponseHandler *handler, bool replacing, bool bounded,
                         std::string *reason) {
  // A forked child of the host has no thread to send it (and the queue's lock may have been
  // held at the fork): dropped, as while no interface application has reported.
  if (startedElsewhere()) return true;
  std::string refusal;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    if (replacing) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->action.name == action.name) {
          queuedBytes_ -= textSize(it->action);
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    const size_t size = textSize(action);
    const bool room = queue.size() < limits_.maxActions && queuedBytes_ <= limits_.maxBytes &&
                      size <= limits_.maxBytes - queuedBytes_;
    if (!bounded || room) {
      queue.push_back(QueuedAction{action, handler});
      queuedBytes_ += size;
      wake();
      return true;
    }
    refusal = "The interface application is not taking the bridge's actions (" + std::to_string(queue.size()) +
              " actions of " + std::to_string(queuedBytes_) + " bytes wait for it): \"" + action.name +
              "\" is not sent";
  }
  debugLine(refusal);
  if (reason != nullptr) *reason = refusal;
  return false;
}

bool ClientSide::post(const Message &action, ResponseHandler *handler, std::string *reason) {
  return enqueue(action, handler, false, true, reason);
}

bool ClientSide::postReplacing(const Message &action, ResponseHandler *handler, std::string *reason) {
  return enqueue(action, handler, true, true, reason);
}

void ClientSide::postBeyondLimits(const Message &action, ResponseHandler *handler) {
  enqueue(action, handler, false, false, nullptr);
}

void ClientSide::connectTo(const std::string &endpoint) {
  std::lock_guard<std::mutex> guard(queueLock);
  if (endpoint == endpoint_) return;
  endpoint_ = endpoint;
  endpointChanged_ = true;
  wake();
}

size_t ClientSide::queuedCount() {
  std::lock_guard<std::mutex> guard(queueLock);
  return queue.size();
}

size_t ClientSide::queuedBytes() {
  std::lock_guard<std::mutex> guard(queueLock);
  return queuedBytes_;
}

void ClientSide::setLimits(const ActionLimits &limits) {
  std::lock_guard<std::mutex> guard(queueLock);
  limits_ = limits;
}

void ActionsClient::handleResponse(Message &reply) {
  if (reply.name == "shutdownOK") bridgeState().shutdownConfirmed.store(true);
}

bool postAction(ActionsClient *client, const Message &action, ResponseHandler *handler, std::string *reason) {
  return client == nullptr || client->post(action, handler, reason);
}

bool postActionReplacing(ActionsClient *client, const Message &action, ResponseHandler *handler, std::string *reason) {
  return client == nullptr || client->postReplacing(action, handler, reason);
}

} // namespace KeloCef
