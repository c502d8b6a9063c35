// The relay in front of the reply socket, with a reply socket of the test's own behind it:
// peers of the library's user pass through unchanged, the private folder of the socket is
// the user's alone, and peers that would make ZeroMQ hoard (an endless message, a frame of a
// terabyte, a stall inside a frame) or a flood at the descriptor limit are cut off while
// the others are served.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/peer_owner.h"
#include "kelocef/kelocefapi/peer_relay.h"
#include "kelocef/kelocefapi/reply_server.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tests/relayed_echo.h"
#include "kelocef/kelocefapi/tests/zmtp_bytes.h"

namespace {

using namespace kelocef_test;

// A raw peer that has greeted and done the handshake; the bytes the relay sent it so far.
struct GreetedPeer {
  explicit GreetedPeer(int port) : fd(rawConnect(port)) {
    sendAll(fd, zmtpGreeting(3, "NULL", 1));
    // The reply socket's greeting and its READY.
    ok = readFrames(1, std::chrono::seconds(20)) && sendAll(fd, zmtpReadyReq());
  }
  ~GreetedPeer() {
    if (fd >= 0) close(fd);
  }
  // Reads until count frames past the greeting have come (or the deadline, or the end).
  bool readFrames(size_t count, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      frames.clear();
      size_t at = 64;
      while (at + 2 <= bytes.size()) {
        const unsigned char flags = static_cast<unsigned char>(bytes[at]);
        uint64_t size = static_cast<unsigned char>(bytes[at + 1]);
        size_t head = 2;
        if (flags & kLong) {
          if (at + 9 > bytes.size()) break;
          size = 0;
          for (int i = 1; i <= 8; ++i) size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
          head = 9;
        }
        if (at + head + size > bytes.size()) break;
        frames.push_back({flags, bytes.substr(at + head, size)});
        at += head + size;
      }
      if (bytes.size() >= 64 && frames.size() >= count) return true;
      pollfd item{fd, POLLIN, 0};
      if (poll(&item, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      bytes.append(buffer, static_cast<size_t>(got));
    }
    return false;
  }
  int fd;
  bool ok = false;
  std::string bytes;
  std::vector<std::pair<unsigned char, std::string>> frames; // flags, body
};

TEST(PeerRelay, PeersPassThroughAndTheSocketFolderIsTheUsersAlone) {
  std::string folder;
  {
    RelayedEcho server;
    EXPECT_EQ(server.ask("one"), "one");
    // A request of the largest size passes unchanged; one of several parts is answered
    // ":error" by the relay and reaches no reply socket.
    zmq::socket_t req(server.context, zmq::socket_type::req);
    req.set(zmq::sockopt::rcvtimeo, 20000);
    req.set(zmq::sockopt::linger, 0);
    req.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
    const std::string big(KeloCef::kMaxMessageBytes, 'b');
    req.send(zmq::buffer(big));
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply));
    EXPECT_TRUE(reply.to_string() == big);
    req.send(zmq::str_buffer("a"), zmq::send_flags::sndmore);
    req.send(zmq::str_buffer("b"));
    ASSERT_TRUE(req.recv(reply));
    EXPECT_THAT(reply.to_string(), testing::HasSubstr("a request of more than one part"));
    EXPECT_THAT(reply.to_string(), testing::HasSubstr("\":error\""));
    // A request socket that correlates its requests takes only an answer behind its request's
    // id: the relay's ":error" carries it back, and the socket goes on with its next request.
    zmq::socket_t correlating(server.context, zmq::socket_type::req);
    correlating.set(zmq::sockopt::rcvtimeo, 20000);
    correlating.set(zmq::sockopt::linger, 0);
    correlating.set(zmq::sockopt::req_correlate, 1);
    correlating.set(zmq::sockopt::req_relaxed, 1);
    correlating.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
    correlating.send(zmq::str_buffer("a"), zmq::send_flags::sndmore);
    correlating.send(zmq::str_buffer("b"));
    ASSERT_TRUE(correlating.recv(reply));
    EXPECT_THAT(reply.to_string(), testing::HasSubstr("a request of more than one part"));
    EXPECT_FALSE(reply.more());

    ASSERT_EQ(server.endpoint.rfind("ipc://", 0), 0u);
    const std::string path = server.endpoint.substr(6);
    folder = path.substr(0, path.rfind('/'));
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  struct stat st;
  EXPECT_NE(stat(folder.c_str(), &st), 0) << folder << " stays after the relay has gone";
}

// The most a loopback connection holds in the kernel between a sender and a reader that does
// not read: the largest receive buffer and the largest send buffer TCP grows to.
long kernelBufferBytes() {
  long low = 0, initial = 0, rmem = 0, wmem = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_rmem") >> low >> initial >> rmem;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> wmem;
  return rmem + wmem;
}

// A peer of the user that sends one message that never ends (empty frames, each with the
// more bit) is cut off at its second part, long before ZeroMQ would hold millions of frames,
// and the next is served. What the relay reads of it before the close is bounded: the peer
// can send no more than that and what the kernel buffers, however the threads are scheduled.
TEST(PeerRelay, AnEndlessMessageIsCutOff) {
  RelayedEcho server;
  kelocef_test::DebugCapture debug;
  const long before = residentKiB();
  const int fd = rawConnect(server.relay.port());
  ASSERT_TRUE(sendAll(fd, zmtpGreeting() + zmtpReadyReq()));
  std::string chunk;
  for (int i = 0; i < 32768; ++i) chunk += zmtpFrame("", kMore);
  // The relay reads a buffer's worth, then drops at most a few MiB of the rest.
  const long bound = kernelBufferBytes() + (8l << 20);
  const long kFrames = 2 * bound / static_cast<long>(zmtpFrame("", kMore).size());
  long sent = 0;
  while (sent < kFrames && sendAll(fd, chunk)) sent += 32768;
  EXPECT_LT(sent * static_cast<long>(zmtpFrame("", kMore).size()), bound) << "the relay went on reading";
  EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(20)));
  close(fd);
  const long grown = residentKiB() - before;
  std::printf("frames sent before the cut: %ld; resident memory grew by %ld KiB\n", sent, grown);
  EXPECT_LT(grown, 200 * 1024);
  EXPECT_THAT(debug.text(), testing::HasSubstr("a request of more than one part"));
  EXPECT_EQ(server.ask("next"), "next");
}

// A frame that announces 2^40 bytes is cut off at its header.
TEST(PeerRelay, AFrameAnnouncingATerabyteIsCutOff) {
  RelayedEcho server;
  kelocef_test::DebugCapture debug;
  const int fd = rawConnect(server.relay.port());
  ASSERT_TRUE(sendAll(fd, zmtpGreeting() + zmtpReadyReq() + zmtpFrame("abc", kLong, uint64_t(1) << 40)));
  EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(20)));
  close(fd);
  EXPECT_THAT(debug.text(), testing::HasSubstr("a frame announces 1099511627776 bytes"));
  EXPECT_EQ(server.ask("next"), "next");
}

// A peer that stops inside a frame is dropped once the time-out has passed; one that waits
// between its messages for longer is not.
TEST(PeerRelay, APeerStalledInsideAFrameIsDropped) {
  KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
  limits.stall = std::chrono::milliseconds(300);
  RelayedEcho server(limits);
  kelocef_test::DebugCapture debug;
  zmq::socket_t idle(server.context, zmq::socket_type::req);
  idle.set(zmq::sockopt::rcvtimeo, 20000);
  idle.set(zmq::sockopt::linger, 0);
  idle.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
  idle.send(zmq::str_buffer("first"));
  zmq::message_t reply;
  ASSERT_TRUE(idle.recv(reply));

  {
    GreetedPeer stalled(server.relay.port());
    ASSERT_TRUE(stalled.ok);
    ASSERT_TRUE(sendAll(stalled.fd, zmtpFrame("", kMore) + zmtpFrame(std::string(1000, 'x'), 0, 5000)));
    EXPECT_TRUE(closedWithin(stalled.fd, std::chrono::seconds(30)));
  }
  EXPECT_THAT(debug.text(), testing::HasSubstr("inside a message"));
  idle.send(zmq::str_buffer("second"));
  ASSERT_TRUE(idle.recv(reply));
  EXPECT_EQ(reply.to_string(), "second");
}

// A peer that begins a message and does not end it is dropped after the time-out however it
// keeps the connection busy meanwhile: with commands between the message's frames (pings,
// which ZeroMQ's heartbeats take as a live peer), or by trickling the message's frames.
TEST(PeerRelay, APeerThatNeverEndsItsMessageIsDroppedWhateverItSendsMeanwhile) {
  KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
  limits.stall = std::chrono::milliseconds(300);
  RelayedEcho server(limits);
  kelocef_test::DebugCapture debug;
  const std::string ping = zmtpFrame(std::string("\x04PING\x00\x64", 7), kCommand);
  // Pings between the request's frames (which ZeroMQ's heartbeats take as a live peer), or
  // the request's one part trickled a byte at a time.
  const struct {
    std::string begun, keepAlive;
  } ways[] = {{zmtpFrame("", kMore), ping}, {zmtpFrame("", kMore) + zmtpFrame("begun", 0, 1 << 20), "x"}};
  for (const auto &way : ways) {
    GreetedPeer peer(server.relay.port());
    ASSERT_TRUE(peer.ok);
    ASSERT_TRUE(sendAll(peer.fd, way.begun));
    // A keep-alive every 50 ms, well inside the time-out: only the message's age can end it.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool dropped = false;
    char buffer[4096];
    while (!dropped && Clock::now() < deadline) {
      pollfd item{peer.fd, POLLIN, 0};
      if (poll(&item, 1, 50) > 0) {
        const ssize_t got = recv(peer.fd, buffer, sizeof buffer, 0);
        dropped = got == 0 || (got < 0 && errno != EINTR);
        // The relay's own PINGs are answered, as ZeroMQ would.
        if (got > 0 && std::string(buffer, static_cast<size_t>(got)).find("\x04PING") != std::string::npos &&
            way.keepAlive == ping)
          dropped = !sendAll(peer.fd, zmtpFrame("\x04PONG", kCommand));
      }
      if (!dropped) dropped = !sendAll(peer.fd, way.keepAlive);
    }
    EXPECT_TRUE(dropped) << "a peer inside its message for 20 s is still served";
  }
  EXPECT_THAT(debug.text(), testing::HasSubstr("has stayed inside a message for"));
  EXPECT_EQ(server.ask("next"), "next");
}

// Every place taken by idle peers (ZeroMQ's, which answer the heartbeats and so are never
// dropped) must not shut out the next peer, nor the interface application coming back: the
// one idle longest gives way, and a peer of ZeroMQ that gave way is served again when it asks.
TEST(PeerRelay, IdlePeersGiveWayToANewOne) {
  KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
  limits.maxPeers = 2;
  limits.stall = std::chrono::milliseconds(300);
  RelayedEcho server(limits);
  kelocef_test::DebugCapture debug;
  std::vector<std::unique_ptr<zmq::socket_t>> idle;
  for (const char *text : {"first", "second"}) {
    idle.push_back(std::make_unique<zmq::socket_t>(server.context, zmq::socket_type::req));
    idle.back()->set(zmq::sockopt::linger, 0);
    idle.back()->set(zmq::sockopt::rcvtimeo, 20000);
    idle.back()->connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
    idle.back()->send(zmq::buffer(std::string(text)));
    zmq::message_t reply;
    ASSERT_TRUE(idle.back()->recv(reply));
  }
  EXPECT_EQ(server.ask("third"), "third");
  EXPECT_THAT(debug.text(), testing::HasSubstr("it has been idle longest, and a new peer needs its place"));
  for (auto &req : idle) {
    req->send(zmq::str_buffer("again"));
    zmq::message_t reply;
    ASSERT_TRUE(req->recv(reply));
    EXPECT_EQ(reply.to_string(), "again");
  }
}

// Connections that never greet, or stop inside their greeting or handshake, fill every place:
// a peer that speaks takes the place of one of them long before they would count as idle
// (here the reply socket would keep them for ever, having no handshake time-out).
TEST(PeerRelay, ConnectionsStoppedBeforeTheirHandshakeMakeWayForAPeerThatSpeaks) {
  const std::string greeting = zmtpGreeting(3, "NULL", 1);
  const struct {
    const char *name;
    std::string sent;
    const char *reason;
  } cases[] = {
      {"silent", "", "it has sent nothing since it connected"},
      {"half a greeting", greeting.substr(0, 11), "it has not finished its handshake since it connected"},
      {"a greeting without READY", greeting, "it has not finished its handshake since it connected"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
    limits.maxPeers = 2; // and the stall time-out of 10 s, which idle peers wait for
    RelayedEcho server(limits, true, 0);
    kelocef_test::DebugCapture debug;
    const int stopped[] = {rawConnect(server.relay.port()), rawConnect(server.relay.port())};
    for (int fd : stopped) ASSERT_TRUE(sendAll(fd, c.sent));
    EXPECT_EQ(server.ask("speaks"), "speaks");
    EXPECT_THAT(debug.text(), testing::HasSubstr(c.reason));
    for (int fd : stopped) close(fd);
  }
}

// Connections that have closed by the time the relay takes them (a loop of connect and close)
// do not hold the places that the peer after them needs.
TEST(PeerRelay, ABurstOfClosedConnectionsDoesNotTurnAwayThePeerAfterIt) {
  KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
  limits.maxPeers = 2;
  RelayedEcho server(limits, false);
  for (int i = 0; i < 20; ++i) close(rawConnect(server.relay.port()));
  const int fd = rawConnect(server.relay.port());
  ASSERT_TRUE(sendAll(fd, zmtpGreeting()));
  server.relay.startThread();
  // The reply socket's greeting comes back: the connection was admitted.
  std::string got;
  char buffer[64];
  pollfd item{fd, POLLIN, 0};
  while (got.size() < 10 && poll(&item, 1, 20000) > 0) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  ASSERT_GE(got.size(), 10u) << "the peer after the burst was refused";
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 0xFFu);
}

// Connections of another user are closed as they come, and a flood of them writes only a few
// lines a second to the debug output; the user's own are served meanwhile.
TEST(PeerRelay, AFloodOfAnotherUsersConnectionsIsRefusedQuietly) {
  RelayedEcho server;
  kelocef_test::DebugCapture debug;
  server.relay.setUser(geteuid() + 1);
  // All of the flood connects before any refusal is awaited: one at a time, a slow enough
  // machine would space them out past the rate that is written.
  std::vector<int> flood;
  for (int i = 0; i < 200; ++i) flood.push_back(rawConnect(server.relay.port()));
  for (size_t i = 0; i < flood.size(); ++i) {
    EXPECT_TRUE(closedWithin(flood[i], std::chrono::seconds(20))) << i;
    close(flood[i]);
  }
  const std::string text = debug.text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("is refused: the peer is a process of user", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_GE(lines, 1u);
  EXPECT_LT(lines, 200u) << "every refusal of the flood was written";
  server.relay.setUser(geteuid());
  EXPECT_EQ(server.ask("mine"), "mine");
}

// At the descriptor limit every further peer is taken and closed at once, instead of
// waiting in the backlog while the listener reads as ready for ever; once descriptors are
// free again, peers are served. Run in a process of its own, whose limit it lowers.
bool servesThroughAFloodAtTheDescriptorLimit() {
  RelayedEcho server;
  std::vector<int> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::vector<int> held;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &limit);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server.relay.port()));
  rusage start{};
  getrusage(RUSAGE_SELF, &start);
  int closed = 0;
  for (int fd : peers) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) continue;
    sendAll(fd, zmtpGreeting());
    if (closedWithin(fd, std::chrono::seconds(20))) ++closed;
  }
  rusage end{};
  getrusage(RUSAGE_SELF, &end);
  const double cpu =
      (end.ru_utime.tv_sec - start.ru_utime.tv_sec + end.ru_stime.tv_sec - start.ru_stime.tv_sec) +
      (end.ru_utime.tv_usec - start.ru_utime.tv_usec + end.ru_stime.tv_usec - start.ru_stime.tv_usec) / 1e6;
  for (int fd : held) close(fd);
  for (int fd : peers) close(fd);
  limit.rlim_cur = was;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string answer = server.ask("served");
  std::fprintf(stderr, "closed %d of %zu at the limit (%zu descriptors held), %.3f s of CPU; then %s\n", closed,
               peers.size(), held.size(), cpu, answer.c_str());
  return closed == static_cast<int>(peers.size()) && answer == "served";
}

// The relay and its socket's folder go before the process ends.
void floodAtTheDescriptorLimit() {
  const bool served = servesThroughAFloodAtTheDescriptorLimit();
  std::exit(served ? 0 : 1);
}

TEST(PeerRelayDeathTest, AFloodAtTheDescriptorLimitDoesNotStopServing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(floodAtTheDescriptorLimit(), testing::ExitedWithCode(0), "closed 20 of 20 at the limit");
}

// The reply socket takes its end of each connection the relay makes to it later, in ZeroMQ's
// own thread, and ZeroMQ ends the process when no descriptor is free then. With only a few
// descriptors free (a flood of connections takes them all at once), a peer is refused instead
// of being passed on; once they are free again, peers are served. Run in a process of its own.
bool refusesAPeerWhenTheReplySocketCouldNotTakeIt(int left) {
  RelayedEcho server;
  if (server.ask("before") != "before") return false; // ZeroMQ has made what it makes once
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  for (int i = 0; i < left && !held.empty(); ++i) {
    close(held.back());
    held.pop_back();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server.relay.port()));
  const bool connected = connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  const bool refused = connected && sendAll(peer, zmtpGreeting()) && closedWithin(peer, std::chrono::seconds(20));
  for (int fd : held) close(fd);
  close(peer);
  limit.rlim_cur = was;
  setrlimit(RLIMIT_NOFILE, &limit);
  const std::string answer = server.ask("after");
  std::fprintf(stderr, "%d descriptors free: the peer %s; then %s\n", left, refused ? "was refused" : "was not refused",
               answer.c_str());
  return refused && answer == "after";
}

TEST(PeerRelayDeathTest, APeerThatTheReplySocketCouldNotTakeIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int left : {2, 3, 6}) {
    SCOPED_TRACE(left);
    EXPECT_EXIT(std::exit(refusesAPeerWhenTheReplySocketCouldNotTakeIt(left) ? 0 : 1), testing::ExitedWithCode(0),
                "the peer was refused; then after");
  }
}

// The peer's PING is answered by the relay with its context, and reaches no reply socket.
TEST(PeerRelay, APeersPingIsAnsweredByTheRelay) {
  RelayedEcho server;
  GreetedPeer peer(server.relay.port());
  ASSERT_TRUE(peer.ok);
  const size_t before = peer.frames.size();
  ASSERT_TRUE(sendAll(peer.fd, zmtpFrame(std::string("\x04PING\x00\x00", 7) + "ctx", kCommand)));
  ASSERT_TRUE(peer.readFrames(before + 1, std::chrono::seconds(20)));
  EXPECT_EQ(peer.frames[before].first, kCommand);
  EXPECT_EQ(peer.frames[before].second, "\x04PONG"
                                        "ctx");
}

// The relay keeps the heartbeat: a peer that answers its PINGs is kept however long it says
// nothing else (ZeroMQ answers them by itself), one that answers none is dropped.
TEST(PeerRelay, APeerThatAnswersNoHeartbeatIsDropped) {
  KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
  limits.heartbeat = std::chrono::milliseconds(20);
  limits.silence = std::chrono::milliseconds(300);
  RelayedEcho server(limits);
  kelocef_test::DebugCapture debug;
  zmq::socket_t idle(server.context, zmq::socket_type::req);
  idle.set(zmq::sockopt::linger, 0);
  idle.set(zmq::sockopt::rcvtimeo, 20000);
  idle.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
  idle.send(zmq::str_buffer("first"));
  zmq::message_t reply;
  ASSERT_TRUE(idle.recv(reply));
  // ZeroMQ's answers count.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (server.relay.answeredHeartbeats() < 3 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(server.relay.answeredHeartbeats(), 3u);

  GreetedPeer silent(server.relay.port());
  ASSERT_TRUE(silent.ok);
  EXPECT_TRUE(closedWithin(silent.fd, std::chrono::seconds(20)));
  EXPECT_THAT(debug.text(), testing::HasSubstr("has not answered the heartbeat"));
  idle.send(zmq::str_buffer("second"));
  ASSERT_TRUE(idle.recv(reply));
  EXPECT_EQ(reply.to_string(), "second");
}

// A peer greets, sends two requests and a PING in one write and closes, while the server is
// busy: the reply socket holds the first request and stops reading at the second. Had it
// seen the hang-up then, ZeroMQ would, once the server reads again, answer the PING at once
// and, finding the connection's end seen, abort the process; and so would a heartbeat of its
// own meanwhile (the last round waits for longer than its interval). The PING never reaches
// it, the socket has no heartbeat, and its side of the connection stays until both requests
// are answered.
TEST(PeerRelay, AHangUpBehindMessagesTheServerHeldBackEndsNothingButTheConnection) {
  RelayedEcho server;
  for (int round = 0; round < 10; ++round) {
    server.pause();
    {
      GreetedPeer peer(server.relay.port());
      ASSERT_TRUE(peer.ok);
      const std::string request = zmtpFrame("", kMore) + zmtpFrame("a");
      ASSERT_TRUE(sendAll(peer.fd, request + request + zmtpFrame(std::string("\x04PING\x00\x00", 7), kCommand)));
    }
    // (A moment for a hang-up to reach the reply socket: without it the fault could hide.)
    std::this_thread::sleep_for(round < 9 ? std::chrono::milliseconds(20)
                                          : std::chrono::milliseconds(KeloCef::ReplySocketLimits::kHeartbeatMs + 500));
    // The reply socket's side stays while the socket owes the requests their answers.
    EXPECT_EQ(server.relay.connectionCount(), 1);
    server.paused = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (server.relay.connectionCount() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server.relay.connectionCount(), 0) << "the answered connection stays";
  }
  EXPECT_EQ(server.ask("alive"), "alive");
}

// The end of a round of peers that left while the server was busy: a moment for their hang-ups
// to reach the reply socket (without it the fault could hide; the last round's is longer than the
// heartbeat a reply socket once kept), the reply socket's side of both connections still there
// while it owes their answers, then every request served once and every connection gone.
void endBusyRound(RelayedEcho &server, int round, bool last, uint64_t asked) {
  std::this_thread::sleep_for(last ? std::chrono::milliseconds(KeloCef::ReplySocketLimits::kHeartbeatMs + 500)
                                   : std::chrono::milliseconds(20));
  EXPECT_EQ(server.relay.connectionCount(), 2) << "round " << round;
  server.paused = false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((server.relay.connectionCount() > 0 || server.served.load() < asked) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(server.relay.connectionCount(), 0) << "round " << round << ": an answered connection stays";
  ASSERT_EQ(server.served.load(), asked) << "round " << round;
}

// Ordinary ZeroMQ peers that ask and leave at once while the server is inside another
// request (the reply socket not read, so each connection's request waits in it with the
// peer's end behind it, and a PING too for a peer that keeps a heartbeat), round after round
// and once for longer than the heartbeat interval: each request is served once, each
// connection goes once answered, and the server answers after.
TEST(PeerRelay, PeersThatAskAndLeaveWhileTheServerIsBusyEndNothingButTheirConnection) {
  RelayedEcho server;
  const int kRounds = 40;
  const int kHeartbeats[] = {0, 1}; // the peer's ZMQ_HEARTBEAT_IVL in ms (0: none)
  uint64_t asked = 0;
  for (int round = 0; round < kRounds; ++round) {
    server.pause();
    int peers = 0;
    for (int heartbeat : kHeartbeats) {
      // A context of its own: its end returns once the request and the close have gone out.
      zmq::context_t own(1);
      zmq::socket_t req(own, zmq::socket_type::req);
      req.set(zmq::sockopt::linger, 20000);
      if (heartbeat > 0) req.set(zmq::sockopt::heartbeat_ivl, heartbeat);
      req.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
      req.send(zmq::str_buffer("leaving"));
      ++asked;
      // (A few of the peer's heartbeats behind the request.)
      if (heartbeat > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(server.holds(++peers)) << "round " << round;
      req.close();
      own.close();
    }
    endBusyRound(server, round, round == kRounds - 1, asked);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(server.ask("alive"), "alive");
  EXPECT_EQ(server.served.load(), asked + 1);
}

// Ordinary clients that do not wait on one connection for the answer: one that asks again on
// the same socket when its own time-out passes (ZMQ_REQ_RELAXED, the retry form of the
// request pattern) and one that sends two requests at once (a dealer). Each gives up and
// leaves while the server is inside another request. The reply socket takes the first request
// of the connection and stops reading at the second; a reply socket that saw the hang-up then,
// and kept a heartbeat of its own, had ZeroMQ abort the process at its next beat (the last
// round waits for longer than that interval). Its side of each connection stays until both
// requests are answered, every request is served once, and the server answers after.
TEST(PeerRelay, ClientsThatAskAgainAndGiveUpWhileTheServerIsBusyEndNothingButTheirConnection) {
  RelayedEcho server;
  const int kRounds = 8;
  uint64_t asked = 0;
  for (int round = 0; round < kRounds; ++round) {
    server.pause();
    {
      // Contexts of their own: each end returns once the requests and the close have gone out.
      zmq::context_t own(1);
      zmq::socket_t retrying(own, zmq::socket_type::req);
      retrying.set(zmq::sockopt::linger, 20000);
      retrying.set(zmq::sockopt::req_relaxed, 1);
      retrying.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
      retrying.send(zmq::str_buffer("first try"));
      // No answer can come while the server is busy: the client's own time-out passes.
      zmq::pollitem_t item{retrying.handle(), 0, ZMQ_POLLIN, 0};
      EXPECT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(10)), 0);
      retrying.send(zmq::str_buffer("second try"));
      asked += 2;
      ASSERT_TRUE(server.holds(1)) << "round " << round;
      retrying.close();
      own.close();
    }
    {
      zmq::context_t own(1);
      zmq::socket_t dealer(own, zmq::socket_type::dealer);
      dealer.set(zmq::sockopt::linger, 20000);
      dealer.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
      for (const char *text : {"one", "two"}) {
        dealer.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
        dealer.send(zmq::buffer(std::string(text)));
      }
      asked += 2;
      ASSERT_TRUE(server.holds(2)) << "round " << round;
      dealer.close();
      own.close();
    }
    endBusyRound(server, round, round == kRounds - 1, asked);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(server.ask("alive"), "alive");
  EXPECT_EQ(server.served.load(), asked + 1);
}

// A reply socket's peer has no use for subscriptions: ZeroMQ would keep them as parts of a
// message, beyond every bound. The first ends the connection, read no further than its name.
TEST(PeerRelay, SubscriptionsEndTheConnection) {
  RelayedEcho server;
  kelocef_test::DebugCapture debug;
  const long before = residentKiB();
  const int fd = rawConnect(server.relay.port());
  ASSERT_TRUE(sendAll(fd, zmtpGreeting() + zmtpReadyReq()));
  const std::string subscription = zmtpFrame("\x09SUBSCRIBE" + std::string((4 << 20) - 10, 't'), kCommand | kMore);
  int sent = 0;
  while (sent < 100 && sendAll(fd, subscription)) ++sent;
  EXPECT_LT(sent, 100) << "every subscription was taken";
  EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(20)));
  close(fd);
  EXPECT_LT(residentKiB() - before, 64 * 1024);
  // One inside a request too.
  const int inside = rawConnect(server.relay.port());
  ASSERT_TRUE(sendAll(inside, zmtpGreeting() + zmtpReadyReq() + zmtpFrame("", kMore) +
                                  zmtpFrame("\x09SUBSCRIBEx", kCommand) + zmtpFrame("request")));
  EXPECT_TRUE(closedWithin(inside, std::chrono::seconds(20)));
  close(inside);
  EXPECT_THAT(debug.text(), testing::HasSubstr("SUBSCRIBE or CANCEL"));
  EXPECT_EQ(server.ask("next"), "next");
}

// Without the kernel's socket diagnostics every placement reads the tables, which a loop of
// connections that close at once fills with thousands of lines: the user's own requests are
// answered all the same, the closed connections needing no look-up and the others one for
// a whole backlog.
TEST(PeerRelay, AConnectAndCloseLoopDoesNotKeepTheUserWaiting) {
  RelayedEcho server(KeloCef::PeerRelay::defaultLimits(), false);
  KeloCef::PeerLookup tables;
  tables.diagnostics = false;
  server.relay.setLookup(tables);
  server.relay.startThread();
  std::atomic<bool> flooding{true};
  std::atomic<long> loops{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 2; ++t)
    flood.emplace_back([&] {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(server.relay.port()));
      while (flooding) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        close(fd);
        ++loops;
      }
    });
  while (loops < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(server.ask("mine " + std::to_string(i)), "mine " + std::to_string(i));
    worst = std::max(worst, std::chrono::duration<double>(Clock::now() - start).count());
  }
  flooding = false;
  for (auto &t : flood) t.join();
  std::printf("%ld connections of the loop; the slowest of 5 requests meanwhile took %.3f s\n", loops.load(), worst);
}

} // namespace

namespace {

// A reply socket drops a message that is no request (without the empty frame of a request
// socket); when its sender has gone by then, ZeroMQ also drops the reply to the next request,
// of another peer, which then waits for ever. Such a message ends its own connection, and
// reaches no reply socket.
TEST(PeerRelay, AMessageThatIsNoRequestCostsNoOtherPeerItsReply) {
  RelayedEcho server;
  kelocef_test::DebugCapture debug;
  EXPECT_EQ(server.ask("before"), "before");
  for (const std::string &message :
       {zmtpFrame(""), zmtpFrame("x"), zmtpFrame("label", kMore) + zmtpFrame("", kMore) + zmtpFrame("x")}) {
    server.pause();
    {
      GreetedPeer peer(server.relay.port());
      ASSERT_TRUE(peer.ok);
      ASSERT_TRUE(sendAll(peer.fd, message));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (server.relay.connectionCount() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server.paused = false;
    EXPECT_EQ(server.ask("after"), "after");
  }
  EXPECT_THAT(debug.text(), testing::HasSubstr("no request"));
}

} // namespace

namespace {

// Requests that come in one read with what ends their connection (here a message that is no
// request) reach the reply socket all the same and are answered; the socket's side of the
// connection stays until then, and goes after, whether the server was busy or not.
TEST(PeerRelay, RequestsBeforeTheEndOfTheirConnectionAreAnsweredFirst) {
  for (bool busy : {false, true}) {
    RelayedEcho server;
    if (busy) server.pause();
    {
      GreetedPeer peer(server.relay.port());
      ASSERT_TRUE(peer.ok);
      const std::string request = zmtpFrame("", kMore) + zmtpFrame("");
      ASSERT_TRUE(sendAll(peer.fd, request + request + zmtpFrame("")));
      EXPECT_TRUE(closedWithin(peer.fd, std::chrono::seconds(20)));
    }
    server.paused = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (server.relay.connectionCount() > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server.relay.connectionCount(), 0) << (busy ? "busy: " : "") << "a request went unanswered";
    EXPECT_EQ(server.ask("next"), "next");
  }
}

// A peer of the dealer pattern sends several requests in one write and stays to read: each
// one is answered, in order, whether the server reads at once or is busy until all have come.
TEST(PeerRelay, RequestsSentTogetherByAPeerThatStaysAreEachAnswered) {
  for (bool busy : {false, true}) {
    for (int count : {2, 3, 5}) {
      RelayedEcho server;
      if (busy) server.pause();
      GreetedPeer peer(server.relay.port());
      ASSERT_TRUE(peer.ok);
      std::string requests;
      for (int i = 0; i < count; ++i) requests += zmtpFrame("", kMore) + zmtpFrame("request " + std::to_string(i));
      ASSERT_TRUE(sendAll(peer.fd, requests));
      server.paused = false;
      // The reply socket's READY, then an envelope and an answer for each request.
      const size_t expected = 1 + 2 * static_cast<size_t>(count);
      EXPECT_TRUE(peer.readFrames(expected, std::chrono::seconds(20)))
          << (busy ? "busy, " : "") << count << " requests: " << (peer.frames.size() - 1) / 2 << " answered";
      std::vector<std::string> answers;
      for (size_t i = 1; i + 1 < peer.frames.size(); i += 2) answers.push_back(peer.frames[i + 1].second);
      std::vector<std::string> wanted;
      for (int i = 0; i < count; ++i) wanted.push_back("request " + std::to_string(i));
      EXPECT_EQ(answers, wanted);
    }
  }
}

// A peer of the dealer pattern that sends whole requests and then, in the same write, breaks
// the bounds or the protocol, gets the answers to the requests before it first, then the
// end the breach earns on its own (":error" for a request past a bound, where it can be).
TEST(PeerRelay, ABreachBehindRequestsSentTogetherCostsThemNoAnswer) {
  struct Breach {
    const char *what;
    std::string bytes;
    bool answered; // ":error" comes before the end
  };
  const Breach breaches[] = {
      {"a frame past the bound", zmtpFrame("", kMore) + zmtpFrame("", 0, uint64_t(1) << 40), true},
      {"a request of three parts", zmtpFrame("", kMore) + zmtpFrame("a", kMore) + zmtpFrame("b"), true},
      {"a subscription", zmtpFrame("\x09SUBSCRIBE", kCommand), false},
      {"a message that is no request", zmtpFrame("lone"), false},
  };
  for (const Breach &breach : breaches) {
    for (bool busy : {false, true}) {
      SCOPED_TRACE(std::string(breach.what) + (busy ? ", server busy" : ""));
      RelayedEcho server;
      if (busy) server.pause();
      GreetedPeer peer(server.relay.port());
      ASSERT_TRUE(peer.ok);
      const std::string two = zmtpFrame("", kMore) + zmtpFrame("one") + zmtpFrame("", kMore) + zmtpFrame("two");
      ASSERT_TRUE(sendAll(peer.fd, two + breach.bytes));
      server.paused = false;
      const size_t expected = 1 + 2 * (breach.answered ? 3u : 2u);
      EXPECT_TRUE(peer.readFrames(expected, std::chrono::seconds(20)));
      std::vector<std::string> answers;
      for (size_t i = 1; i + 1 < peer.frames.size(); i += 2) answers.push_back(peer.frames[i + 1].second);
      ASSERT_GE(answers.size(), 2u);
      EXPECT_EQ(answers[0], "one");
      EXPECT_EQ(answers[1], "two");
      if (breach.answered) {
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_THAT(answers[2], testing::HasSubstr(":error"));
      } else {
        EXPECT_EQ(answers.size(), 2u);
      }
      EXPECT_TRUE(closedWithin(peer.fd, std::chrono::seconds(20)));
      EXPECT_EQ(server.ask("next"), "next");
    }
  }
}

} // namespace

namespace {

// A peer of ZeroMQ that keeps its connection, and asks over it again and again.
struct KeptPeer {
  explicit KeptPeer(RelayedEcho &server) : requests(server.context, zmq::socket_type::req) {
    requests.set(zmq::sockopt::linger, 0);
    requests.set(zmq::sockopt::rcvtimeo, 20000);
    requests.connect("tcp://127.0.0.1:" + std::to_string(server.relay.port()));
  }
  std::string ask(const std::string &text) {
    requests.send(zmq::buffer(text));
    zmq::message_t reply;
    if (!requests.recv(reply)) return "(no reply)";
    return reply.to_string();
  }
  zmq::socket_t requests;
};

// Connections that end while the server is not reading (a peer that greets and closes, that
// also sends READY, that names another mechanism, that the relay refuses for a frame past the
// bounds) reach the reply socket's side all at once when it is read again. The kept peer still
// gets the answer to each of its own requests, and the server serves only what peers asked.
TEST(PeerRelay, ConnectionsThatEndWhileTheServerIsNotReadingCostNoOtherPeerItsAnswer) {
  struct Ending {
    const char *what;
    std::string bytes;
    bool ready; // sends READY once the reply socket's greeting has come
  };
  const Ending endings[] = {
      {"greets and closes", zmtpGreeting(3, "NULL", 1), false},
      {"greets, sends READY and closes", zmtpGreeting(3, "NULL", 1), true},
      {"names another mechanism", zmtpGreeting(3, "NXLL", 1), false},
      {"is refused for a frame of 4 GiB", zmtpGreeting(3, "NULL", 1), true},
  };
  RelayedEcho server;
  KeptPeer kept(server);
  uint64_t asked = 0;
  for (int round = 0; round < 300; ++round) {
    const Ending &ending = endings[round % 4];
    const std::string text = "request " + std::to_string(round);
    ASSERT_EQ(kept.ask(text), text) << "round " << round << ", after a peer that " << endings[(round + 3) % 4].what;
    ++asked;
    server.pause();
    {
      const int fd = rawConnect(server.relay.port());
      ASSERT_TRUE(sendAll(fd, ending.bytes));
      if (ending.ready) {
        // The reply socket greets without its server.
        pollfd item{fd, POLLIN, 0};
        ASSERT_GT(poll(&item, 1, 20000), 0);
        char greeting[64];
        ASSERT_GT(recv(fd, greeting, sizeof greeting, 0), 0);
        std::string rest = zmtpReadyReq();
        if (round % 4 == 3) rest += zmtpFrame("", kMore) + zmtpFrame("", kLong, 0xffffffffu);
        ASSERT_TRUE(sendAll(fd, rest));
      }
      close(fd);
    }
    // The relay has given the connection up (and so its side to the reply socket) before the
    // server reads again.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (server.relay.connectionCount() > 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server.relay.connectionCount(), 1) << "round " << round;
    server.paused = false;
  }
  EXPECT_EQ(kept.ask("last"), "last");
  EXPECT_EQ(server.served.load(), asked + 1) << "a request that no peer sent was served";
}

} // namespace

// A client refused for a request of two parts that sends its next request over the same
// connection after the ":error" answer loses it with the connection: the debug output (the
// file KELO_DEBUG_OUTPUT names) says so, beside the refusal itself.
TEST(PeerRelay, ARequestDroppedAfterARefusalIsOnTheDebugOutput) {
  TempDir dir;
  const std::string log = dir / "debug.txt";
  const char *was = std::getenv("KELO_DEBUG_OUTPUT");
  const std::string before = was ? was : "";
  setenv("KELO_DEBUG_OUTPUT", log.c_str(), 1);
  KUtils::reloadDebugOutputSink();
  {
    RelayedEcho server;
    GreetedPeer peer(server.relay.port());
    ASSERT_TRUE(peer.ok);
    ASSERT_TRUE(sendAll(peer.fd, zmtpFrame("", kMore) + zmtpFrame("first", kMore) + zmtpFrame("second")));
    // The READY, then the answer's delimiter and body.
    ASSERT_TRUE(peer.readFrames(3, std::chrono::seconds(20)));
    EXPECT_THAT(peer.frames[2].second, testing::HasSubstr("a request of more than one part"));
    const std::string next = zmtpFrame("", kMore) + zmtpFrame("next");
    ASSERT_TRUE(sendAll(peer.fd, next));
    shutdown(peer.fd, SHUT_WR);
    EXPECT_TRUE(closedWithin(peer.fd, std::chrono::seconds(20)));
    const std::string dropped = std::to_string(next.size()) + " bytes it sent after its \":error\" answer are dropped";
    std::string text;
    for (int i = 0; i < 2000 && text.find(dropped) == std::string::npos; ++i) {
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (text.find(dropped) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(text, testing::HasSubstr("is answered \":error\" and closed: a request of more than one part"));
    EXPECT_THAT(text, testing::HasSubstr(dropped));
    EXPECT_EQ(server.ask("after"), "after");
  }
  if (was)
    setenv("KELO_DEBUG_OUTPUT", before.c_str(), 1);
  else
    unsetenv("KELO_DEBUG_OUTPUT");
  KUtils::reloadDebugOutputSink();
}
