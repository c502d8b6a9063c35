// Previews on one thread while the host's thread reaches the renderer and renames, the
// renderers' threads post pictures through the action client's thread, and the host
// starts and stops the previews (run under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/message_pump.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/request_stress.h"
#include "platform/window-system/window_system.h"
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
  auto *client = new KeloCef::ActionsClient(endpoint);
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

// A host's "beforePreviewStarted" handler that has its main thread do the work, and waits
// until that thread has served its window messages (as the plug-in's handlers do), while
// that very thread stops the previews. The preview holds the previews' lock until the
// handler returns: the stop serves the thread's messages while it waits for the lock, or
// neither side would ever go on.
struct MainThreadHandler {
  std::mutex mutex;
  std::condition_variable changed;
  bool active = false;
  bool asked = false;
  bool served = false;

  static void serve(void *self) {
    auto *handler = static_cast<MainThreadHandler *>(self);
    std::lock_guard<std::mutex> lock(handler->mutex);
    if (!handler->asked) return;
    handler->asked = false;
    handler->served = true;
    handler->changed.notify_all();
  }
};

TEST(PreviewThreads, StoppingThePreviewsOnTheThreadAHandlerWaitsFor) {
  sdktest::bindStandin();
  KeloCef::setMessagePump(keloWindowPump);
  static MainThreadHandler *handler = new MainThreadHandler;
  KeloCef::registerEventHandler("beforePreviewStarted", [](const std::vector<std::string> &, bool) {
    std::unique_lock<std::mutex> lock(handler->mutex);
    if (!handler->active) return;
    handler->asked = true;
    handler->changed.notify_all();
    handler->changed.wait(lock, [] { return handler->served; });
  });
  {
    std::lock_guard<std::mutex> lock(handler->mutex);
    handler->active = true;
  }
  const KeloTimerId timer = keloTimerStart(1, &MainThreadHandler::serve, handler);
  kelocef_test::Watchdog watchdog(std::chrono::seconds(60));

  KeloCef::PreviewManager manager;
  manager.registerHandler("material", 0, 0, 0, 0, 0.0f, 0);
  manager.startup();
  KeloCef::Scene *scene = KeloCef::KeloCef_getSceneManager().newScene("handler on the main thread", true);
  ASSERT_NE(scene, nullptr);
  std::string made;
  ASSERT_TRUE(scene->createPlugin("MtlSingleBRDF", "/Mat", made, false, false, false));
  watchdog.step("preview", "selects the material");
  std::thread poll([&] {
    manager.selectAsset("/Mat");
    watchdog.finished("preview");
  });
  {
    std::unique_lock<std::mutex> lock(handler->mutex);
    handler->changed.wait(lock, [] { return handler->asked; });
  }
  watchdog.step("main thread", "stops the previews while the handler waits for it");
  manager.shutdown();
  watchdog.finished("main thread");
  poll.join();
  EXPECT_TRUE(handler->served);
  EXPECT_EQ(manager.getRenderer("material"), nullptr);

  keloTimerStop(timer);
  std::lock_guard<std::mutex> lock(handler->mutex);
  handler->active = false;
  KeloCef::KeloCef_getSceneManager().deleteScene("handler on the main thread");
}

} // namespace
