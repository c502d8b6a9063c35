#pragma once

#include <sys/types.h>

#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/thread_worker.h"

namespace zmq {
class context_t;
}

// The reply server: one thread serves the bridge's reply socket, one request at a
// time, and hands each request to the dispatch routine, which answers it. Every request
// received is answered, whatever its handling throws: a reply socket takes the next
// request only once it has answered the one before.
namespace KeloCef {

using DispatchRoutine = std::function<void(Message &request)>;

// The peers a reply server serves: the processes of one user (the loopback is open to every
// user of the machine), on at most a given number of connections at once. A connection is
// judged once, by its socket, on its first sight (its arrival, or its first request, which
// may come first), and the verdict is kept while that socket lives.
class PeerGate {
public:
  PeerGate(uid_t user, int maxConnections);
  // Whether the connection of descriptor fd is served: a process of the user, with a place
  // among the served connections; the reason when not. held, when given, is a copy of fd
  // that the caller holds, looked at in its place (fd may be closed and taken meanwhile).
  bool admits(int fd, std::string &reason, int held = -1);
  // The connection of fd has gone: its place is free, and a later one on the descriptor is
  // judged anew.
  void forget(int fd);
  int servedCount();
  // The user served from now on (tests: the check expecting another user); every connection
  // is judged anew.
  void setUser(uid_t user);
  uid_t user();
  // The server found no request waiting: every connection that went before now has had its
  // last message read.
  void markIdle();
  // Called (without the gate's lock) before a request is judged: brings the connections'
  // events up to now; false when that could not be done.
  std::function<bool()> catchUp;
  // Called (under the gate's lock) when a descriptor is marked unsure: the server looks again
  // whether anything waits, so that a mark made while it was idle lasts no longer than that
  // look. Null for none; once set to null it is called no more.
  void setLookAgain(std::function<void()> routine);

private:
  struct Verdict {
    ino_t socket;
    bool served;
    std::string reason;
  };
  // Forgets the connections that have gone (their events may not have come yet).
  void pruneGone();
  // A connection on fd went that was refused, or that was never judged: its last message
  // may still be waiting, and ZeroMQ names a message's connection by its descriptor only,
  // which a later connection may hold by now. Requests on fd are refused until the server
  // has once found no request waiting.
  void markUnsure(int fd) {
    unsure_[fd] = idleEpoch_;
    if (lookAgain_) lookAgain_();
  }

  std::mutex mutex_; // held while a connection is judged, so that two sights of it agree
  uid_t user_;
  int maxConnections_;
  int served_ = 0;
  std::map<int, Verdict> verdicts_; // by descriptor
  uint64_t idleEpoch_ = 0;          // how often the server found no request waiting
  std::map<int, uint64_t> unsure_;  // descriptors marked unsure, with the epoch then
  std::function<void()> lookAgain_;
};

// Receives at most one request (waiting for it when blocking) and dispatches it under
// the lock. A request of a peer the gate (when given) does not admit, one longer than
// kMaxMessageBytes and one that is no message are answered ":error" with the reason,
// undispatched; whatever the handling throws is answered ":error" with its reason too.
void pollPass(zmq::socket_t *socket, const DispatchRoutine &dispatch, std::recursive_mutex *lock, bool blocking,
              PeerGate *gate = nullptr);

// How the reply socket is guarded against peers that stall or hoard: it pings each peer and
// drops one that has not sent a whole message within the time-out (one that sent part of a
// frame and stopped too), drops a connection that has not done ZeroMQ's handshake within
// kHandshakeMs (over the loopback it takes a few milliseconds), holds at most one waiting
// request and a few unread replies per peer, and serves at most kMaxPeers connections at a time (a further one is
// closed at once).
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

// Sets those options on a reply socket, before it binds.
void limitReplySocket(zmq::socket_t &socket);

// The reply socket's connections, watched on a thread of their own so that a busy request
// (a host's handler may hold the request thread for minutes) holds up no refusal: a peer of
// another user, or one beyond kMaxPeers, is disconnected as soon as it connects, before it
// can have its messages read.
class ConnectionWatch : public ThreadWorker {
public:
  explicit ConnectionWatch(PeerGate &gate);
  ~ConnectionWatch() override;

  // Called on the thread that owns socket (bound to 127.0.0.1:port), before the socket's own
  // thread starts; starts the watch's thread. False when the socket's events cannot be had.
  bool start(zmq::context_t &context, zmq::socket_t &socket, int port);
  void run() override;
  int connectionCount() { return gate_.servedCount(); }
  // Waits (at most limit) until the watch has taken every event of a connection that came
  // or went before the call. True at once when the watch does not run.
  bool catchUp(std::chrono::milliseconds limit);

protected:
  void wakeForStop() override;

private:
  void takeEvents();
  // Whether fd is a connection of the watched socket (its local end is the bound port).
  bool isServedConnection(int fd) const;

  PeerGate &gate_;
  int port_ = 0;
  int wakeFd_ = -1;
  std::unique_ptr<zmq::socket_t> monitor_;
  std::mutex syncMutex_;
  std::condition_variable syncChanged_;
  uint64_t syncAsked_ = 0, syncDone_ = 0;
  std::atomic<bool> running_{false};
};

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
  // The user whose processes are served: the library's own.
  PeerGate gate;

  // Watches the descriptor beside the socket (in place of one watched before, which is
  // closed) and, once it reads as ready, closes it and calls onReady on this thread. Takes
  // the descriptor over; any thread may call it.
  void watch(int fd, std::function<void()> onReady);

  // Watches the socket's connections (before its thread starts): a peer of another user,
  // or one beyond kMaxPeers, is disconnected as soon as it connects.
  bool monitorConnections(zmq::context_t &context, int port);
  int connectionCount() { return connections.connectionCount(); }
  ConnectionWatch connections{gate};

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
  bool monitored_ = false; // the socket's events go to the connection watch
};

} // namespace KeloCef
