#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/thread_worker.h"

namespace zmq {
class context_t;
class message_t;
} // namespace zmq

// The reply server: one thread serves the bridge's reply socket, one request at a
// time, and hands each request to the dispatch routine, which makes its answer. Every
// request received is answered, whatever its handling throws.
//
// The reply socket is a ROUTER, and the server keeps the reply pattern itself: it takes
// each request's envelope (the peer's routing id, then the frames up to and with the empty
// one a request socket puts before its request) and sends the answer back behind that
// envelope, which is what a peer of a REP socket sees. ZeroMQ's own REP keeps that state
// hidden in the socket (which peer is owed the answer, whether one is owed at all); here each
// answer is tied to the request it answers, whatever connections come and go meanwhile.
namespace KeloCef {

// Handles a request and makes its answer in reply, which the server sends back to the peer
// that asked.
using DispatchRoutine = std::function<void(Message &request, Message &reply)>;

// Receives at most one request (waiting for it when blocking) and dispatches it under
// the lock. A request longer than kMaxMessageBytes and one that is no message are answered ":error" with the reason,
// undispatched; whatever the handling throws is answered ":error" with its reason too.
void pollPass(zmq::socket_t *socket, const DispatchRoutine &dispatch, std::recursive_mutex *lock, bool blocking);

// The frames a reply goes back behind: the routing id and the request's envelope.
using ReplyEnvelope = std::vector<zmq::message_t>;

// Takes a request's envelope from the reply socket (waiting for one when blocking); its parts
// follow, to be received while the socket's rcvmore says so. False when no request has come,
// and for a message with no empty frame, which is received whole and dropped, as a REP does.
bool receiveEnvelope(zmq::socket_t &socket, bool blocking, ReplyEnvelope &envelope);
// Sends the answer behind the envelope (which it uses up). One whose peer has gone, or whose
// unread answers are at the bound, is dropped; a peer that has read its answers gets this one.
void sendReply(zmq::socket_t &socket, ReplyEnvelope &envelope, const void *data, size_t size);

// How the reply socket is guarded against peers that stall or hoard: it drops a connection
// that has not done ZeroMQ's handshake within kHandshakeMs (over the loopback it takes a few
// milliseconds), holds at most one waiting request and a few unread replies per peer. The
// relay in front of it serves at most kMaxPeers connections at a time (a further one takes the
// place of one idle long enough, or is closed at once), pings each peer every kHeartbeatMs and
// drops one that has sent nothing for kTimeoutMs since, and one that has not ended a message
// kTimeoutMs after it began it.
struct ReplySocketLimits {
  static constexpr int kHeartbeatMs = 2000;
  static constexpr int kTimeoutMs = 10000;
  static constexpr int kHandshakeMs = 3000;
  static constexpr int kWaitingRequestsPerPeer = 1;
  // Replies a peer has not read (a peer of the request pattern has one at most): one more is
  // dropped, and the other peers' replies go on.
  static constexpr int kUnreadRepliesPerPeer = 4;
  static constexpr int kMaxPeers = 8;
};

// Sets those options on a reply socket, before it binds; its local socket also takes connections
// from this process alone (the relay).
void limitReplySocket(zmq::socket_t &socket);
// The bridge's reply socket, limited, not bound yet.
zmq::socket_t newReplySocket(zmq::context_t &context);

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
  // Runs task on this thread (the one that may use the socket) once it is between requests.
  // Any thread may call it; what the task throws is reported and goes no further.
  void runOnThread(std::function<void()> task);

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
  std::vector<std::function<void()>> tasks_;
};

} // namespace KeloCef
