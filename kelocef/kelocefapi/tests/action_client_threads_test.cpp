// The action client against an interface application's place taken by a process of the
// library's own user that speaks ZMTP by hand: replies nobody asked for, floods of them, a
// PING held back behind them and a hang-up end that connection and nothing else; the next
// action goes over a new one and gets its own reply (run under ThreadSanitizer by make
// test-tsan).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tests/zmtp_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using KeloCef::Message;
using namespace kelocef_test;

const auto kWait = std::chrono::seconds(30);

// The replies the client hands on, in order.
class Replies : public KeloCef::ResponseHandler {
public:
  void handleResponse(Message &reply) override {
    std::lock_guard<std::mutex> guard(lock_);
    names_.push_back(reply.name);
    changed_.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kWait, [&] { return names_.size() >= count; });
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> guard(lock_);
    return names_;
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
};

// The interface application's place: a listening TCP socket whose connections the test
// serves byte by byte.
class HandPeer {
public:
  HandPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HandPeer() {
    hangUp(false);
    ::close(listener_);
  }
  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

  // Takes the client's next connection and greets it as a reply socket; false when none comes.
  bool accept() {
    hangUp(false);
    pollfd item{listener_, POLLIN, 0};
    if (poll(&item, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
    fd_ = ::accept(listener_, nullptr, nullptr);
    if (fd_ < 0) return false;
    ++connections_;
    in_.clear();
    send(zmtpGreeting() + zmtpFrame(std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03REP", 25), kCommand));
    // The client's greeting and READY.
    return take(64) && nextFrame(nullptr, nullptr);
  }
  bool connected() const { return fd_ >= 0; }
  int connections() const { return connections_; }

  // The next action the client sends (its envelope and its one part); empty when none comes.
  std::string readAction() {
    std::string part;
    bool more = false;
    if (!nextFrame(&part, &more) || !more || !part.empty()) return {};
    if (!nextFrame(&part, &more) || more) return {};
    return KeloCef::readMessage(part).name;
  }
  void send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  static std::string reply(const std::string &name) {
    return zmtpFrame("", kMore) + zmtpFrame(KeloCef::writeMessage(Message{name, {}}));
  }
  // Closes the connection; abort: at once with a reset (what the client sent is not read).
  void hangUp(bool abort) {
    if (fd_ < 0) return;
    if (abort) {
      linger off{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    ::close(fd_);
    fd_ = -1;
  }

private:
  using linger = ::linger;
  // Reads until in_ holds count bytes, then drops them.
  bool take(size_t count) {
    if (!fill(count)) return false;
    in_.erase(0, count);
    return true;
  }
  bool fill(size_t count) {
    const auto deadline = Clock::now() + kWait;
    while (in_.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd item{fd_, POLLIN, 0};
      if (left <= 0 || poll(&item, 1, static_cast<int>(left)) != 1) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool nextFrame(std::string *data, bool *more) {
    if (!fill(2)) return false;
    const unsigned char flags = static_cast<unsigned char>(in_[0]);
    size_t header = 2, size = static_cast<unsigned char>(in_[1]);
    if (flags & kLong) {
      if (!fill(9)) return false;
      header = 9;
      size = 0;
      for (int i = 1; i <= 8; ++i) size = (size << 8) | static_cast<unsigned char>(in_[i]);
    }
    if (!fill(header + size)) return false;
    if (data != nullptr) *data = in_.substr(header, size);
    if (more != nullptr) *more = (flags & kMore) != 0;
    in_.erase(0, header + size);
    return true;
  }

  int listener_ = -1, fd_ = -1, port_ = 0, connections_ = 0;
  std::string in_;
};

struct Client {
  zmq::context_t context{1};
  KeloCef::ClientSide side;
  explicit Client(const std::string &endpoint) : side(context, endpoint) { side.startThread(); }
  ~Client() { side.stopThread(std::chrono::seconds(10)); }
};

// What a peer sends on its own, with its answer to an action or after it, before it hangs
// up at once.
struct Unasked {
  const char *name;
  int replies;    // well-formed replies nobody asked for
  bool ping;      // a PING after them
  bool pingFirst; // the PING in the middle of them instead
  bool withReply; // in the same write as the answer (else once the answer was handed on)
};

class UnaskedReplies : public ::testing::TestWithParam<Unasked> {};

// The peer answers one action and sends what the case says, then resets the connection
// without reading. The actions after it go over a new connection and get their own replies,
// and the host lives on (ZeroMQ's engine aborts the process when a PING it held back behind a
// full queue is read after the hang-up).
TEST_P(UnaskedReplies, EndTheirConnectionAndNothingElse) {
  const Unasked c = GetParam();
  HandPeer peer;
  DebugCapture debug;
  Replies replies;
  Client client(peer.endpoint());
  ASSERT_TRUE(client.side.post(Message{"first", {}}, &replies));
  ASSERT_TRUE(peer.accept());
  ASSERT_EQ(peer.readAction(), "first");

  std::string burst;
  const std::string ping = zmtpFrame(std::string("\x04PING\x00\x00", 7), kCommand);
  for (int i = 0; i < c.replies; ++i) {
    if (c.ping && c.pingFirst && i == c.replies / 2) burst += ping;
    burst += HandPeer::reply(":unasked");
  }
  if (c.ping && !c.pingFirst) burst += ping;
  if (c.withReply) {
    peer.send(HandPeer::reply(":first") + burst);
    ASSERT_TRUE(replies.waitFor(1));
  } else {
    peer.send(HandPeer::reply(":first"));
    ASSERT_TRUE(replies.waitFor(1));
    peer.send(burst);
  }
  peer.hangUp(true);

  // "second" may be sent before the client has seen the burst or the reset, over the old
  // connection: it then takes the burst's first message for its reply (nothing tells them
  // apart), or it is given up after the reply's time (the reset took the connection), and the
  // rest of the burst ends the connection before "third". Either way "third" goes over a new
  // connection and gets its own reply.
  ASSERT_TRUE(client.side.post(Message{"second", {}}, &replies));
  ASSERT_TRUE(client.side.post(Message{"third", {}}, &replies));
  for (;;) {
    ASSERT_TRUE(peer.accept()) << "replies: " << testing::PrintToString(replies.names()) << "\n" << debug.text();
    std::string action = peer.readAction();
    for (; !action.empty() && action != "third"; action = peer.readAction()) {
      ASSERT_EQ(action, "second");
      peer.send(HandPeer::reply(":second"));
    }
    if (action.empty()) continue; // the client gave up and went on over another connection
    peer.send(HandPeer::reply(":third"));
    break;
  }
  const auto deadline = Clock::now() + kWait;
  while (replies.names().back() != ":third" && Clock::now() < deadline) replies.waitFor(replies.names().size() + 1);
  const std::vector<std::string> names = replies.names();
  ASSERT_EQ(names.back(), ":third") << testing::PrintToString(names);
  EXPECT_EQ(names.front(), ":first");
  EXPECT_LE(names.size(), 3u);
  if (names.size() == 3) EXPECT_THAT(names[1], testing::AnyOf(":second", ":unasked"));
  EXPECT_GE(peer.connections(), 2);
  // A flood stalls the connection (ZeroMQ's queue is full), so only the client ends it; a few
  // go with a connection that the peer's reset ends first.
  if (c.replies >= 1000)
    EXPECT_THAT(debug.text(), testing::HasSubstr("sent a message that answers no action: its connection is dropped"));
}

INSTANTIATE_TEST_SUITE_P(ActionClient, UnaskedReplies,
                         ::testing::Values(Unasked{"FloodThenPing", 1001, true, false, false},
                                           Unasked{"AnswerFloodThenPing", 1000, true, false, true},
                                           Unasked{"FewThenPing", 3, true, false, false},
                                           Unasked{"AnswerAndOneMore", 1, false, false, true},
                                           Unasked{"PingInsideAFlood", 1500, true, true, false},
                                           Unasked{"FloodWithoutPing", 1500, false, false, false},
                                           Unasked{"OneWithoutPing", 1, false, false, false}),
                         [](const ::testing::TestParamInfo<Unasked> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A peer that answers many actions and then answers one with a flood, a PING and a reset: the
// client never reads so many replies from one connection that ZeroMQ would read on behind a
// full queue after the reset (it goes over a new connection now and then), so the host lives,
// and the action after the flood gets its own reply.
TEST(ActionClient, AFloodLateInALongConversationEndsOnlyItsConnection) {
  HandPeer peer;
  Replies replies;
  Client client(peer.endpoint());
  // The 32nd reply read from one connection would be the half of the client's queue (64) after
  // which ZeroMQ reads on; the flood fills the queue behind that reply and holds the PING back.
  const int kAnswered = 32;
  // Reads the next action, over a new connection when the client has left the one it used.
  auto nextAction = [&peer] {
    std::string action = peer.connected() ? peer.readAction() : std::string();
    while (action.empty() && peer.accept()) action = peer.readAction();
    return action;
  };
  for (int i = 0; i < kAnswered; ++i) {
    ASSERT_TRUE(client.side.post(Message{"a" + std::to_string(i), {}}, &replies));
    ASSERT_EQ(nextAction(), "a" + std::to_string(i));
    if (i + 1 < kAnswered) {
      peer.send(HandPeer::reply(":a" + std::to_string(i)));
      ASSERT_TRUE(replies.waitFor(static_cast<size_t>(i) + 1));
      continue;
    }
    std::string burst = HandPeer::reply(":a" + std::to_string(i));
    for (int k = 0; k < 64; ++k) burst += HandPeer::reply(":unasked");
    peer.send(burst + zmtpFrame(std::string("\x04PING\x00\x00", 7), kCommand));
    peer.hangUp(true);
    ASSERT_TRUE(replies.waitFor(kAnswered));
  }
  ASSERT_TRUE(client.side.post(Message{"after", {}}, &replies));
  for (std::string action = nextAction();; action = nextAction()) {
    ASSERT_EQ(action, "after");
    peer.send(HandPeer::reply(":after"));
    const auto deadline = Clock::now() + kWait;
    while (replies.names().back() != ":after" && Clock::now() < deadline) replies.waitFor(replies.names().size() + 1);
    break;
  }
  const std::vector<std::string> names = replies.names();
  ASSERT_EQ(names.size(), static_cast<size_t>(kAnswered) + 1);
  for (int i = 0; i < kAnswered; ++i) EXPECT_EQ(names[static_cast<size_t>(i)], ":a" + std::to_string(i));
  EXPECT_EQ(names.back(), ":after");
  EXPECT_GE(peer.connections(), 3);
}

} // namespace
