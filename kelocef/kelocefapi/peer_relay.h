#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/peer_framing.h"
#include "kelocef/kelocefapi/peer_owner.h"
#include "kelocef/kelocefapi/thread_worker.h"
#include "utils/held_folder.h"

// The reply server's public face. The loopback is open to every user of the machine, and
// ZeroMQ keeps what a peer sends where the library can neither see nor bound it, so the
// library accepts the peers' TCP connections itself: it places each one's far end (only
// processes of its own user are served, and only so many at once), and relays an admitted
// connection's bytes to the reply socket, which listens on a private endpoint that only the
// library's user can reach. The relay reads the peer's framing as far as it must to bound
// one message and to keep from the reply socket what it cannot take safely: the commands
// after the handshake. The relay keeps the heartbeat with the peer itself (it answers the
// peer's PINGs and sends its own), and answers a request past the bounds ":error" where it
// can; everything else of the conversation is ZeroMQ's, passed through unchanged.
namespace KeloCef {

class PeerRelay : public ThreadWorker {
public:
  struct Limits {
    int maxPeers;
    PeerFraming::Limits framing;
    size_t bufferBytes;                  // per direction of a connection
    std::chrono::milliseconds stall;     // a peer this long inside one message is dropped
    std::chrono::milliseconds heartbeat; // a PING to every peer this often
    std::chrono::milliseconds silence;   // a peer that answers none this long is dropped
  };
  static Limits defaultLimits();

  PeerRelay(uid_t user, const Limits &limits);
  ~PeerRelay() override;

  // Listens on 127.0.0.1:port (0: any free port); false when it cannot.
  bool listen(int port);
  int port() const { return port_; }
  // Where the reply socket is to bind: an ipc endpoint in a folder of the library's user
  // alone, made here (under $XDG_RUNTIME_DIR, else the system's temp folder). Empty when no
  // folder could be made. The folders that hosts of the user which ended without removing
  // theirs (killed, say) left there are removed first.
  std::string makePrivateEndpoint();
  // Whether a private folder is made and not removed (by the thread that makes and removes it).
  bool hasPrivateEndpoint() const { return !folder_.path().empty(); }
  // Removes the private folder and the socket in it; the thread may still run: the
  // connections it relays keep theirs, a new one finds no reply socket and is refused.
  // Not called from two threads at once (the shutdown, then the library's end).
  void removePrivateEndpoint();

  void run() override;

  // The user whose processes are served (tests: another one to expect).
  void setUser(uid_t user) { user_.store(user); }
  // Where the far ends are looked up (tests: without the kernel's diagnostics); before the
  // thread starts.
  void setLookup(const PeerLookup &lookup) { lookup_ = lookup; }
  uid_t user() const { return user_.load(); }
  int connectionCount() const { return connections_.load(); }
  // The relay's PINGs that a peer has answered (tests: its heartbeat is understood).
  uint64_t answeredHeartbeats() const { return answeredHeartbeats_.load(); }

protected:
  void wakeForStop() override;

private:
  // Tests drive one connection through the relay's passes one at a time, with the events a
  // poll gave: which pass a write falls in is otherwise the scheduler's choice.
  friend struct PeerRelayPasses;

  struct Buffer {
    std::vector<unsigned char> data;
    size_t start = 0, end = 0;
    size_t size() const { return end - start; }
  };
  struct Connection {
    int peer = -1, host = -1;
    std::string name; // the peer's address, for the debug output
    Buffer toHost, toPeer;
    // The peer's side: bounded, and its commands kept from the reply socket.
    std::unique_ptr<PeerFraming> framing;
    // The reply socket's side, read to count its replies (a peer that has more requests
    // sent than answered waits for the server, and is not idle) and to find where the
    // relay's own frames may go.
    std::unique_ptr<PeerFraming> replies;
    // Since when the peer has stood inside a message (or the greeting, or a command): a
    // peer that trickles a message, or sends commands in the middle of one, holds its
    // frames in the reply socket as long as one that has gone silent.
    std::chrono::steady_clock::time_point insideSince;
    // When the peer last ended a message (or connected): its heartbeats do not count, so
    // that a connection that only keeps itself alive reads as idle.
    std::chrono::steady_clock::time_point lastMessage;
    std::chrono::steady_clock::time_point admitted;
    // The heartbeat, which the relay keeps with the peer: the next PING, and since when one
    // has waited for any answer (none: time_point::max()).
    std::chrono::steady_clock::time_point nextPing;
    std::chrono::steady_clock::time_point unansweredSince = std::chrono::steady_clock::time_point::max();
    // The relay's own frames, waiting for the replies to stand between two messages.
    bool pongDue = false, pingDue = false;
    std::string pongContext;
    bool peerEnded = false;
    // Answered by the relay itself (a request past the bounds): the reply socket's side is
    // closed, the answer goes out, and the peer's further bytes are read and dropped until
    // it closes (or the stall time-out has passed).
    bool ending = false, endSent = false;
    // The peer's side is closed, but the reply socket still owes the connection an answer: its
    // side stays until every request passed on has been answered (the answers are dropped).
    // ZeroMQ reads ahead a request it has yet to answer, and a connection of it that ended
    // meanwhile would have it join that request's rest from another peer's.
    bool lingering = false;
    size_t dropped = 0; // bytes of the peer dropped since the answer went out
    std::chrono::steady_clock::time_point endingSince;
    // The peer broke the framing while the reply socket still owed it answers to requests it
    // had sent whole before (a peer of the dealer pattern sends several at once): its further
    // bytes are read and dropped, and those answers go out first; then the connection ends
    // as it would have at once (":error" for a request past the bounds, where it can be).
    bool finishing = false;
    std::string breach;
  };

  // Heartbeats with the peer, and its silence: false (with the reason) when it is to close.
  bool keepHeartbeat(Connection &c, std::chrono::steady_clock::time_point now, std::string &reason);
  // Puts the relay's own due frames in front of the peer, where the replies allow it.
  void sendOwnFrames(Connection &c);
  // A request past the bounds: answered ":error" where it can be. False when the connection
  // is to close at once instead.
  bool answerBreach(Connection &c, const std::string &reason);
  // A connection being answered by the relay itself: the answer out, the rest read and dropped.
  bool serveEnding(Connection &c, short peerEvents, std::string &reason);
  // A connection that is finishing: the peer's bytes read and dropped. False once the peer
  // has ended its side.
  bool dropPeerBytes(Connection &c);
  // A connection whose peer's side has gone: the requests still on their way reach the reply
  // socket, whose answers are dropped; false once every one is answered.
  bool serveLingering(Connection &c, short hostEvents);
  // When the relay must look at a connection again by itself (its time-outs).
  std::chrono::steady_clock::time_point nextDeadline(const Connection &c) const;

  void acceptPeers();
  // Admits a connection whose far end the batch look-up has placed (or refuses it).
  void admit(const PeerPlacement &placement);
  // admit's work; host is the connection to the reply socket once made (-1 once the new
  // connection holds it).
  void admitOrThrow(const PeerPlacement &placement, int &host);
  // Makes room for one more connection: closes those whose peer has already gone, else one
  // that has sent nothing at all since it connected a while ago, else the one idle longest
  // (between messages, no request unanswered, none sent for the stall time-out). False when
  // every connection is busy.
  bool makeRoom();
  // Drops the connections closed during a pass from the list.
  void removeClosed();
  // Closes fd and writes why (unless too many are written, or memory is short).
  void refuse(int fd, const std::string &reason) noexcept;
  // The same where even the reason's text may not be had.
  void refuseOrClose(int fd, const char *reason) noexcept;
  // Moves the bytes that can move; false when the connection is to be closed (with the reason,
  // or none when the peer has simply gone).
  bool serve(Connection &c, short peerEvents, short hostEvents, std::string &reason);
  void close(Connection &c, const std::string &reason) noexcept;

  std::atomic<uid_t> user_;
  Limits limits_;
  PeerLookup lookup_;
  int listener_ = -1;
  int port_ = 0;
  int wakeFd_ = -1;
  int spareFd_ = -1;          // given up to accept (and close) a peer when no descriptor is free
  KUtils::HeldFolder folder_; // held while this process lives, so a later one can tell it in use
  // Where the connections go: made again after a shutdown removed the folder, while the
  // relay's thread runs.
  std::mutex targetLock_;
  std::string target_;
  std::vector<std::unique_ptr<Connection>> open_;
  std::atomic<int> connections_{0};
  std::atomic<uint64_t> answeredHeartbeats_{0};
  std::chrono::steady_clock::time_point listenPausedUntil_;
  std::chrono::steady_clock::time_point refusalsSince_;
  int refusalsWritten_ = 0, refusalsUnwritten_ = 0;
};

} // namespace KeloCef
