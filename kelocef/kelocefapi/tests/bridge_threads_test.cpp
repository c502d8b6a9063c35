// The reply server, the action client and a host thread together, in one process:
// requests and registrations, raising and posting all at once; the one action client
// that every report of the interface application reuses; its bounded queue against an
// interface application that stops answering; and the end of the process while the
// interface application still talks (run under ThreadSanitizer by make test-tsan).

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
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
  EXPECT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":error"); // no scene yet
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

TEST_F(BridgeThreads, AThrowingRequestIsAnsweredAndTheServerGoesOn) {
  Peer peer;
  KeloCef::registerEventHandler(
      "boom", [](const std::vector<std::string> &, bool) { throw std::runtime_error("boom went the handler"); });
  const Message reply = peer.request(Message{"boom", {}});
  EXPECT_EQ(reply.name, ":error");
  EXPECT_EQ(reply.args, std::vector<std::string>{"boom went the handler"});
  EXPECT_EQ(peer.request(Message{"getSceneId", {}}).args, std::vector<std::string>{""});
  // A request split inside its name over two parts is one request.
  std::atomic<int> views{0};
  KeloCef::registerEventHandler("getNames", [&](const std::vector<std::string> &, bool) { ++views; });
  EXPECT_EQ(peer.request(std::vector<std::string>{"{\"msgName\":\"get", "Names\",\"msgArgs\":[]}"}).name, ":resp");
  EXPECT_EQ(views.load(), 1);
}

TEST_F(BridgeThreads, ShutdownOKToAnyActionConfirms) {
  Peer peer;
  peer.request(Message{"kelocefLaunched", {peer.actionPort}});
  KeloCef::postBridgeAction(Message{"windowHide", {"w"}});
  EXPECT_EQ(peer.serveAction("shutdownOK").name, "windowHide");
  for (int i = 0; i < 500 && !KeloCef::bridgeState().shutdownConfirmed.load(); ++i)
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
