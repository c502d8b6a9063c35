// A connection the relay answers itself (a request past the bounds), driven one pass of the
// relay at a time over socket pairs, the test playing both the peer and the reply socket. The
// peer's side is full when the request is refused, so the ":error" answer waits behind the
// reply before it and leaves passes after the cut, while the peer reads slowly, not at all for
// a while, or goes on sending; the answer must still reach it once, whole, behind that reply,
// with the relay's end directly behind it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/peer_drop.h"
#include "kelocef/kelocefapi/peer_framing.h"
#include "kelocef/kelocefapi/peer_owner.h"
#include "kelocef/kelocefapi/peer_relay.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tests/zmtp_bytes.h"

namespace KeloCef {

// The relay's thread over the only connection of a relay, one pass at a time.
struct PeerRelayPasses {
  static const PeerRelay::Connection &only(const PeerRelay &relay) { return *relay.open_.at(0); }
  // Admits fd as a connection whose far end is a process of the relay's user.
  static void admit(PeerRelay &relay, int fd) {
    PeerPlacement placement;
    placement.fd = fd;
    placement.placed = true;
    placement.owner = relay.user();
    relay.admit(placement);
  }
  // The connection served with the events its two sides have now, and closed once it is to
  // end, as the thread does (with the heartbeat and the stall hours away, nothing else of the
  // thread's pass touches it). False, with the reason, once it is closed.
  static bool pass(PeerRelay &relay, std::string &reason) {
    PeerRelay::Connection &c = *relay.open_.at(0);
    pollfd items[] = {{c.peer, POLLIN | POLLOUT, 0}, {c.host, POLLIN | POLLOUT, 0}};
    while (poll(items, 2, 0) < 0 && errno == EINTR) {
    }
    reason.clear();
    if (relay.serve(c, items[0].revents, items[1].revents, reason)) return true;
    relay.close(c, reason);
    relay.removeClosed();
    return false;
  }
};

} // namespace KeloCef

namespace {

using namespace kelocef_test;
using KeloCef::PeerRelayPasses;

// Reads what fd holds, up to limit bytes, onto got. True when the other side's end stands
// directly behind what was read.
bool readSome(int fd, size_t limit, std::string &got) {
  char buffer[65536];
  for (size_t taken = 0; taken < limit;) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, limit - taken), 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
  char byte;
  return recv(fd, &byte, 1, MSG_PEEK) == 0;
}

// Sends up to limit bytes of a request's rest, as much as fd takes now; how much it took.
size_t sendSome(int fd, size_t limit) {
  const std::string block(65536, 'x');
  size_t sent = 0;
  while (sent < limit) {
    const ssize_t n = send(fd, block.data(), std::min(block.size(), limit - sent), MSG_NOSIGNAL);
    if (n > 0)
      sent += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      break;
  }
  return sent;
}

bool sendWhole(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

size_t unread(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? static_cast<size_t>(bytes) : 0;
}

enum class Answer { Partial, Whole, Wrong };

// Where what the peer has read stands: the bytes that passed before the cut, then the relay's
// answer as a reply socket sends it to a request socket (the empty frame, then ":error" with
// the reason), and nothing after.
Answer answerIn(const std::string &got, const std::string &before, std::string &why) {
  if (got.size() < before.size()) {
    if (got.compare(0, got.size(), before, 0, got.size()) == 0) return Answer::Partial;
    why = "the bytes before the answer are not those the reply socket sent";
    return Answer::Wrong;
  }
  if (got.compare(0, before.size(), before) != 0) {
    why = "the bytes before the answer are not those the reply socket sent";
    return Answer::Wrong;
  }
  std::vector<std::pair<unsigned char, std::string>> frames;
  size_t at = before.size();
  while (at < got.size()) {
    const unsigned char flags = static_cast<unsigned char>(got[at]);
    if (flags & ~(kMore | kLong)) {
      why = "a frame of flags " + std::to_string(flags) + " after the reply";
      return Answer::Wrong;
    }
    const size_t head = (flags & kLong) ? 9 : 2;
    if (at + head > got.size()) return Answer::Partial;
    uint64_t size = static_cast<unsigned char>(got[at + 1]);
    if (flags & kLong) {
      size = 0;
      for (size_t i = 1; i < 9; ++i) size = (size << 8) | static_cast<unsigned char>(got[at + i]);
    }
    if (size > got.size() - at - head) return Answer::Partial;
    frames.emplace_back(flags, got.substr(at + head, size));
    at += head + size;
    if (frames.size() > 2) {
      why = "more than one answer after the reply: " + got.substr(before.size());
      return Answer::Wrong;
    }
  }
  if (frames.size() < 2) return Answer::Partial;
  KeloCef::Message message;
  std::string reason;
  if (frames[0].first != kMore || !frames[0].second.empty() || frames[1].first != 0 ||
      !KeloCef::readMessage(frames[1].second.data(), frames[1].second.size(), message, reason) ||
      message.name != ":error" || message.args.size() != 1 ||
      message.args[0].find("a request of more than one part") == std::string::npos) {
    why = "the answer after the reply is not the refusal: " + got.substr(before.size());
    return Answer::Wrong;
  }
  return Answer::Whole;
}

// How the peer behaves once its request is refused, after each pass of the relay.
struct Peer {
  const char *what;
  int passesUnread; // passes after the cut before it reads at all
  size_t readEach;  // what it reads after each pass from then on
  size_t sentEach;  // the rest of its request it sends after each pass, as far as its socket takes
};

const size_t kAll = SIZE_MAX;

TEST(PeerRelayPasses, AnAnswerLeftForLaterPassesReachesThePeerOnceAndWholeWithTheEndBehindIt) {
  const Peer peers[] = {
      {"reads a little after each pass", 0, 1500, 0},
      {"reads nothing for some passes, then all there is", 8, kAll, 0},
      {"reads a little and sends a little after each pass", 0, 1500, 700},
      {"reads all there is and sends more than a pass drops after each pass", 0, kAll, kAll},
  };
  size_t mostUnread = 0; // the most the relay found waiting from a peer before a pass
  for (const Peer &behaviour : peers) {
    SCOPED_TRACE(std::string("the peer ") + behaviour.what);
    DebugCapture debug;
    KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
    limits.bufferBytes = 64 << 10;
    limits.stall = limits.heartbeat = limits.silence = std::chrono::hours(10);
    KeloCef::PeerRelay relay(geteuid(), limits);

    // The reply socket's place, where the relay connects for the peer.
    const std::string endpoint = relay.makePrivateEndpoint();
    ASSERT_EQ(endpoint.rfind("ipc://", 0), 0u);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint.c_str() + 6, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 1), 0);

    // The relay's side toward the peer holds little, so that what the peer does not read
    // stays with the relay; the peer's side holds more than a pass drops, where it may.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    const int peer = pair[1];
    const int small = 4096, big = 300 << 10;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    PeerRelayPasses::admit(relay, pair[0]);
    ASSERT_EQ(relay.connectionCount(), 1);
    const int host = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ASSERT_GE(host, 0);
    close(listener);

    std::string reason;
    const auto passUntil = [&](const auto &done) {
      for (int i = 0; i < 100 && !done(); ++i)
        if (!PeerRelayPasses::pass(relay, reason)) return false;
      return done();
    };

    // The handshake, a request, and a reply larger than the peer's side holds.
    const std::string hello = zmtpGreeting(3, "NULL", 1) + zmtpReadyReq();
    const std::string request = zmtpFrame("", kMore) + zmtpFrame("first");
    const std::string hostHello = KeloCef::nullGreeting() + KeloCef::readyCommand("REP");
    ASSERT_TRUE(sendWhole(peer, hello + request));
    ASSERT_TRUE(sendWhole(host, hostHello));
    std::string atHost;
    ASSERT_TRUE(passUntil([&] {
      readSome(host, kAll, atHost);
      return atHost.size() >= hello.size() + request.size();
    })) << reason;
    ASSERT_EQ(atHost, hello + request);
    const std::string reply = KeloCef::dataFrame("", true) + KeloCef::dataFrame(std::string(48 << 10, 'r'), false);
    ASSERT_TRUE(sendWhole(host, reply));
    ASSERT_TRUE(passUntil([&] { return PeerRelayPasses::only(relay).replies->messages() == 1; })) << reason;
    ASSERT_GT(PeerRelayPasses::only(relay).toPeer.size(), 0u) << "the peer's side took the whole reply";

    // The cut: a request of two parts, refused by the relay, whose side to the reply socket
    // goes with nothing of it.
    ASSERT_TRUE(sendWhole(peer, zmtpFrame("", kMore) + zmtpFrame("first", kMore) + zmtpFrame("second")));
    ASSERT_TRUE(PeerRelayPasses::pass(relay, reason)) << reason;
    ASSERT_TRUE(PeerRelayPasses::only(relay).ending);
    const size_t hostHad = atHost.size();
    EXPECT_TRUE(readSome(host, kAll, atHost)) << "the reply socket's side stays";
    EXPECT_EQ(atHost.size(), hostHad) << "the refused request reached the reply socket";
    close(host);

    // The passes after the cut.
    const std::string before = hostHello + reply;
    std::string got;
    bool ended = false;
    // What the peer sends from the relay's end on is what the relay counts as sent after
    // the answer (the peer learns of the end only once it has read that far).
    bool relayEnded = false;
    size_t sentAfterEnd = 0;
    int pass = 0;
    while (!ended) {
      ++pass;
      ASSERT_LE(pass, 2000) << "the answer and the end have not come; read " << got.size() << " bytes";
      mostUnread = std::max(mostUnread, unread(pair[0]));
      ASSERT_TRUE(PeerRelayPasses::pass(relay, reason))
          << "closed in pass " << pass << " before the peer had its answer" << (reason.empty() ? "" : ": " + reason);
      if (!relayEnded && PeerRelayPasses::only(relay).endSent) {
        relayEnded = true;
        sentAfterEnd = unread(pair[0]);
      }
      if (pass > behaviour.passesUnread) ended = readSome(peer, behaviour.readEach, got);
      std::string why;
      const Answer answer = answerIn(got, before, why);
      ASSERT_NE(answer, Answer::Wrong) << "pass " << pass << ": " << why;
      // The end goes with the answer's last byte: a peer that has the answer whole finds the
      // end directly behind it, and one that does not finds no end.
      ASSERT_EQ(ended, answer == Answer::Whole)
          << "pass " << pass << ": " << (ended ? "the end came before the whole answer" : "no end behind the answer");
      if (!ended) {
        const size_t sent = sendSome(peer, behaviour.sentEach);
        if (relayEnded) sentAfterEnd += sent;
      }
    }
    EXPECT_GT(pass, behaviour.passesUnread + 1) << "the answer went out at the first chance: not the case meant";

    // The peer has its answer: the connection waits for the peer to close, what it sends
    // meanwhile dropped, and those bytes, and only those, counted as sent after the answer.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PeerRelayPasses::pass(relay, reason)) << reason;
    const std::string next = zmtpFrame("", kMore) + zmtpFrame("next");
    ASSERT_TRUE(sendWhole(peer, next));
    close(peer);
    int closing = 0;
    while (PeerRelayPasses::pass(relay, reason)) ASSERT_LT(++closing, 20) << "the peer's close ends nothing";
    EXPECT_EQ(reason, std::to_string(sentAfterEnd + next.size()) +
                          " bytes it sent after its \":error\" answer are dropped unanswered");
    EXPECT_EQ(relay.connectionCount(), 0);
  }
  if (mostUnread <= KeloCef::kDroppedInOnePass)
    GTEST_SKIP() << "the peer's socket held no more than a pass drops (" << mostUnread
                 << " bytes): the last peer's case did not reach the budget";
}

} // namespace
