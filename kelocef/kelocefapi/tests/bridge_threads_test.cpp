// The reply server, the action client and a host thread together, in one process:
// requests and registrations, raising and posting all at once (run under
// ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/tests/interface_peer.h"

namespace {

using KeloCef::Message;

using Peer = kelocef_test::InterfacePeer;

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
