// The action client against an interface application's place taken by a process of the
// library's own user that speaks ZMTP by hand: replies nobody asked for, floods of them, a
// message that never ends, answers past the bounds, broken greetings and handshakes, a PING
// and a hang-up end that connection and nothing else; the next action goes over a new one and
// gets its own reply. And against a ZeroMQ reply socket that keeps a heartbeat, as the
// interface application's is (run under ThreadSanitizer by make test-tsan).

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
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  int port() const { return port_; }

  // Takes the client's next connection and greets it as a reply socket; false when none comes.
  bool accept() {
    if (!acceptWith(zmtpGreeting() +
                    zmtpFrame(std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03REP", 25), kCommand)))
      return false;
    // The client's greeting and READY.
    return take(64) && nextFrame(nullptr, nullptr);
  }
  // Takes the client's next connection and sends it hello, reading nothing.
  bool acceptWith(const std::string &hello) {
    hangUp(false);
    pollfd item{listener_, POLLIN, 0};
    if (poll(&item, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
    fd_ = ::accept(listener_, nullptr, nullptr);
    if (fd_ < 0) return false;
    ++connections_;
    in_.clear();
    send(hello);
    return true;
  }
  // Reads until the client closes the connection; false when it does not. received: what came
  // (what was not read before too).
  bool closedByClient(std::string *received = nullptr) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd item{fd_, POLLIN, 0};
      if (left <= 0 || poll(&item, 1, static_cast<int>(left)) != 1) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in_.append(buffer, static_cast<size_t>(n));
    }
    if (received != nullptr) *received = in_;
    return true;
  }
  // Sends without blocking for longer than the tests wait; false once the client has closed
  // the connection (or it takes nothing for that long).
  bool sendWhileOpen(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      pollfd item{fd_, POLLOUT, 0};
      if (poll(&item, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) return false;
      if (item.revents & (POLLERR | POLLHUP)) return false;
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next frame the client sends: its bytes and whether it is a command.
  bool readFrame(std::string &data, bool &command) {
    if (!fill(1)) return false;
    command = (static_cast<unsigned char>(in_[0]) & kCommand) != 0;
    bool more = false;
    return nextFrame(&data, &more);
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

// The reply is awaited longer than any of the tests' waits: under a sanitizer on a loaded
// machine, reading a 64 MiB answer can take longer than the product's five seconds, and a
// test of what the client does with the answer must not see the reply timer instead.
// Tests of the timer set their own.
struct Client {
  KeloCef::ClientSide side;
  explicit Client(const std::string &endpoint) : side(endpoint) {
    KeloCef::ActionLimits limits;
    limits.replyTimeout = 4 * kWait;
    side.setLimits(limits);
    side.startThread();
  }
  ~Client() { side.stopThread(std::chrono::seconds(10)); }
};

// The action posted, and read by the peer over a new connection after the handshake.
::testing::AssertionResult takeAction(HandPeer &peer, Client &client, Replies &replies, const std::string &name) {
  if (!client.side.post(Message{name, {}}, &replies)) return ::testing::AssertionFailure() << "not posted";
  if (!peer.accept()) return ::testing::AssertionFailure() << "no connection";
  const std::string action = peer.readAction();
  if (action != name) return ::testing::AssertionFailure() << "the peer read \"" << action << "\"";
  return ::testing::AssertionSuccess();
}

// What most tests begin with: the interface application's place, the debug output, the
// replies handed on and the client.
struct Conversation {
  HandPeer peer;
  DebugCapture debug;
  Replies replies;
  Client client{peer.endpoint()};
  // The first action, taken by the peer.
  ::testing::AssertionResult begin() { return takeAction(peer, client, replies, "first"); }
};

// The process's resident memory.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return -1;
}

// Waits until the debug output holds the text.
bool debugSays(DebugCapture &debug, const std::string &text) {
  const auto deadline = Clock::now() + kWait;
  while (debug.text().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the step of looking again
  }
  return true;
}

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
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  ASSERT_TRUE(talk.begin());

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

// A peer that answers many actions over one connection and then answers one with a flood, a
// PING and a reset: the flood ends the connection, the host lives, and the action after the
// flood gets its own reply over a new one.
TEST(ActionClient, AFloodLateInALongConversationEndsOnlyItsConnection) {
  HandPeer peer;
  Replies replies;
  Client client(peer.endpoint());
  // (Half of what a ZeroMQ socket of the client's once queued, after which it read on behind the
  // flood.)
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
  EXPECT_GE(peer.connections(), 2);
}

} // namespace

namespace {

using testing::HasSubstr;

// The attack: the peer answers an action, then (between actions) begins a message it never
// ends, 1 MiB frame after 1 MiB frame. The client reads the first frame, ends the connection,
// and the host holds none of it; the next action is answered over a new connection.
TEST(ActionClient, AMessageThatNeverEndsBetweenActionsEndsItsConnection) {
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  const std::string frame = zmtpFrame(std::string(size_t(1) << 20, 'x'), kMore);
  ASSERT_TRUE(takeAction(peer, client, replies, "first"));
  peer.send(HandPeer::reply(":first"));
  ASSERT_TRUE(replies.waitFor(1));

  const long before = residentKiB();
  bool open = peer.sendWhileOpen(zmtpFrame("", kMore));
  int sent = 0;
  for (; open && sent < 1024; ++sent) open = peer.sendWhileOpen(frame);
  const long grown = residentKiB() - before;
  EXPECT_FALSE(open) << "the connection was kept through " << sent << " MiB";
  EXPECT_LT(grown, 256L << 10) << "KiB";
  EXPECT_THAT(debug.text(), HasSubstr("sent a message that answers no action: its connection is dropped"));

  ASSERT_TRUE(takeAction(peer, client, replies, "next"));
  peer.send(HandPeer::reply(":next"));
  ASSERT_TRUE(replies.waitFor(2));
  EXPECT_EQ(replies.names(), (std::vector<std::string>{":first", ":next"}));
  EXPECT_EQ(peer.connections(), 2);
}

// What the peer sends that ends its connection: as its answer to the action, or after the
// answer (between two actions).
struct Broken {
  const char *name;
  bool afterAnswer;
  std::string (*bytes)();
  const char *said; // on the debug output
};

std::string envelope() { return zmtpFrame("", kMore); }

class BrokenConversation : public ::testing::TestWithParam<Broken> {};

// The connection ends (the client closes it), the action awaited is given up, and the next one
// is answered over a new connection.
TEST_P(BrokenConversation, EndsItsConnection) {
  const Broken c = GetParam();
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  ASSERT_TRUE(talk.begin());
  if (c.afterAnswer) {
    peer.send(HandPeer::reply(":first"));
    ASSERT_TRUE(replies.waitFor(1));
  }
  peer.sendWhileOpen(c.bytes());
  ASSERT_TRUE(peer.closedByClient());
  EXPECT_THAT(debug.text(), HasSubstr(c.said));
  if (!c.afterAnswer) {
    EXPECT_THAT(debug.text(), HasSubstr("the action is given up"));
  }

  ASSERT_TRUE(takeAction(peer, client, replies, "next"));
  peer.send(HandPeer::reply(":next"));
  ASSERT_TRUE(replies.waitFor(c.afterAnswer ? 2 : 1));
  EXPECT_EQ(replies.names(),
            c.afterAnswer ? (std::vector<std::string>{":first", ":next"}) : (std::vector<std::string>{":next"}));
}

INSTANTIATE_TEST_SUITE_P(
    ActionClient, BrokenConversation,
    ::testing::Values(
        Broken{"AnswerAnnouncingTooLongAFrame", false,
               [] { return envelope() + zmtpFrame("", 0, KeloCef::kMaxMessageBytes + 1); }, "a frame announces"},
        Broken{"AnswerOfTooManyFrames", false,
               [] {
                 std::string bytes = envelope();
                 for (int i = 0; i < 1024; ++i) bytes += zmtpFrame("x", kMore);
                 return bytes + zmtpFrame("x");
               },
               "a message of more than 1024 frames"},
        Broken{"AnswerOfTooManyBytes", false,
               [] {
                 return envelope() + zmtpFrame(std::string(KeloCef::kMaxMessageBytes, 'x'), kMore) +
                        zmtpFrame(std::string(size_t(1) << 20, 'x'));
               },
               "a message of more than"},
        Broken{"AnswerWithoutItsEmptyFrame", false,
               [] {
                 return zmtpFrame(KeloCef::writeMessage(Message{":first", {}}));
               },
               "no reply"},
        Broken{"WholeMessageBetweenActions", true, [] { return HandPeer::reply(":unasked"); }, "answers no action"},
        Broken{"PartOfAMessageBetweenActions", true, [] { return envelope(); }, "answers no action"},
        Broken{"SubscriptionBetweenActions", true, [] { return zmtpFrame("\x09SUBSCRIBE", kCommand); }, "SUBSCRIBE"},
        Broken{"MalformedCommandBetweenActions", true, [] { return zmtpFrame("", kCommand); }, "malformed command"}),
    [](const ::testing::TestParamInfo<Broken> &info) { return std::string(info.param.name); });

// A far end whose greeting or handshake is not that of a reply socket with the NULL mechanism:
// the action is not sent over it (no byte of it goes out), and the next one goes over a new
// connection.
struct BadHello {
  const char *name;
  std::string hello;
  const char *said;
};

class BadHandshake : public ::testing::TestWithParam<BadHello> {};

TEST_P(BadHandshake, SendsNoAction) {
  const BadHello c = GetParam();
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  ASSERT_TRUE(client.side.post(Message{"first", {}}, &replies));
  ASSERT_TRUE(peer.acceptWith(c.hello));
  std::string received;
  ASSERT_TRUE(peer.closedByClient(&received));
  EXPECT_EQ(received.find("first"), std::string::npos);
  // The connection's end is written before it is closed, the action's after.
  EXPECT_THAT(debug.text(), HasSubstr(c.said));
  EXPECT_TRUE(debugSays(debug, "The action \"first\" is not sent"));

  ASSERT_TRUE(takeAction(peer, client, replies, "next"));
  peer.send(HandPeer::reply(":next"));
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_EQ(replies.names(), std::vector<std::string>{":next"});
}

std::string ready(const std::string &socketType) {
  std::string body = std::string("\x05READY\x0bSocket-Type\x00\x00\x00", 21);
  body += static_cast<char>(socketType.size());
  return zmtpFrame(body + socketType, kCommand);
}

INSTANTIATE_TEST_SUITE_P(
    ActionClient, BadHandshake,
    ::testing::Values(BadHello{"NotZmtp", "HTTP/1.1 200 OK\r\n\r\n", "does not speak ZMTP"},
                      BadHello{"Zmtp2", zmtpGreeting(2) + ready("REP"), "older than 3"},
                      BadHello{"PlainMechanism", zmtpGreeting(3, "PLAIN") + ready("REP"), "other than NULL"},
                      BadHello{"ReadyOfAPublisher", zmtpGreeting() + ready("PUB"), "does not answer requests"},
                      BadHello{"ReadyWithoutSocketType", zmtpGreeting() + zmtpFrame("\x05READY", kCommand),
                               "does not answer requests"},
                      BadHello{"ErrorInsteadOfReady",
                               zmtpGreeting() + zmtpFrame("\x05"
                                                          "ERROR\x03"
                                                          "bad",
                                                          kCommand),
                               "is not READY"},
                      BadHello{"DataBeforeReady", zmtpGreeting() + zmtpFrame("", kMore), "before its handshake"}),
    [](const ::testing::TestParamInfo<BadHello> &info) { return std::string(info.param.name); });

// The peer's PING between two actions is answered with a PONG that carries its context back,
// and the conversation goes on over the same connection (a ZMTP 3.0 peer, as HandPeer greets).
TEST(ActionClient, AnswersAPingWithItsContext) {
  HandPeer peer;
  Replies replies;
  Client client(peer.endpoint());
  ASSERT_TRUE(takeAction(peer, client, replies, "first"));
  peer.send(HandPeer::reply(":first") + zmtpFrame(std::string("\x04PING\x00\x0a", 7) + "context-12", kCommand));
  std::string frame;
  bool command = false;
  ASSERT_TRUE(peer.readFrame(frame, command));
  EXPECT_TRUE(command);
  EXPECT_EQ(frame, "\x04PONGcontext-12");
  ASSERT_TRUE(replies.waitFor(1));
  ASSERT_TRUE(client.side.post(Message{"second", {}}, &replies));
  ASSERT_EQ(peer.readAction(), "second");
  peer.send(HandPeer::reply(":second"));
  ASSERT_TRUE(replies.waitFor(2));
  EXPECT_EQ(replies.names(), (std::vector<std::string>{":first", ":second"}));
  EXPECT_EQ(peer.connections(), 1);
}

// A peer that never reads: an action too large for the connection's buffers is given up after
// the reply's time, the thread is free, and the next action goes over a new connection.
TEST(ActionClient, APeerThatNeverReadsHoldsTheClientNoLongerThanTheReplyTime) {
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  client.side.setLimits(KeloCef::ActionLimits()); // the product's own reply time
  ASSERT_TRUE(client.side.post(Message{"big", {std::string(size_t(24) << 20, 'x')}}, &replies));
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(debugSays(debug, "The action \"big\" is not sent: the interface application at " + peer.endpoint() +
                                   " takes nothing"));
  ASSERT_TRUE(takeAction(peer, client, replies, "next"));
  peer.send(HandPeer::reply(":next"));
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_EQ(replies.names(), std::vector<std::string>{":next"});
}

// A ZeroMQ reply socket, as the interface application's is, that keeps a heartbeat with a short
// time-out: its PINGs are answered, so it keeps the one connection for longer than the
// time-out, and answers every action.
TEST(ActionClient, SpeaksWithAZeroMqReplySocketThatKeepsAHeartbeat) {
  zmq::context_t context(1);
  zmq::socket_t rep(context, zmq::socket_type::rep);
  const int heartbeatTimeoutMs = 500;
  rep.set(zmq::sockopt::heartbeat_ivl, 50);
  rep.set(zmq::sockopt::heartbeat_timeout, heartbeatTimeoutMs);
  rep.set(zmq::sockopt::linger, 0);
  rep.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::milliseconds(kWait).count()));
  ASSERT_EQ(zmq_socket_monitor(rep.handle(), "inproc://action-client-rep", ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED),
            0);
  zmq::socket_t events(context, zmq::socket_type::pair);
  events.connect("inproc://action-client-rep");
  rep.bind("tcp://127.0.0.1:*");
  const std::string endpoint = rep.get(zmq::sockopt::last_endpoint);
  std::thread server([&rep] {
    for (int i = 0; i < 2; ++i) {
      std::string text;
      try {
        if (!KeloCef::receiveWholeMessage(rep, true, text)) return;
      } catch (const zmq::error_t &) {
        return;
      }
      KeloCef::sendMessage(rep, Message{":" + KeloCef::readMessage(text).name, {}});
    }
  });
  int accepted = 0, disconnected = 0;
  const auto takeEvents = [&](std::chrono::milliseconds wait) {
    zmq::pollitem_t item{events.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, wait) == 0) return;
    zmq::message_t event, address;
    if (!events.recv(event) || !events.recv(address)) return;
    uint16_t kind;
    std::memcpy(&kind, event.data(), sizeof kind);
    if (kind == ZMQ_EVENT_ACCEPTED) ++accepted;
    if (kind == ZMQ_EVENT_DISCONNECTED) ++disconnected;
  };
  Replies replies;
  {
    Client client(endpoint);
    ASSERT_TRUE(client.side.post(Message{"first", {}}, &replies));
    ASSERT_TRUE(replies.waitFor(1));
    // Three heartbeat time-outs without an action: only the heartbeat goes either way.
    const auto quietUntil = Clock::now() + 3 * std::chrono::milliseconds(heartbeatTimeoutMs);
    while (Clock::now() < quietUntil)
      takeEvents(std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now()) +
                 std::chrono::milliseconds(1));
    ASSERT_TRUE(client.side.post(Message{"second", {}}, &replies));
    ASSERT_TRUE(replies.waitFor(2));
  }
  server.join();
  EXPECT_EQ(replies.names(), (std::vector<std::string>{":first", ":second"}));
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(disconnected, 0);
  zmq_socket_monitor(rep.handle(), nullptr, 0);
}

// The endpoints the client takes: a name or an address of the loopback. One it cannot use gets
// a line on the debug output and the action is not sent; a new endpoint takes the next actions,
// and the old connection goes.
TEST(ActionClient, TakesTheEndpointsItCanUse) {
  HandPeer peer, other;
  DebugCapture debug;
  Replies replies;
  Client client("tcp://localhost:" + std::to_string(peer.port()));
  ASSERT_TRUE(takeAction(peer, client, replies, "named"));
  peer.send(HandPeer::reply(":named"));
  ASSERT_TRUE(replies.waitFor(1));

  client.side.connectTo(other.endpoint());
  ASSERT_TRUE(client.side.post(Message{"moved", {}}, &replies));
  ASSERT_TRUE(other.accept());
  ASSERT_EQ(other.readAction(), "moved");
  other.send(HandPeer::reply(":moved"));
  ASSERT_TRUE(replies.waitFor(2));
  EXPECT_TRUE(peer.closedByClient());

  for (const std::string &bad :
       std::vector<std::string>{"ipc:///nowhere", "tcp://127.0.0.1", "tcp://127.0.0.1:0", "tcp://127.0.0.1:65536",
                                "tcp://127.0.0.1:port", "tcp://[::1:" + std::to_string(peer.port()), "tcp://:1"}) {
    client.side.connectTo(bad);
    ASSERT_TRUE(client.side.post(Message{bad, {}}, &replies));
    ASSERT_TRUE(debugSays(debug, "The action \"" + bad + "\" is not sent")) << debug.text();
    EXPECT_THAT(debug.text(), HasSubstr("No connection to the interface application at " + bad + ": "));
  }
  client.side.connectTo("tcp://[::ffff:127.0.0.1]:" + std::to_string(other.port()));
  ASSERT_TRUE(client.side.post(Message{"mapped", {}}, &replies));
  ASSERT_TRUE(other.accept());
  ASSERT_EQ(other.readAction(), "mapped");
  other.send(HandPeer::reply(":mapped"));
  ASSERT_TRUE(replies.waitFor(3));
  EXPECT_EQ(replies.names(), (std::vector<std::string>{":named", ":moved", ":mapped"}));
}

} // namespace

namespace {

// Waits until the condition holds; false when it does not within the tests' wait.
template <class Condition> bool becomes(Condition condition) {
  const auto deadline = Clock::now() + kWait;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the step of looking again
  }
  return true;
}

// The attack: a peer that reads nothing answers every action at once, before it could have
// read it whole. A reply socket answers only a request it has read, so such an answer ends the
// connection; were it taken, each next action would go behind the ones the peer never read,
// and the host would hold them all (160 of 1 MiB: 168 MiB).
TEST(ActionClient, AnAnswerBeforeTheActionWasSentWholeEndsItsConnection) {
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  const std::string payload(size_t(1) << 20, 'x');
  size_t answered = 0;
  bool dropped = false;
  // The first action is read, so that the answers come after the handshake; none after it is.
  ASSERT_TRUE(takeAction(peer, client, replies, "a0"));
  for (int i = 0; i < 160 && !dropped; ++i) {
    if (i > 0) ASSERT_TRUE(client.side.post(Message{"a" + std::to_string(i), {payload}}, &replies));
    // Taken from the queue: the client awaits its answer (it reads only between its passes).
    ASSERT_TRUE(becomes([&] { return client.side.queuedCount() == 0; }));
    peer.send(HandPeer::reply(":a" + std::to_string(i)));
    ASSERT_TRUE(becomes([&] {
      dropped = debug.text().find("is dropped before it answered") != std::string::npos;
      return dropped || replies.names().size() == answered + 1;
    })) << "action "
        << i;
    if (!dropped) ++answered;
  }
  // Only the actions that the connection's buffers took whole are answered (the host's own
  // memory is not measured: a sanitizer keeps what was freed for a while).
  EXPECT_TRUE(dropped) << answered << " actions answered unread";
  EXPECT_THAT(debug.text(), HasSubstr("before it had taken all of it; the action is given up"));

  peer.hangUp(true);
  ASSERT_TRUE(takeAction(peer, client, replies, "next"));
  peer.send(HandPeer::reply(":next"));
  ASSERT_TRUE(replies.waitFor(answered + 1));
  EXPECT_EQ(replies.names().back(), ":next");
}

} // namespace

namespace {

// A far end that accepts and never greets, and the interface application reports anew: the
// handshake with the old endpoint is given up at once (the reply's time here is longer than the
// test waits), and the next action goes to the new one.
TEST(ActionClient, ANewEndpointEndsAHandshakeThatTheOldOneNeverDoes) {
  HandPeer silent, peer;
  DebugCapture debug;
  Replies replies;
  Client client(silent.endpoint());
  KeloCef::ActionLimits limits;
  limits.replyTimeout = 4 * kWait;
  client.side.setLimits(limits);
  ASSERT_TRUE(client.side.post(Message{"first", {}}, &replies));
  ASSERT_TRUE(silent.acceptWith(""));
  client.side.connectTo(peer.endpoint());
  ASSERT_TRUE(takeAction(peer, client, replies, "moved"));
  peer.send(HandPeer::reply(":moved"));
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_EQ(replies.names(), std::vector<std::string>{":moved"});
  EXPECT_TRUE(silent.closedByClient());
  // (Still in the connection's making, or in its handshake.)
  EXPECT_THAT(debug.text(), HasSubstr("another endpoint was named meanwhile"));
  EXPECT_THAT(debug.text(), HasSubstr("The action \"first\" is not sent"));
}

} // namespace

namespace {

size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A thousand connections, each ending at another stage (after the answer with a hang-up or a
// reset, in a bad greeting, before the answer): each goes with its descriptor, and every action
// answered is handed on once.
TEST(ActionClient, ConnectionsEndingAtEachStageLeaveNoDescriptorBehind) {
  Conversation talk;
  auto &[peer, debug, replies, client] = talk;
  KeloCef::ActionLimits limits;
  limits.replyTimeout = kWait;
  client.side.setLimits(limits);
  const size_t before = openDescriptors();
  size_t answered = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "a" + std::to_string(i);
    ASSERT_TRUE(client.side.post(Message{name, {std::string(1000, 'x')}}, &replies));
    if (i % 4 == 2) {
      ASSERT_TRUE(peer.acceptWith(zmtpGreeting(2))) << name << "\n" << debug.text();
      ASSERT_TRUE(peer.closedByClient());
      ASSERT_TRUE(debugSays(debug, "The action \"" + name + "\" is not sent"));
      continue;
    }
    ASSERT_TRUE(peer.accept()) << name << "\n" << debug.text();
    ASSERT_EQ(peer.readAction(), name);
    if (i % 4 == 3) {
      peer.send(HandPeer::reply(":" + name).substr(0, 5));
      peer.hangUp(i % 8 == 3);
      ASSERT_TRUE(debugSays(debug, "answered \"" + name + "\""));
      continue;
    }
    peer.send(HandPeer::reply(":" + name));
    ASSERT_TRUE(replies.waitFor(++answered));
    peer.hangUp(i % 4 == 1);
    // The next action goes over a new connection once the client has seen this one end (an
    // action sent before that goes over the old one and is given up: nothing tells the client
    // in time that the far end is gone).
    ASSERT_TRUE(becomes([&] { return openDescriptors() <= before; })) << name;
  }
  peer.hangUp(false);
  ASSERT_TRUE(becomes([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
  EXPECT_EQ(replies.names().size(), answered);
}

// Each handler's replies.
class OwnReplies : public KeloCef::ResponseHandler {
public:
  void handleResponse(Message &reply) override {
    std::lock_guard<std::mutex> guard(lock);
    got.push_back(reply.name);
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> guard(lock);
    return got;
  }

private:
  std::mutex lock;
  std::vector<std::string> got;
};

// The interface application reports another endpoint at each point of a conversation: before
// the answer is sent, with half of it read, after it. No action gets another's reply or two,
// and the old connection goes each time.
TEST(ActionClient, AnEndpointMovedAtEachStepHandsNoReplyToAnotherAction) {
  HandPeer a, b;
  HandPeer *peers[2] = {&a, &b};
  int at = 0;
  Client client(a.endpoint());
  std::vector<std::unique_ptr<OwnReplies>> handlers;
  for (int i = 0; i < 300; ++i) {
    handlers.push_back(std::make_unique<OwnReplies>());
    OwnReplies &handler = *handlers.back();
    const std::string name = "m" + std::to_string(i);
    ASSERT_TRUE(client.side.post(Message{name, {}}, &handler));
    HandPeer &peer = *peers[at];
    ASSERT_TRUE(peer.accept()) << name;
    ASSERT_EQ(peer.readAction(), name);
    const std::string reply = HandPeer::reply(":" + name);
    at = 1 - at;
    if (i % 3 == 0) {
      client.side.connectTo(peers[at]->endpoint());
      peer.send(reply);
    } else if (i % 3 == 1) {
      peer.send(reply.substr(0, reply.size() / 2));
      client.side.connectTo(peers[at]->endpoint());
      peer.send(reply.substr(reply.size() / 2));
    } else {
      peer.send(reply);
      ASSERT_TRUE(becomes([&] { return !handler.names().empty(); }));
      client.side.connectTo(peers[at]->endpoint());
    }
    ASSERT_TRUE(peer.closedByClient()) << name;
  }
  for (size_t i = 0; i < handlers.size(); ++i) {
    const std::vector<std::string> got = handlers[i]->names();
    ASSERT_LE(got.size(), 1u) << i;
    if (i % 3 == 2) EXPECT_EQ(got, std::vector<std::string>{":m" + std::to_string(i)});
    if (!got.empty()) EXPECT_EQ(got[0], ":m" + std::to_string(i));
  }
}

// An action whose reply is still awaited when another endpoint is named is given up, and the
// debug output says so, as for every other action given up.
TEST(ActionClient, AnActionGivenUpForANewEndpointIsNamedOnTheDebugOutput) {
  HandPeer old, moved;
  DebugCapture debug;
  Replies replies;
  Client client(old.endpoint());
  ASSERT_TRUE(client.side.post(Message{"awaited", {}}, &replies));
  ASSERT_TRUE(old.accept());
  ASSERT_EQ(old.readAction(), "awaited");
  client.side.connectTo(moved.endpoint());
  ASSERT_TRUE(old.closedByClient());
  EXPECT_TRUE(debugSays(debug, "The action \"awaited\" awaited from the interface application at " + old.endpoint() +
                                   " is given up: another endpoint was named"))
      << debug.text();
  ASSERT_TRUE(client.side.post(Message{"next", {}}, &replies));
  ASSERT_TRUE(moved.accept());
  ASSERT_EQ(moved.readAction(), "next");
  moved.send(HandPeer::reply(":next"));
  ASSERT_TRUE(replies.waitFor(1));
  EXPECT_EQ(replies.names(), std::vector<std::string>{":next"});
}

} // namespace

namespace {

using testing::Not;

// A stop while the connection is still being made (a listener whose backlog is full) or while
// its far end has not greeted: the line says the client stopped, not that the far end let the
// reply's time (longer than the test waits) go by.
TEST(ActionClient, AStopDuringTheConnectionsMakingSaysSo) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  // Connections nobody accepts fill the backlog: the client's connect stays in progress.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr *>(&address), sizeof address);
  }
  HandPeer silent;
  KeloCef::ActionLimits limits;
  limits.replyTimeout = 4 * kWait;
  for (const bool greeted : {false, true}) {
    DebugCapture debug;
    Replies replies;
    KeloCef::ClientSide client(greeted ? silent.endpoint()
                                       : "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    client.setLimits(limits);
    client.startThread();
    ASSERT_TRUE(client.post(Message{"x", {}}, &replies));
    if (greeted) ASSERT_TRUE(silent.acceptWith(""));
    // Posted and taken by the thread: it is in the connection's making.
    ASSERT_TRUE(becomes([&] { return client.queuedCount() == 0; }));
    ASSERT_TRUE(client.stopThread(kWait));
    EXPECT_THAT(debug.text(), HasSubstr("the client is stopping")) << debug.text();
    EXPECT_THAT(debug.text(), Not(HasSubstr("in time"))) << debug.text();
    EXPECT_THAT(debug.text(), Not(HasSubstr("within"))) << debug.text();
  }
  for (int f : fillers) close(f);
  close(listener);
}

} // namespace
