// Previews on one thread while the host's thread reaches the renderer and renames, the
// renderers' threads post pictures through the action client's thread, and the host
// starts and stops the previews (run under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "sdk/kelo_renderer.h"
#include "sdk/tests/standin.h"

namespace {

TEST(PreviewThreads, PreviewsWhileTheHostRenamesAndStops) {
  sdktest::bindStandin();
  sdktest::hooks().KeloSDKTest_setRenderSimulation(1, 0);

  // The interface application's side: answers every action on a thread of its own.
  // The context stays: the client's socket in it lives until the program ends, and
  // ending the context would wait for that socket. It is held by a static, so it stays
  // reachable rather than lost.
  static zmq::context_t *const kept = new zmq::context_t(1);
  zmq::context_t &context = *kept;
  zmq::socket_t actions(context, zmq::socket_type::rep);
  actions.set(zmq::sockopt::linger, 0);
  actions.bind("tcp://127.0.0.1:*");
  const std::string endpoint = actions.get(zmq::sockopt::last_endpoint);
  std::atomic<bool> done{false};
  std::atomic<int> pictures{0};
  std::thread peer([&] {
    while (!done) {
      zmq::pollitem_t item{actions.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) continue;
      std::string text;
      KeloCef::receiveWholeMessage(actions, true, text);
      if (KeloCef::readMessage(text).name == "updatePreviewImage") ++pictures;
      KeloCef::sendMessage(actions, KeloCef::Message{":resp", {}});
    }
  });
  auto *client = new KeloCef::ActionsClient(context, endpoint);
  client->startThread();

  KeloCef::PreviewManager manager;
  manager.setActionsClient(client);
  manager.registerHandler("material", 0, 0, 0, 0, 0.0f, 0);
  manager.startup();
  KeloCef::Scene *scene = KeloCef::KeloCef_getSceneManager().newScene("preview threads", true);
  ASSERT_NE(scene, nullptr);
  std::string made;
  ASSERT_TRUE(scene->createPlugin("MtlSingleBRDF", "/Mat", made, false, false, false));

  std::thread poll([&] {
    manager.selectAsset("/Mat");
    for (int i = 0; i < 40; ++i) {
      manager.previewAsset("/Mat/KeloBRDF");
      if (i % 10 == 9) manager.cancel();
    }
  });
  std::thread host([&] {
    for (int i = 0; i < 200; ++i) {
      manager.getRenderer("material");
      manager.renameCurrentAsset("/Elsewhere", "/Other");
      if (i % 50 == 49) {
        manager.shutdown();
        manager.startup();
      }
    }
  });
  poll.join();
  host.join();
  manager.previewAsset("/Mat");
  for (int i = 0; i < 2000 && pictures == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(pictures.load(), 0);
  manager.shutdown();
  EXPECT_EQ(manager.getRenderer("material"), nullptr);
  KeloCef::KeloCef_getSceneManager().deleteScene("preview threads");
  // The client's thread serves until the program ends; its peer goes now.
  done = true;
  peer.join();
}

} // namespace
