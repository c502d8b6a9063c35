#include "kelocef/kelocefapi/peer_relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/peer_drop.h"
#include "kelocef/kelocefapi/peer_owner.h"
#include "kelocef/kelocefapi/reply_server.h"
#include "utils/escaped_exception.h"
#include "utils/system_info.h"

namespace KeloCef {

namespace {

using Clock = std::chrono::steady_clock;

// A peer beyond the descriptor limit is accepted on the spare descriptor and closed; were
// even that impossible, the listener rests this long instead of being polled in a loop.
const std::chrono::milliseconds kListenPause(100);
const char kSocketName[] = "reply";
const char kFolderPrefix[] = "kelocef-";
const int kRefusalsWrittenPerSecond = 20;
// A peer of ZeroMQ sends its greeting as it connects; one silent this long is not greeting.
const std::chrono::milliseconds kGreetingGrace(500);
// Connections taken from the backlog in one pass, and placed with one look-up.
const int kAcceptBatch = 256;
// Descriptors left free beyond those a pass takes: the reply socket takes one for each
// connection the relay makes to it, later, in ZeroMQ's own thread, and ZeroMQ ends the
// process when none is free then ("Too many open files"). Each peer admitted to a free place
// costs the relay's connection to the reply socket and the reply socket's end of it; one that
// takes the place of another costs the reply socket's end of the one closed until ZeroMQ has
// closed it too; a few are left over for the rest of the process.
int descriptorReserve(int freePlaces) { return 2 * std::clamp(freePlaces, 0, 64) + 8; }
// What a peer answered by the relay may still send (the rest of its request) before its
// connection is closed without waiting for it to close its side.
const size_t kDroppedAfterAnswer = size_t(1) << 20;
// The relay's own frames: its heartbeat (no time to live, no context), the answer to a PING
// (its context back), and the answer to a request past the bounds, as a reply socket sends
// it to a request socket (the empty frame, then the reply).
const unsigned char kPing[] = {0x04, 0x07, 0x04, 'P', 'I', 'N', 'G', 0x00, 0x00};

// A request socket that correlates its requests takes only a reply behind the id of its
// request (requestId, 4 bytes; empty for one that does not).
std::string errorReply(const std::string &reason, const std::string &requestId) {
  std::string frames = requestId.empty() ? std::string() : dataFrame(requestId, true);
  frames += dataFrame(std::string(), true); // the empty frame
  return frames + dataFrame(writeMessage(Message{":error", {reason}}), false);
}

// Whether there is room for bytes behind what the buffer holds.
bool fits(const std::vector<unsigned char> &data, size_t end, size_t bytes) { return data.size() - end >= bytes; }

void append(std::vector<unsigned char> &data, size_t &end, const void *bytes, size_t size) {
  std::memcpy(data.data() + end, bytes, size);
  end += size;
}

// Whether the peer of a connection just taken has already closed its end (a burst of
// connections that close at once, or a peer that sent its request and left): no process
// holds it any more, so it cannot be placed, and needs no look-up.
bool hungUp(int fd) {
  pollfd item{fd, POLLRDHUP, 0};
  int ready;
  while ((ready = poll(&item, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready > 0 && (item.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what fits into buffer; false at the end of the stream or an error.
bool fill(int fd, std::vector<unsigned char> &data, size_t &end, ssize_t &got) {
  got = 0;
  if (end == data.size()) return true;
  for (;;) {
    got = ::recv(fd, data.data() + end, data.size() - end, 0);
    if (got > 0) return true;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    got = 0;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The socket folders of hosts of this user that ended without removing theirs, each
// accounted in the debug output.
void sweepLeftFolders(const std::string &base) {
  for (const KUtils::SweptFolder &folder : KUtils::sweepAbandonedFolders(base, kFolderPrefix))
    debugLine(folder.removed
                  ? "The socket folder " + folder.path + " of a host that has ended is removed"
                  : "The socket folder " + folder.path + " of a host that has ended stays: " + folder.reason);
}

} // namespace

PeerRelay::Limits PeerRelay::defaultLimits() {
  Limits limits;
  limits.maxPeers = ReplySocketLimits::kMaxPeers;
  limits.framing = PeerFraming::messageLimits();
  limits.bufferBytes = 128 << 10;
  limits.stall = std::chrono::milliseconds(ReplySocketLimits::kTimeoutMs);
  limits.heartbeat = std::chrono::milliseconds(ReplySocketLimits::kHeartbeatMs);
  limits.silence = std::chrono::milliseconds(ReplySocketLimits::kTimeoutMs);
  return limits;
}

PeerRelay::PeerRelay(uid_t user, const Limits &limits)
    : user_(user), limits_(limits), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spareFd_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

PeerRelay::~PeerRelay() {
  // The thread ends before the state it runs on goes; one still busy (it never blocks) is
  // waited for all the same.
  stopThread(std::chrono::seconds(2));
  for (auto &c : open_) {
    closeFd(c->peer);
    closeFd(c->host);
  }
  closeFd(listener_);
  closeFd(wakeFd_);
  closeFd(spareFd_);
  removePrivateEndpoint();
}

bool PeerRelay::listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(fd);
    return false;
  }
  closeFd(listener_);
  listener_ = fd;
  port_ = ntohs(address.sin_port);
  return true;
}

std::string PeerRelay::makePrivateEndpoint() {
  removePrivateEndpoint();
  std::vector<std::string> bases;
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') bases.push_back(runtime);
  const char *tmp = getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') bases.push_back(tmp);
  bases.push_back("/tmp");
  sockaddr_un probe{};
  for (const std::string &base : bases) sweepLeftFolders(base);
  for (const std::string &base : bases) {
    // The socket's path must fit the address of a local socket.
    if (base.size() + 1 + strlen(kFolderPrefix) + 6 + 1 + sizeof kSocketName > sizeof probe.sun_path) continue;
    // The folder is 0700: no other user can reach the socket inside.
    if (!folder_.make(base, kFolderPrefix)) continue;
    std::lock_guard<std::mutex> guard(targetLock_);
    target_ = folder_.path() + "/" + kSocketName;
    return "ipc://" + target_;
  }
  return std::string();
}

void PeerRelay::removePrivateEndpoint() { folder_.remove(); }

void PeerRelay::wakeForStop() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void PeerRelay::refuse(int fd, const std::string &reason) noexcept {
  // A flood of refused connections would fill the debug output (a file, or a pipe that
  // stops the relay once full): a few refusals a second are written, the others counted.
  // Memory too short to write the line leaves the refusal unwritten.
  try {
    const auto now = Clock::now();
    if (now - refusalsSince_ >= std::chrono::seconds(1)) {
      if (refusalsUnwritten_ > 0)
        debugLine(std::to_string(refusalsUnwritten_) + " more connections to the reply socket were refused");
      refusalsSince_ = now;
      refusalsWritten_ = refusalsUnwritten_ = 0;
    }
    if (refusalsWritten_ < kRefusalsWrittenPerSecond) {
      ++refusalsWritten_;
      debugLine("A connection to the reply socket is refused: " + reason);
    } else {
      ++refusalsUnwritten_;
    }
  } catch (...) {
  }
  ::close(fd); // after the line, which the peer may look for once it sees its end
}

void PeerRelay::acceptPeers() {
  // Every connection waiting in the backlog is taken first, and the far ends of those still
  // open placed with one look-up: without the kernel's socket diagnostics that reads the
  // tables whole, once for the batch instead of once for each connection.
  std::vector<PeerPlacement> batch;
  batch.reserve(kAcceptBatch);
  // A flood of connections would otherwise take every descriptor left, while the reply
  // socket still has to take those of the peers admitted before it.
  const int reserve = descriptorReserve(limits_.maxPeers - static_cast<int>(open_.size()));
  const int takeable = KUtils::freeDescriptorCount(kAcceptBatch + reserve) - reserve;
  for (int i = 0; i < kAcceptBatch; ++i) {
    // Past what may be taken: the batch is placed first (most of a flood is refused and its
    // descriptors are free again), or, with none taken, the peer is treated as at the limit.
    if (i >= takeable && !batch.empty()) break;
    const int fd = i < takeable ? accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    if (i >= takeable) errno = EMFILE;
    if (fd >= 0) {
      if (hungUp(fd)) {
        refuse(fd, "the peer at " + tcpPeerAddress(fd) + " has closed the connection before it could be placed");
        continue;
      }
      batch.emplace_back();
      batch.back().fd = fd;
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      // The peer waits in the backlog, and the listener would read as ready for ever: it is
      // taken on the spare descriptor and closed, or the listener rests a while.
      if (spareFd_ >= 0) {
        closeFd(spareFd_);
        const int taken = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const bool noneWaits = taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (taken >= 0) refuse(taken, "no descriptor is free");
        spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spareFd_ >= 0 && noneWaits) break;
        if (spareFd_ >= 0 && taken >= 0) continue;
      }
      debugLine("The reply socket takes no connection for a while: no descriptor is free");
      listenPausedUntil_ = Clock::now() + kListenPause;
    }
    break;
  }
  if (batch.empty()) return;
  try {
    placeTcpPeers(batch, lookup_);
  } catch (...) {
    // Memory short for the look-up: none of them can be placed.
    char reason[256];
    KUtils::currentExceptionReason(reason, sizeof reason);
    for (PeerPlacement &p : batch) refuseOrClose(p.fd, reason);
    return;
  }
  for (PeerPlacement &p : batch) admit(p);
}

void PeerRelay::refuseOrClose(int fd, const char *reason) noexcept {
  try {
    refuse(fd, reason);
  } catch (...) {
    ::close(fd); // the reason could not even be made into a text
  }
}

void PeerRelay::admit(const PeerPlacement &placement) {
  // What this takes (the connection's buffers) may fail for memory: that connection is
  // refused, and the relay goes on with the others.
  int host = -1;
  try {
    admitOrThrow(placement, host);
  } catch (...) {
    if (host >= 0) ::close(host);
    char reason[256];
    KUtils::currentExceptionReason(reason, sizeof reason);
    refuseOrClose(placement.fd, reason);
  }
}

void PeerRelay::admitOrThrow(const PeerPlacement &placement, int &host) {
  const int fd = placement.fd;
  std::string reason;
  if (!peerIsUser(placement, user_.load(), reason)) return refuse(fd, reason);
  if (static_cast<int>(open_.size()) >= limits_.maxPeers && !makeRoom())
    return refuse(fd, "the bridge serves " + std::to_string(limits_.maxPeers) + " connections already");
  host = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (host < 0) return refuse(fd, std::string("no connection to the reply socket: ") + strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string target;
  {
    std::lock_guard<std::mutex> guard(targetLock_);
    target = target_;
  }
  if (target.size() >= sizeof address.sun_path) {
    closeFd(host);
    return refuse(fd, "no connection to the reply socket: its path is too long");
  }
  std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
  int made;
  while ((made = connect(host, reinterpret_cast<sockaddr *>(&address), sizeof address)) != 0 && errno == EINTR) {
  }
  if (made != 0) {
    // EAGAIN: the reply socket has more connections waiting than it takes.
    const std::string why = strerror(errno);
    closeFd(host);
    return refuse(fd, "no connection to the reply socket: " + why);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Connection>();
  c->peer = fd;
  c->host = host;
  c->name = tcpPeerAddress(fd);
  c->toHost.data.resize(limits_.bufferBytes);
  c->toPeer.data.resize(limits_.bufferBytes);
  c->framing = std::make_unique<PeerFraming>(limits_.framing);
  c->replies = std::make_unique<PeerFraming>(PeerFraming::Limits{UINT32_MAX, uint64_t(1) << 62, uint64_t(1) << 62},
                                             PeerFraming::Side::Server);
  c->insideSince = c->lastMessage = c->admitted = Clock::now();
  c->nextPing = c->admitted + limits_.heartbeat;
  open_.push_back(std::move(c));
  host = -1; // the connection's now
  connections_.store(static_cast<int>(open_.size()));
}

void PeerRelay::removeClosed() {
  open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto &c) { return c->peer < 0 && c->host < 0; }),
              open_.end());
  connections_.store(static_cast<int>(open_.size()));
}

bool PeerRelay::makeRoom() {
  // A burst of connections that close at once: their ends are not read yet, and they
  // would turn away the peer that comes after them.
  for (auto &c : open_) {
    // One the relay has answered itself is over but for its close.
    if (c->lingering) continue; // owed an answer: its place is not free yet
    if (c->ending) {
      close(*c, std::string());
      continue;
    }
    if (c->peerEnded || c->toHost.size() > 0) continue;
    char byte;
    const ssize_t got = ::recv(c->peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close(*c, std::string());
  }
  removeClosed();
  if (static_cast<int>(open_.size()) < limits_.maxPeers) return true;
  // Idle peers that answer the heartbeats would hold every place for ever, and the
  // interface application could not come back: the one idle longest gives way (a peer of
  // ZeroMQ connects again by itself). One with a request unanswered, or inside a message,
  // is busy.
  const auto now = Clock::now();
  // Connections that have not even greeted, or stopped inside their greeting or handshake,
  // hold their places until ZeroMQ's handshake time-out (or the stall time-out); a peer that
  // speaks should not wait for that. A peer of ZeroMQ sends its greeting and its READY as
  // soon as the other side's greeting has come, well within the grace.
  const auto greetingGrace = std::min<Clock::duration>(limits_.stall, kGreetingGrace);
  for (auto &c : open_) {
    if (c->framing->handshakeDone() || c->toHost.size() > 0 || now - c->admitted < greetingGrace) continue;
    char byte;
    if (::recv(c->peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    close(*c, c->framing->untouched()
                  ? "it has sent nothing since it connected, and a new peer needs its place"
                  : "it has not finished its handshake since it connected, and a new peer needs its place");
    removeClosed();
    return true;
  }
  Connection *idlest = nullptr;
  for (auto &c : open_) {
    if (c->framing->inside() || c->toHost.size() > 0 || c->toPeer.size() > 0) continue;
    if (c->framing->messages() > c->replies->messages()) continue;
    if (now - c->lastMessage < limits_.stall) continue;
    // Bytes of it not read yet (a request it has just sent): not idle. A request socket
    // whose request went with its connection would wait for the answer for ever.
    char byte;
    if (::recv(c->peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    if (idlest == nullptr || c->lastMessage < idlest->lastMessage) idlest = c.get();
  }
  if (idlest == nullptr) return false;
  close(*idlest, "it has been idle longest, and a new peer needs its place");
  removeClosed();
  return true;
}

namespace {

// Writes what the buffer holds; false on an error of the socket.
bool drain(int fd, std::vector<unsigned char> &data, size_t &start, size_t &end) {
  while (start < end) {
    const ssize_t sent = ::send(fd, data.data() + start, end - start, MSG_NOSIGNAL);
    if (sent > 0) {
      start += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (start == end) start = end = 0;
  return true;
}

// Moves what is left to the front, so that the room behind it can be filled.
void compact(std::vector<unsigned char> &data, size_t &start, size_t &end) {
  if (start == 0) return;
  std::memmove(data.data(), data.data() + start, end - start);
  end -= start;
  start = 0;
}

} // namespace

bool PeerRelay::answerBreach(Connection &c, const std::string &reason) {
  // A request socket's peer that sent a request past the bounds waits for its answer: it gets
  // ":error" with the reason, when no reply is still owed to it (a reply socket answers in
  // order) and the replies stand between two messages, where a frame of the relay's own fits.
  if (!c.framing->requestPastBound() || c.framing->messages() != c.replies->messages() || !c.replies->betweenMessages())
    return false;
  const std::string answer = errorReply("The request is refused: " + reason, c.framing->requestId());
  compact(c.toPeer.data, c.toPeer.start, c.toPeer.end);
  if (!fits(c.toPeer.data, c.toPeer.end, answer.size())) return false;
  append(c.toPeer.data, c.toPeer.end, answer.data(), answer.size());
  // What the reply socket has of the request goes with its connection.
  debugLine("A connection to the reply socket from " + c.name + " is answered \":error\" and closed: " + reason);
  closeFd(c.host);
  c.toHost.start = c.toHost.end = 0;
  c.ending = true;
  c.endingSince = Clock::now();
  return true;
}

bool PeerRelay::serveEnding(Connection &c, short peerEvents, std::string &reason) {
  // What the peer sent after its answer (a next request, which a client that did not take
  // the answer as the end of its connection sends) is dropped with the connection: said so.
  const auto end = [&] {
    if (c.endSent && c.dropped > 0) {
      const std::string dropped =
          std::to_string(c.dropped) + " bytes it sent after its \":error\" answer are dropped unanswered";
      reason = reason.empty() ? dropped : reason + "; " + dropped;
    }
    return false;
  };
  if (peerEvents & (POLLIN | POLLHUP | POLLERR)) {
    // The rest of the peer's request: dropped unread, a pass's worth at a time, so that the
    // answer and its end go out before the next.
    if (dropReadable(c.peer, c.dropped) == Drop::Ended) return end();
    // Once the answer is out, the peer has it whatever comes after (the kernel keeps it for
    // the peer to read even behind a reset).
    if (c.endSent && c.dropped > kDroppedAfterAnswer) return end();
  }
  if (!drain(c.peer, c.toPeer.data, c.toPeer.start, c.toPeer.end)) return end();
  // A peer that has ended its side reads no further than the answer.
  if (c.toPeer.size() == 0 && c.peerEnded) return end();
  if (c.toPeer.size() == 0 && !c.endSent) {
    // The answer is out: the end follows it, and the peer, which reads it after the answer,
    // closes its side.
    ::shutdown(c.peer, SHUT_WR);
    c.endSent = true;
    c.dropped = 0;
  }
  if (Clock::now() - c.endingSince >= limits_.stall) {
    reason = "the peer has not closed the connection after its answer";
    return end();
  }
  return true;
}

void PeerRelay::sendOwnFrames(Connection &c) {
  if ((!c.pongDue && !c.pingDue) || !c.replies->betweenMessages()) return;
  compact(c.toPeer.data, c.toPeer.start, c.toPeer.end);
  if (c.pongDue) {
    const std::string pong = pongFrame(c.pongContext);
    if (!fits(c.toPeer.data, c.toPeer.end, pong.size())) return;
    append(c.toPeer.data, c.toPeer.end, pong.data(), pong.size());
    c.pongDue = false;
  }
  if (c.pingDue) {
    if (!fits(c.toPeer.data, c.toPeer.end, sizeof kPing)) return;
    append(c.toPeer.data, c.toPeer.end, kPing, sizeof kPing);
    c.pingDue = false;
    if (c.unansweredSince == Clock::time_point::max()) c.unansweredSince = Clock::now();
  }
}

bool PeerRelay::keepHeartbeat(Connection &c, Clock::time_point now, std::string &reason) {
  if (c.ending || !c.framing->handshakeDone() || !c.replies->handshakeDone()) return true;
  // A peer whose bytes wait for the reply socket is not the one that is silent.
  if (c.toHost.size() > 0) c.unansweredSince = Clock::time_point::max();
  if (c.unansweredSince != Clock::time_point::max() && now - c.unansweredSince >= limits_.silence) {
    reason = "the peer has not answered the heartbeat for " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.silence).count()) + " s";
    return false;
  }
  if (now >= c.nextPing) {
    c.pingDue = true;
    c.nextPing = now + limits_.heartbeat;
  }
  return true;
}

Clock::time_point PeerRelay::nextDeadline(const Connection &c) const {
  if (c.lingering) return Clock::time_point::max();
  if (c.ending) return c.endingSince + limits_.stall;
  auto at = Clock::time_point::max();
  if (c.framing->inside() && !c.finishing && c.toHost.size() == 0) at = std::min(at, c.insideSince + limits_.stall);
  if (c.framing->handshakeDone() && c.replies->handshakeDone()) {
    at = std::min(at, c.nextPing);
    if (c.unansweredSince != Clock::time_point::max()) at = std::min(at, c.unansweredSince + limits_.silence);
  }
  return at;
}

bool PeerRelay::dropPeerBytes(Connection &c) {
  size_t dropped = 0;
  const Drop drop = dropReadable(c.peer, dropped);
  // Any bytes answer the heartbeat.
  if (dropped > 0) c.unansweredSince = Clock::time_point::max();
  return drop != Drop::Ended;
}

bool PeerRelay::serve(Connection &c, short peerEvents, short hostEvents, std::string &reason) {
  if (c.lingering) return serveLingering(c, hostEvents);
  if (c.ending) return serveEnding(c, peerEvents, reason);
  if (c.finishing && (peerEvents & (POLLIN | POLLHUP | POLLERR)) && !c.peerEnded && !dropPeerBytes(c)) {
    // Gone before its answers: they are dropped once they come (close lingers for them).
    reason = c.breach;
    return false;
  }
  if ((peerEvents & (POLLIN | POLLHUP | POLLERR)) && !c.peerEnded && !c.finishing) {
    compact(c.toHost.data, c.toHost.start, c.toHost.end);
    ssize_t got = 0;
    const size_t before = c.toHost.end;
    if (!fill(c.peer, c.toHost.data, c.toHost.end, got)) c.peerEnded = true;
    if (got > 0) {
      const auto now = Clock::now();
      // Any bytes answer the heartbeat.
      if (c.unansweredSince != Clock::time_point::max()) answeredHeartbeats_.fetch_add(1);
      c.unansweredSince = Clock::time_point::max();
      const bool wasInside = c.framing->inside();
      const uint64_t ended = c.framing->messages();
      size_t kept = static_cast<size_t>(got);
      const bool taken = c.framing->take(c.toHost.data.data() + before, kept, reason);
      // The whole requests before a failure go to the reply socket all the same: they are
      // counted, and will be answered.
      c.toHost.end += kept;
      if (!taken) {
        // Answers still owed for the whole requests before it: they go out first.
        if (c.peerEnded || c.replies->messages() >= c.framing->messages()) return answerBreach(c, reason);
        c.finishing = true;
        c.breach = reason;
      }
      if (c.framing->takePongRequest(c.pongContext)) c.pongDue = true;
      if (c.framing->messages() != ended) c.lastMessage = now;
      if (c.framing->inside() && (!wasInside || c.framing->messages() != ended)) c.insideSince = now;
    }
  }
  if ((hostEvents & (POLLIN | POLLHUP | POLLERR))) {
    compact(c.toPeer.data, c.toPeer.start, c.toPeer.end);
    ssize_t got = 0;
    const size_t before = c.toPeer.end;
    const bool more = fill(c.host, c.toPeer.data, c.toPeer.end, got);
    if (got > 0) {
      // Everything of the reply socket passes: the reader only follows it.
      size_t passed = static_cast<size_t>(got);
      std::string ignored;
      c.replies->take(c.toPeer.data.data() + before, passed, ignored);
    }
    if (!more) {
      // The reply socket dropped the connection (a handshake not done, a part too long):
      // what it sent last still goes to the peer.
      drain(c.peer, c.toPeer.data, c.toPeer.start, c.toPeer.end);
      reason = "the reply socket has closed it";
      return false;
    }
    c.toPeer.end += static_cast<size_t>(got);
  }
  sendOwnFrames(c);
  if (!drain(c.host, c.toHost.data, c.toHost.start, c.toHost.end)) {
    reason = "the reply socket has closed it";
    return false;
  }
  if (c.peerEnded) {
    c.toPeer.start = c.toPeer.end = 0;
  } else if (!drain(c.peer, c.toPeer.data, c.toPeer.start, c.toPeer.end)) {
    return false; // the peer has gone: an ordinary end, not written
  }
  if (c.peerEnded && c.toHost.size() == 0) return false;
  if (c.finishing && c.toHost.size() == 0 && c.replies->messages() >= c.framing->messages() &&
      c.replies->betweenMessages()) {
    // Every answer owed is on its way: the connection ends as it would have at once.
    reason = c.breach;
    if (answerBreach(c, reason)) {
      c.finishing = false;
      return true;
    }
    // The last answers reach the peer before its end.
    return c.toPeer.size() > 0;
  }
  return true;
}

void PeerRelay::close(Connection &c, const std::string &reason) noexcept {
  // Written before the peer sees its end, which it may take as the sign to read why.
  try {
    if (!reason.empty()) debugLine("A connection to the reply socket from " + c.name + " is closed: " + reason);
  } catch (...) {
  }
  closeFd(c.peer);
  // The reply socket's side goes once it owes nothing: see Connection::lingering.
  if (c.host >= 0 && c.framing && c.replies && c.replies->messages() < c.framing->messages()) {
    c.lingering = true;
    c.toPeer.start = c.toPeer.end = 0;
    return;
  }
  closeFd(c.host);
}

bool PeerRelay::serveLingering(Connection &c, short hostEvents) {
  if (!drain(c.host, c.toHost.data, c.toHost.start, c.toHost.end)) return false;
  if (hostEvents & (POLLIN | POLLHUP | POLLERR)) {
    for (;;) {
      c.toPeer.start = c.toPeer.end = 0;
      ssize_t got = 0;
      const bool more = fill(c.host, c.toPeer.data, c.toPeer.end, got);
      if (got > 0) {
        size_t passed = static_cast<size_t>(got);
        std::string ignored;
        c.replies->take(c.toPeer.data.data(), passed, ignored);
      }
      if (!more) return false;
      if (got <= 0) break;
    }
    c.toPeer.start = c.toPeer.end = 0;
  }
  return c.replies->messages() < c.framing->messages();
}

void PeerRelay::run() {
  if (listener_ < 0 || wakeFd_ < 0) return;
  std::vector<pollfd> items;
  while (!stopRequested()) {
    // Memory short for a moment (a connection's buffers, the debug output's lines) stops
    // neither the relay nor the connections it serves.
    try {
      const auto now = Clock::now();
      items.clear();
      items.push_back({wakeFd_, POLLIN, 0});
      const bool listening = now >= listenPausedUntil_;
      items.push_back({listening ? listener_ : -1, POLLIN, 0});
      auto wakeAt = listening ? Clock::time_point::max() : listenPausedUntil_;
      for (auto &c : open_) {
        // Back-pressure: a side is read only while the other side's buffer has room.
        short peer = 0, host = 0;
        if (c->toHost.size() < c->toHost.data.size() || c->ending || c->finishing) peer |= POLLIN;
        if (c->toPeer.size() < c->toPeer.data.size()) host |= POLLIN;
        if (c->toHost.size() > 0) host |= POLLOUT;
        if (c->toPeer.size() > 0) peer |= POLLOUT;
        // A peer that has ended reads as hung up for ever: it is polled no more while its last
        // bytes go to the reply socket.
        items.push_back({c->peerEnded || c->lingering ? -1 : c->peer, peer, 0});
        items.push_back({c->host, host, 0});
        wakeAt = std::min(wakeAt, nextDeadline(*c));
      }
      int timeout = -1;
      if (wakeAt != Clock::time_point::max())
        timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1));
      const int ready = poll(items.data(), items.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        debugLine(std::string("The reply socket's relay stops: ") + strerror(errno));
        break;
      }
      if (stopRequested()) break;
      if (items[0].revents & POLLIN) {
        uint64_t n = 0;
        while (read(wakeFd_, &n, sizeof n) < 0 && errno == EINTR) {
        }
      }
      const auto after = Clock::now();
      for (size_t i = 0; i < open_.size(); ++i) {
        Connection &c = *open_[i];
        std::string reason;
        // What the peer sent is read before its silence is judged: a relay that was held up
        // (the host stopped, or short of the processor) finds the answers waiting.
        if (c.lingering) {
          if (!serveLingering(c, items[3 + 2 * i].revents)) closeFd(c.host);
          continue;
        }
        bool keep =
            serve(c, items[2 + 2 * i].revents, items[3 + 2 * i].revents, reason) && keepHeartbeat(c, after, reason);
        if (keep && c.pingDue && !c.peerEnded) {
          sendOwnFrames(c);
          keep = drain(c.peer, c.toPeer.data, c.toPeer.start, c.toPeer.end);
        }
        // A peer that waits for its reply is not stalled, nor one whose bytes wait for the
        // reply socket (that time is not counted). One that does not end a message it has
        // begun, silent or trickling it or sending commands inside it, holds its frames in
        // the reply socket.
        if (c.toHost.size() > 0) c.insideSince = after;
        if (keep && !c.ending && !c.finishing && c.framing->inside() && after - c.insideSince >= limits_.stall) {
          keep = false;
          reason = "the peer has stayed inside a message for " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count()) +
                   " s without ending it";
        }
        if (!keep) close(c, reason);
      }
      removeClosed();
      if (listening && (items[1].revents & POLLIN)) acceptPeers();
    } catch (...) {
      reportCaught("The reply socket's relay");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (auto &c : open_) {
    closeFd(c->peer);
    closeFd(c->host);
  }
  open_.clear();
  connections_.store(0);
}

} // namespace KeloCef
