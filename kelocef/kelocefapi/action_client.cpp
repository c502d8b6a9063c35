#include "kelocef/kelocefapi/action_client.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/peer_owner.h"

namespace KeloCef {

namespace {

// While a reply is awaited the thread looks for it (and for a stop) this often.
const std::chrono::milliseconds kReplyPoll(10);
const std::chrono::seconds kStopWait(2);

// What the client lets a connection hold and read. ZeroMQ stops reading a connection whose
// messages fill the socket's queue (kReceiveQueue) and keeps the rest of what it read; when the
// far end then hangs up and the client reads enough of the queue for ZeroMQ to read on (half of
// it), a PING in the rest makes ZeroMQ answer on a connection it has already given up, which it
// takes for a broken invariant: it aborts the process. The client reads one reply per action and
// checks for one nobody asked for before each action, so it never reads that many from one
// connection: after kRepliesPerConnection replies the next action goes over a new one. The
// queue's bound also bounds what a peer that sends on its own can make the host hold.
const int kReceiveQueue = 64;
const unsigned kRepliesPerConnection = 16;

size_t textSize(const Message &action) {
  size_t size = action.name.size();
  for (const std::string &arg : action.args) size += arg.size();
  return size;
}

} // namespace

ClientSide::ClientSide(zmq::context_t &context, std::string endpoint)
    : context_(context), endpoint_(std::move(endpoint)), peerUser_(geteuid()) {}

ClientSide::~ClientSide() { stopThread(kStopWait); }

void ClientSide::handleResponse(Message &reply) {
  if (pending != nullptr) pending->handleResponse(reply);
  pending = nullptr;
}

void ClientSide::closeSocket() {
  if (monitor_ && socket_) zmq_socket_monitor(socket_->handle(), nullptr, 0);
  monitor_.reset();
  socket_.reset();
  verified_ = false;
  connectedFd_ = -1;
  connectedTo_.clear();
  awaitingReply = false;
  pending = nullptr;
  messagesRead_ = 0;
}

bool ClientSide::openSocket(const std::string &endpoint) {
  closeSocket();
  awaitingReply = false;
  pending = nullptr;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    timeout = limits_.replyTimeout;
  }
  try {
    // A dealer socket, which speaks to the interface application's reply socket as a request
    // socket does (each action behind an empty frame) but reads only what the client asks
    // for: a request socket reads and drops every message waiting when it sends, as many as
    // the far end has queued.
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::dealer);
    socket->set(zmq::sockopt::rcvhwm, kReceiveQueue);
    // Closing drops what was not sent, and a send that cannot go out within the reply's
    // time gives up rather than holding the thread.
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::sndtimeo, static_cast<int>(timeout.count()));
    // One connection per socket, placed before anything is sent over it: ZeroMQ would
    // otherwise soon connect again by itself, to whatever listens at the port by then, and
    // send it what waits. A connection that goes is replaced by a new socket, placed anew,
    // long before ZeroMQ's next try. (Not "never again", -1: that socket loses the last
    // reply of an interface that leaves, its "shutdownOK"; nor ZMQ_IMMEDIATE, which does
    // the same.)
    socket->set(zmq::sockopt::reconnect_ivl, 600000);
    limitMessageSize(*socket);
    static std::atomic<unsigned> serial{0};
    const std::string events = "inproc://kelocef-actions-" + std::to_string(++serial);
    if (zmq_socket_monitor(socket->handle(), events.c_str(), ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0)
      throw zmq::error_t();
    auto monitor = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
    monitor->set(zmq::sockopt::linger, 0);
    monitor->connect(events);
    socket->connect(endpoint);
    monitor_ = std::move(monitor);
    socket_ = std::move(socket);
    connectedTo_ = endpoint;
    return true;
  } catch (const zmq::error_t &e) {
    debugLine("No connection to the interface application at " + endpoint + ": " + e.what());
    return false;
  }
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
    if (reconnect) openSocket(endpoint);
    if (!awaitingReply) {
      QueuedAction next;
      bool taken = false;
      {
        std::lock_guard<std::mutex> guard(queueLock);
        if (!queue.empty()) {
          next = std::move(queue.front());
          queue.pop_front();
          queuedBytes_ -= textSize(next.action);
          taken = true;
        }
      }
      if (taken) {
        if (socket_ && verified_ && !connectionKept()) openSocket(endpoint);
        if (!socket_ && !openSocket(endpoint)) {
          debugLine("The action \"" + next.action.name + "\" is not sent: no connection to the interface application");
          return;
        }
        if (!peerVerified(timeout)) {
          debugLine("The action \"" + next.action.name + "\" is not sent");
          return;
        }
        pending = next.handler;
        awaitingReply = true;
        awaitedName_ = next.action.name;
        sentAt_ = std::chrono::steady_clock::now();
        // The empty frame a request socket puts before its request, which the reply socket
        // puts back before its reply.
        if (!socket_->send(zmq::message_t(), zmq::send_flags::sndmore)) {
          debugLine("The action \"" + next.action.name + "\" is not sent: the interface application at " +
                    connectedTo_ + " takes nothing");
          openSocket(endpoint);
          return;
        }
        sendMessage(*socket_, next.action);
      }
    }
    // Not an else: a reply that came at once is read in the same pass.
    if (awaitingReply) {
      zmq::message_t envelope;
      if (socket_->recv(envelope, zmq::recv_flags::dontwait)) {
        ++messagesRead_;
        if (envelope.size() != 0 || !socket_->get(zmq::sockopt::rcvmore)) {
          debugLine("The interface application at " + connectedTo_ + " answered \"" + awaitedName_ +
                    "\" with a message that is no reply: its connection is dropped and the action is given up");
          openSocket(endpoint);
          return;
        }
        std::string text;
        receiveWholeMessage(*socket_, true, text);
        Message reply = readMessage(text);
        handleResponse(reply);
        awaitingReply = false;
        pending = nullptr;
      }
    }
  } catch (...) {
    reportCaught("The action client");
  }
  if (awaitingReply && std::chrono::steady_clock::now() - sentAt_ >= timeout) {
    debugLine("The interface application has not answered \"" + awaitedName_ + "\" within " +
              std::to_string(timeout.count()) + " ms: the action is given up");
    // A new connection for the next action; a late reply goes with the old one.
    openSocket(endpoint);
  }
}

bool ClientSide::connectionKept() {
  zmq::message_t unasked;
  if (socket_->recv(unasked, zmq::recv_flags::dontwait)) {
    // The socket goes with what it holds, unread.
    debugLine("The interface application at " + connectedTo_ +
              " sent a message that answers no action: its connection is dropped");
    return false;
  }
  return messagesRead_ < kRepliesPerConnection;
}

void ClientSide::takeConnectionEvents(bool &connected, int &fd) {
  connected = false;
  zmq::message_t event, address;
  while (monitor_ && monitor_->recv(event, zmq::recv_flags::dontwait)) {
    if (monitor_->get(zmq::sockopt::rcvmore)) (void)monitor_->recv(address, zmq::recv_flags::none);
    if (event.size() < 6) continue;
    uint16_t kind;
    uint32_t value;
    std::memcpy(&kind, event.data(), sizeof kind);
    std::memcpy(&value, static_cast<const char *>(event.data()) + 2, sizeof value);
    if (kind == ZMQ_EVENT_CONNECTED) {
      connected = true;
      fd = static_cast<int>(value);
    } else if (kind == ZMQ_EVENT_DISCONNECTED) {
      connected = false;
      fd = -1;
      verified_ = false;
    }
  }
}

bool ClientSide::peerVerified(std::chrono::milliseconds timeout) {
  bool connected = false;
  int fd = -1;
  const bool wasVerified = verified_;
  takeConnectionEvents(connected, fd);
  if (verified_) return true;
  if (wasVerified && !connected) {
    // The placed connection went; the socket would not make another: a new one is placed.
    const std::string endpoint = connectedTo_;
    if (!openSocket(endpoint)) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uid_t user;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    user = peerUser_;
  }
  while (!connected) {
    if (stopRequested() || std::chrono::steady_clock::now() >= deadline || !monitor_) {
      debugLine("No connection to the interface application at " + connectedTo_ + " within " +
                std::to_string(timeout.count()) + " ms");
      closeSocket();
      return false;
    }
    zmq::pollitem_t item{monitor_->handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, kReplyPoll);
    takeConnectionEvents(connected, fd);
  }
  std::string reason;
  if (!tcpPeerIsUser(fd, user, reason)) {
    debugLine("The interface application's connection at " + connectedTo_ + " is refused: " + reason);
    // A new socket for the next action: this one would reach the same process again.
    closeSocket();
    return false;
  }
  verified_ = true;
  connectedFd_ = fd;
  return true;
}

void ClientSide::setPeerUser(uid_t user) {
  std::lock_guard<std::mutex> guard(queueLock);
  peerUser_ = user;
}

void ClientSide::waitForWork() {
  if (awaitingReply && socket_) {
    zmq::pollitem_t item{socket_->handle(), 0, ZMQ_POLLIN, 0};
    try {
      zmq::poll(&item, 1, kReplyPoll);
    } catch (const zmq::error_t &) {
      // Interrupted, or the socket failed: the next pass finds out.
    }
    return;
  }
  std::unique_lock<std::mutex> lock(queueLock);
  workChanged_.wait(lock, [this] { return stopRequested() || endpointChanged_ || !queue.empty(); });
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
      std::this_thread::sleep_for(kReplyPoll);
    }
  }
  closeSocket();
}

void ClientSide::wakeForStop() {
  std::lock_guard<std::mutex> guard(queueLock);
  workChanged_.notify_all();
}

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
      workChanged_.notify_all();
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
  workChanged_.notify_all();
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
