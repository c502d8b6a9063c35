// The reply server, the action client and a host thread together, in one process:
// requests and registrations, raising and posting all at once; the one action client
// that every report of the interface application reuses; its bounded queue against an
// interface application that stops answering; and the end of the process while the
// interface application still talks (run under ThreadSanitizer by make test-tsan).

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/reply_server.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/interface_peer.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using KeloCef::Message;

using Peer = kelocef_test::InterfacePeer;
using Clock = std::chrono::steady_clock;

// The entries of a folder of /proc/self: the process's threads ("task") or descriptors
// ("fd").
size_t entriesOf(const char *folder) {
  DIR *dir = opendir((std::string("/proc/self/") + folder).c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// The port of a socket bound to "tcp://127.0.0.1:*".
std::string boundPort(zmq::socket_t &socket) {
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  return endpoint.substr(endpoint.rfind(':') + 1);
}

class BridgeThreads : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(KeloCef::startReplyServer()); }
};

TEST_F(BridgeThreads, RequestsActionsAndEventsAtOnce) {
  Peer peer;
  // Carried out without a scene too, and answered as such.
  EXPECT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":resp");
  ASSERT_TRUE(KeloCef::bridgeState().launched.load());

  std::atomic<int> seen{0};
  KeloCef::registerEventHandler("probe", [&](const std::vector<std::string> &, bool) { ++seen; });
  // The host's thread registers and posts while the poll thread raises.
  std::thread host([&] {
    for (int i = 0; i < 100; ++i) {
      KeloCef::registerEventHandler("other" + std::to_string(i % 5), [](const std::vector<std::string> &, bool) {});
      KeloCef::postBridgeAction(Message{"windowShow", {std::to_string(i)}});
    }
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(peer.request(Message{"probe", {std::to_string(i)}}).name, ":resp");
  host.join();
  EXPECT_EQ(seen.load(), 20);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(peer.serveAction().args, std::vector<std::string>{std::to_string(i)});
}

// Whatever a handler throws (an exception, an int, out of memory) is answered ":error" with
// its reason; the handlers after it still get the event, and the server answers the next.
TEST_F(BridgeThreads, AThrowingRequestIsAnsweredAndTheServerGoesOn) {
  Peer peer;
  kelocef_test::DebugCapture debug;
  std::atomic<int> after{0};
  KeloCef::registerEventHandler(
      "boom", [](const std::vector<std::string> &, bool) { throw std::runtime_error("boom went the handler"); });
  KeloCef::registerEventHandler("boomInt", [](const std::vector<std::string> &, bool) { throw 42; });
  KeloCef::registerEventHandler("boomMemory", [](const std::vector<std::string> &, bool) { throw std::bad_alloc(); });
  for (const char *name : {"boom", "boomInt", "boomMemory"})
    KeloCef::registerEventHandler(name, [&](const std::vector<std::string> &, bool) { ++after; });
  const struct {
    const char *name, *reason;
  } cases[] = {{"boom", "boom went the handler"}, {"boomInt", "an unknown error"}, {"boomMemory", "out of memory"}};
  for (const auto &c : cases) {
    const Message reply = peer.request(Message{c.name, {}});
    EXPECT_EQ(reply.name, ":error") << c.name;
    EXPECT_EQ(reply.args, std::vector<std::string>{std::string("The request \"") + c.name + "\" failed: " + c.reason});
    EXPECT_EQ(peer.request(Message{"getSceneId", {}}).args, std::vector<std::string>{""});
  }
  EXPECT_EQ(after.load(), 3);
  EXPECT_THAT(debug.text(), testing::HasSubstr("failed: an unknown error"));
  // A request of two parts is refused by the relay with the reason: none of it is read.
  std::atomic<int> views{0};
  KeloCef::registerEventHandler("getNames", [&](const std::vector<std::string> &, bool) { ++views; });
  const Message split = peer.request(std::vector<std::string>{"{\"msgName\":\"get", "Names\",\"msgArgs\":[]}"});
  EXPECT_EQ(split.name, ":error");
  EXPECT_THAT(split.args, testing::ElementsAre(testing::HasSubstr("a request of more than one part")));
  EXPECT_EQ(views.load(), 0);
}

// A request that is no bridge message is answered ":error" with the reason, and nothing
// else happens: no handler hears of it, no scene is made.
TEST_F(BridgeThreads, MalformedRequestsAreAnsweredWithTheReason) {
  Peer peer;
  std::atomic<int> heard{0};
  KeloCef::registerEventHandler("newScene", [&](const std::vector<std::string> &, bool) { ++heard; });
  KeloCef::registerEventHandler("", [&](const std::vector<std::string> &, bool) { ++heard; });
  const std::string deep =
      std::string(R"({"msgName":"newScene","msgArgs":[)") + std::string(100, '[') + std::string(100, ']') + "]}";
  const struct {
    std::string text;
    const char *reason;
  } cases[] = {
      {"", "the request is empty"},
      {std::string("\x00\xff\x10"
                   "binary",
                   9),
       "is not a JSON text: byte 0"},
      {"hello", "is not a JSON text: byte 0"},
      {R"({"msgName":"newScene","msgArgs":["s)", "cut short"},
      {R"(["newScene",["s"]])", "a JSON array, not an object"},
      {R"("newScene")", "not a JSON object"},
      {R"({"msgName":"newScene"})", "no \"msgArgs\" member"},
      {R"({"msgArgs":["s"]})", "no \"msgName\" member"},
      {R"({"msgName":"newScene","msgArgs":["s"]} x)", "text follows"},
      {R"({"msgName":"newScene","msgArgs":[1e999]})", "beyond the range of a double"},
      {deep, "deeper than 100 levels"},
  };
  for (const auto &c : cases) {
    const Message reply = peer.request(std::vector<std::string>{c.text});
    EXPECT_EQ(reply.name, ":error") << c.text;
    EXPECT_THAT(reply.args, testing::ElementsAre(testing::HasSubstr(c.reason))) << c.text;
  }
  EXPECT_EQ(heard.load(), 0);
  EXPECT_EQ(peer.request(Message{"getSceneId", {}}).args, std::vector<std::string>{""});
  // The same nesting one level less is a message.
  const std::string fits =
      std::string(R"({"msgName":"nested","msgArgs":[)") + std::string(98, '[') + std::string(98, ']') + "]}";
  EXPECT_EQ(peer.request(std::vector<std::string>{fits}).name, ":resp");
  // A window handle is sixteen hexadecimal digits.
  for (const char *bad : {"1", "01000000000000000", "0x00000000000001", "zz00000000000000", ""})
    EXPECT_EQ(peer.request(Message{"parentBrowserWindow", {bad}}).name, ":error") << bad;
  EXPECT_EQ(peer.request(Message{"parentBrowserWindow", {"0100000000000000"}}).name, ":resp");
}

// A request whose parsed form would cost far more than its bytes (many tiny arguments) is
// refused before it is made.
TEST_F(BridgeThreads, ACostlyRequestIsRefusedBeforeItIsMade) {
  // Its reading takes a while on a slow or loaded machine: the reply is awaited for as long
  // as it takes.
  Peer peer(-1);
  std::atomic<int> heard{0};
  KeloCef::registerEventHandler("costly", [&](const std::vector<std::string> &, bool) { ++heard; });
  std::string text = R"({"msgName":"costly","msgArgs":[0)";
  text.reserve(12u << 20);
  while (text.size() < (11u << 20)) text += ",0";
  text += "]}";
  const Message reply = peer.request(std::vector<std::string>{text});
  EXPECT_EQ(reply.name, ":error");
  EXPECT_THAT(reply.args, testing::ElementsAre(testing::HasSubstr("more than the 128 MiB a request may take")));
  EXPECT_EQ(heard.load(), 0);
  EXPECT_EQ(peer.request(Message{"costly", {"1"}}).name, ":resp");
  EXPECT_EQ(heard.load(), 1);
}

// Whether the bridge closes a connection of a request socket that sends one request, before
// any reply comes.
bool closedBeforeAReply(zmq::context_t &context, const char *name) {
  zmq::socket_t other(context, zmq::socket_type::req);
  other.set(zmq::sockopt::linger, 0);
  const std::string events = std::string("inproc://closed-") + name;
  zmq_socket_monitor(other.handle(), events.c_str(), ZMQ_EVENT_DISCONNECTED);
  zmq::socket_t monitor(context, zmq::socket_type::pair);
  monitor.connect(events);
  other.connect("tcp://127.0.0.1:" + std::to_string(KeloCef::bridgeState().scenePort));
  other.send(zmq::buffer(KeloCef::writeMessage(Message{name, {}})));
  zmq::pollitem_t items[] = {{monitor.handle(), 0, ZMQ_POLLIN, 0}, {other.handle(), 0, ZMQ_POLLIN, 0}};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (items[0].revents == 0 && items[1].revents == 0 && Clock::now() < deadline)
    zmq::poll(items, 2, std::chrono::milliseconds(100));
  zmq_socket_monitor(other.handle(), nullptr, 0);
  return items[0].revents != 0 && items[1].revents == 0;
}

// The reply server serves only processes of its own user: a connection of another user is
// closed as it comes, with the reason on the debugger output, and its request reaches no
// handler. Here the server expects another user; the process test has a real one connect.
TEST_F(BridgeThreads, AConnectionOfAnotherUserIsRefused) {
  Peer peer;
  std::atomic<int> heard{0};
  KeloCef::registerEventHandler("intruder", [&](const std::vector<std::string> &, bool) { ++heard; });
  EXPECT_EQ(peer.request(Message{"intruder", {}}).name, ":resp");
  kelocef_test::DebugCapture debug;
  KeloCef::PeerRelay &relay = KeloCef::bridgeState().peerRelay;
  const uid_t own = relay.user();
  relay.setUser(own + 1);
  const bool closed = closedBeforeAReply(peer.context, "intruder");
  relay.setUser(own);
  EXPECT_TRUE(closed) << "the connection of another user was served";
  EXPECT_THAT(debug.text(),
              testing::HasSubstr("A connection to the reply socket is refused: the peer is a process of user " +
                                 std::to_string(own) + ", and the bridge serves only processes of its own user"));
  EXPECT_EQ(heard.load(), 1);
  EXPECT_EQ(peer.request(Message{"intruder", {}}).name, ":resp");
  EXPECT_EQ(heard.load(), 2);
}

// A connection of another user is closed as it is made also while a host's handler holds
// the request thread: the refusal does not wait for the request to end.
TEST_F(BridgeThreads, AConnectionOfAnotherUserIsClosedWhileARequestIsBusy) {
  Peer peer(-1);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  KeloCef::registerEventHandler("holdThread", [&](const std::vector<std::string> &, bool) {
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::thread asking([&] { EXPECT_EQ(peer.request(Message{"holdThread", {}}).name, ":resp"); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  KeloCef::PeerRelay &relay = KeloCef::bridgeState().peerRelay;
  const uid_t own = relay.user();
  relay.setUser(own + 1);
  zmq::context_t context(1);
  zmq::socket_t other(context, zmq::socket_type::req);
  other.set(zmq::sockopt::linger, 0);
  zmq_socket_monitor(other.handle(), "inproc://busy-other", ZMQ_EVENT_DISCONNECTED);
  zmq::socket_t monitor(context, zmq::socket_type::pair);
  monitor.connect("inproc://busy-other");
  other.connect("tcp://127.0.0.1:" + std::to_string(KeloCef::bridgeState().scenePort));
  zmq::pollitem_t item{monitor.handle(), 0, ZMQ_POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (item.revents == 0 && Clock::now() < deadline) zmq::poll(&item, 1, std::chrono::milliseconds(100));
  EXPECT_NE(item.revents, 0) << "the connection of another user stayed";
  relay.setUser(own);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  asking.join();
  zmq_socket_monitor(other.handle(), nullptr, 0);
}

// The action client places the far end of its connection before it sends anything: an
// interface application of another user gets no action (the reason goes to the debugger
// output), and one of the library's user gets the next.
TEST_F(BridgeThreads, AnInterfaceOfAnotherUserGetsNoAction) {
  Peer peer;
  kelocef_test::DebugCapture debug;
  KeloCef::ActionsClient *client = nullptr;
  {
    ASSERT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":resp");
    client = KeloCef::bridgeState().actionsClient.load();
    ASSERT_NE(client, nullptr);
  }
  client->setPeerUser(geteuid() + 1);
  KeloCef::postBridgeAction(Message{"windowShow", {"never"}});
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (debug.text().find("is refused: the peer is a process of user") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(debug.text(), testing::HasSubstr("is refused: the peer is a process of user"));
  client->setPeerUser(geteuid());
  KeloCef::postBridgeAction(Message{"windowShow", {"now"}});
  for (;;) {
    const Message action = peer.serveAction();
    ASSERT_NE(action.args, std::vector<std::string>{"never"});
    if (action.args == std::vector<std::string>{"now"} || action.name.empty()) break;
  }
}

// At most kMaxPeers connections are served at once: one more is closed as soon as it is
// made (its requests never reach the server), and once the others go a new one is served.
TEST_F(BridgeThreads, ConnectionsBeyondTheLimitAreClosed) {
  using Limits = KeloCef::ReplySocketLimits;
  KeloCef::PeerRelay &server = KeloCef::bridgeState().peerRelay;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Connections of the tests before are gone first.
  while (server.connectionCount() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.connectionCount(), 0);
  zmq::context_t context(1);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(KeloCef::bridgeState().scenePort);
  std::vector<std::unique_ptr<zmq::socket_t>> served;
  auto connect = [&](zmq::socket_t &monitor) {
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::req);
    socket->set(zmq::sockopt::linger, 0);
    static int serial = 0;
    const std::string events = "inproc://limit-" + std::to_string(++serial);
    zmq_socket_monitor(socket->handle(), events.c_str(), ZMQ_EVENT_DISCONNECTED);
    monitor = zmq::socket_t(context, zmq::socket_type::pair);
    monitor.connect(events);
    socket->connect(endpoint);
    return socket;
  };
  for (int i = 0; i < Limits::kMaxPeers; ++i) {
    zmq::socket_t monitor;
    auto socket = connect(monitor);
    socket->send(zmq::str_buffer(R"({"msgName":"getSceneId","msgArgs":[]})"));
    zmq::message_t reply;
    ASSERT_TRUE(socket->recv(reply)) << i;
    zmq_socket_monitor(socket->handle(), nullptr, 0);
    served.push_back(std::move(socket));
  }
  zmq::socket_t monitor;
  auto extra = connect(monitor);
  extra->send(zmq::str_buffer(R"({"msgName":"getSceneId","msgArgs":[]})"));
  zmq::pollitem_t items[] = {{monitor.handle(), 0, ZMQ_POLLIN, 0}, {extra->handle(), 0, ZMQ_POLLIN, 0}};
  while (items[0].revents == 0 && items[1].revents == 0 && Clock::now() < deadline)
    zmq::poll(items, 2, std::chrono::milliseconds(100));
  // Closed as it came, or (had its request come first) answered with the refusal.
  if (items[1].revents != 0) {
    zmq::message_t reply;
    ASSERT_TRUE(extra->recv(reply));
    EXPECT_THAT(reply.to_string(), testing::HasSubstr("connections already")) << "served beyond the limit";
  } else {
    EXPECT_NE(items[0].revents, 0) << "the connection beyond the limit stayed";
  }
  zmq_socket_monitor(extra->handle(), nullptr, 0);
  extra.reset();
  served.clear();
  while (server.connectionCount() > 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Peer peer;
  EXPECT_EQ(peer.request(Message{"getSceneId", {}}).name, ":resp");
}

// A request longer than the bridge takes: one part that long is answered ":error" by the
// relay, which does not pass it on, and costs its sender the connection; so is a request of
// several parts; no handler sees either, and the server goes on.
TEST_F(BridgeThreads, ARequestTooLongIsNotRead) {
  Peer peer;
  std::atomic<int> seen{0};
  KeloCef::registerEventHandler("longProbe", [&](const std::vector<std::string> &, bool) { ++seen; });
  const std::string head = R"({"msgName":"longProbe","msgArgs":[")";
  const std::string filler(KeloCef::kMaxMessageBytes, 'x');

  zmq::socket_t greedy(peer.context, zmq::socket_type::req);
  greedy.set(zmq::sockopt::linger, 0);
  greedy.set(zmq::sockopt::rcvtimeo, 60000);
  greedy.connect("tcp://127.0.0.1:" + std::to_string(KeloCef::bridgeState().scenePort));
  greedy.send(zmq::buffer(head + filler + "\"]}"));
  zmq::message_t answer;
  ASSERT_TRUE(greedy.recv(answer)) << "no answer to the part past the bound";
  const Message refused = KeloCef::readMessage(answer.to_string());
  EXPECT_EQ(refused.name, ":error");
  EXPECT_THAT(refused.args, testing::ElementsAre(testing::HasSubstr("more than the 67108864 a request may hold")));

  // Parts that would be that long together: a request of several parts, refused the same way.
  const Message reply = peer.request(std::vector<std::string>{head, filler, "\"]}"});
  EXPECT_EQ(reply.name, ":error");
  EXPECT_THAT(reply.args, testing::ElementsAre(testing::HasSubstr("a request of more than one part")));
  EXPECT_EQ(peer.request(Message{"longProbe", {"short"}}).name, ":resp");
  EXPECT_EQ(seen.load(), 1);
}

// What the poll thread watches beside the socket (the interface application's process, to
// collect it when it ends): handed over from another thread, served on the poll thread
// once ready and closed; one handed over in its place is closed unserved.
TEST_F(BridgeThreads, AWatchedDescriptorIsServedOnThePollThread) {
  int first[2], second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  std::atomic<int> served{0};
  std::atomic<bool> onPollThread{false};
  KeloCef::PollThread &poll = KeloCef::bridgeState().pollThread;
  poll.watch(first[0], [&] { served += 1; });
  poll.watch(second[0], [&] {
    onPollThread = pthread_self() == static_cast<pthread_t>(poll.threadId);
    served += 10;
  });
  ASSERT_EQ(write(second[1], "x", 1), 1);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (served.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(served.load(), 10);
  EXPECT_TRUE(onPollThread.load());
  // Both read ends were closed (the first once the second took its place): writes into the
  // pipes find no reader.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(first[1], "x", 1), -1);
  EXPECT_EQ(write(second[1], "x", 1), -1);
  close(first[1]);
  close(second[1]);
  // The server still serves.
  Peer peer;
  EXPECT_EQ(peer.request(Message{"getSceneId", {}}).name, ":resp");
}

TEST_F(BridgeThreads, ShutdownOKToAnyActionConfirms) {
  Peer peer;
  peer.request(Message{"kelocefLaunched", {peer.actionPort}});
  KeloCef::postBridgeAction(Message{"windowHide", {"w"}});
  EXPECT_EQ(peer.serveAction("shutdownOK").name, "windowHide");
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!KeloCef::bridgeState().shutdownConfirmed.load() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(KeloCef::bridgeState().shutdownConfirmed.load());
}

} // namespace

namespace {

TEST_F(BridgeThreads, EveryLaunchReusesTheOneActionClient) {
  Peer home;
  home.request(Message{"kelocefLaunched", {home.actionPort}});
  KeloCef::postBridgeAction(Message{"windowShow", {"home"}});
  ASSERT_EQ(home.serveAction().args, std::vector<std::string>{"home"});
  const size_t threads = entriesOf("task");
  const size_t descriptors = entriesOf("fd");

  // 300 interface applications report one after the other; each gets the next action.
  for (int i = 0; i < 300; ++i) {
    zmq::socket_t other(home.context, zmq::socket_type::rep);
    other.set(zmq::sockopt::linger, 0);
    other.set(zmq::sockopt::rcvtimeo, 10000);
    other.bind("tcp://127.0.0.1:*");
    home.request(Message{"kelocefLaunched", {boundPort(other)}});
    KeloCef::postBridgeAction(Message{"windowShow", {std::to_string(i)}});
    std::string text;
    ASSERT_TRUE(KeloCef::receiveWholeMessage(other, true, text)) << "launch " << i;
    EXPECT_EQ(KeloCef::readMessage(text).args, std::vector<std::string>{std::to_string(i)});
    KeloCef::sendMessage(other, Message{":resp", {}});
  }
  home.request(Message{"kelocefLaunched", {home.actionPort}});
  KeloCef::postBridgeAction(Message{"windowShow", {"home again"}});
  EXPECT_EQ(home.serveAction().args, std::vector<std::string>{"home again"});

  // The connections to the 300 closed peers go a moment after them.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (entriesOf("task") > threads || entriesOf("fd") > descriptors))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(entriesOf("task"), threads);
  EXPECT_LE(entriesOf("fd"), descriptors);
}

TEST_F(BridgeThreads, ASilentInterfaceMeetsABoundedQueueAndATimeOut) {
  KeloCef::KeloCef_getSceneManager().newScene("silent", true); // queries ask about the active scene
  Peer home;
  // Reads every action and answers none.
  zmq::socket_t silent(home.context, zmq::socket_type::router);
  silent.set(zmq::sockopt::linger, 0);
  silent.bind("tcp://127.0.0.1:*");
  home.request(Message{"kelocefLaunched", {boundPort(silent)}});
  KeloCef::ActionsClient *client = KeloCef::bridgeState().actionsClient.load();
  ASSERT_NE(client, nullptr);
  KeloCef::ActionLimits limits;
  limits.replyTimeout = std::chrono::milliseconds(300);
  client->setLimits(limits);

  // The host posts 2000 actions of 64 KiB while the interface asks 2000 queries that no
  // handler answers (each would queue an empty answer).
  const std::string payload(64 << 10, 'x');
  std::atomic<int> refusedPosts{0};
  std::string postReason;
  std::thread host([&] {
    for (int i = 0; i < 2000; ++i) {
      std::string reason;
      if (!KeloCef::postBridgeAction(Message{"windowSendMessage", {"w", "m", payload}}, &reason)) {
        if (refusedPosts++ == 0) postReason = reason;
      }
    }
  });
  int refusedQueries = 0;
  std::string queryReason;
  for (int i = 0; i < 2000; ++i) {
    const Message reply = home.request(Message{"query", {"nobodyAnswers", std::to_string(i)}});
    if (reply.name == ":error" && refusedQueries++ == 0) queryReason = reply.args.empty() ? "" : reply.args[0];
  }
  host.join();
  EXPECT_LE(client->queuedCount(), limits.maxActions);
  EXPECT_LE(client->queuedBytes(), limits.maxBytes);
  EXPECT_GT(refusedPosts.load(), 0);
  EXPECT_GT(refusedQueries, 0);
  EXPECT_THAT(postReason, testing::HasSubstr("\"windowSendMessage\" is not sent"));
  EXPECT_THAT(queryReason, testing::HasSubstr("\"queryRespond\" is not sent"));

  // An action that gets no answer is given up after its time, and the next one goes out
  // (over a new connection).
  int received = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (received < 3 && Clock::now() < deadline) {
    zmq::pollitem_t item{silent.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) == 0) continue;
    std::string parts;
    KeloCef::receiveWholeMessage(silent, true, parts);
    ++received;
  }
  EXPECT_EQ(received, 3);
  // The bridge's own last word still has a place.
  client->setLimits(KeloCef::ActionLimits());
}

// Sends requests of every kind that reaches the library's statics until 200 are
// answered, with an action left unanswered, then ends the process (exit, with the
// library's statics going) while its thread goes on sending.
[[noreturn]] void talkUntilTheProcessEnds(const std::string &material) {
  KeloCef::KeloCef_getSceneManager().newScene("exit", true);
  // Kept to the end: the process ends under the peer's thread.
  auto *peer = new Peer(5000);
  peer->request(Message{"kelocefLaunched", {peer->actionPort}}); // actions go unanswered
  KeloCef::postBridgeAction(Message{"windowShow", {"w"}});
  auto *answered = new std::atomic<int>(0);
  const std::vector<Message> requests = {
      {"createPlugin", {"MtlSingleBRDF", "/M"}},
      {"getPluginsJSON", {}},
      {"getPluginPrototype", {"TestTex"}},
      {"saveKLMat", {"/M", material}},
      {"loadKLMat", {material}},
      {"getPlugins", {}},
      {"getSceneId", {}},
      {"purgeUnused", {"/M"}},
  };
  std::thread([peer, answered, requests] {
    for (size_t i = 0;; ++i) {
      KeloCef::sendMessage(peer->requests, requests[i % requests.size()]);
      std::string text;
      if (!KeloCef::receiveWholeMessage(peer->requests, true, text)) return;
      ++*answered;
    }
  }).detach();
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (answered->load() < 200 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(answered->load() >= 200 ? 0 : 3);
}

// The serving threads are stopped before the library's statics go, so none of them reads
// a destroyed one (the sanitizers report that, and their report changes the exit status).
TEST_F(BridgeThreads, TheProcessEndsWhileTheInterfaceTalks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kelocef_test::TempDir folder;
  EXPECT_EXIT(talkUntilTheProcessEnds(folder / "exit.klmat"), testing::ExitedWithCode(0), "");
}

} // namespace
