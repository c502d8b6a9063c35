// The lock order of lock_order.h, exercised: a host thread holds the active scene's lock
// (as KeloCef_sceneLock or a live iterator holds it) and, under it, calls each export that
// takes another lock of the library, while the interface application sends every kind of
// request through the reply server. Neither side may wait for ever. A deadlock ends the
// program with the stalled side's last step within a generous limit instead of hanging
// the suite; under ThreadSanitizer (make test-tsan) a lock taken against the order is
// reported even when the run happens not to deadlock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tests/request_stress.h"
#include "kelocef/kelocefapi/window_tracker.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "platform/window-system/window_system.h"
#include "sdk/tests/standin.h"

namespace {

using KeloCef::Message;

using kelocef_test::requestCycle;
using kelocef_test::Watchdog;
using kelocef_test::windowText;
using Peer = kelocef_test::AnsweringPeer;

TEST(LockOrderThreads, AHostHoldingASceneLockAgainstEveryKindOfRequest) {
  sdktest::bindStandin();
  sdktest::hooks().KeloSDKTest_setRenderSimulation(1, 0);
  kelocef_test::TempDir folder;
  KeloCef::ZouiCache::setPath(folder / "zoui-cache.json");
  ASSERT_TRUE(KeloCef::startReplyServer());
  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  scenes.newScene("lock order", true);
  KeloCef::PreviewManager &previews = KeloCef::PreviewManager::instance();
  previews.startup();
  const KeloWindowHandle hostWindow = keloWindowCreate(5100, 0);
  const KeloWindowHandle uiWindow = keloWindowCreate(5200, 0);
  KeloCef::registerEventHandler("hostProbe", [](const std::vector<std::string> &, bool) {});

  Watchdog watchdog(std::chrono::seconds(60));
  Peer peer;
  watchdog.step("interface", "kelocefLaunched");
  ASSERT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":resp");

  std::atomic<bool> requestsDone{false};
  std::atomic<int> hostRounds{0};
  std::thread host([&] {
    KeloCef::DRManager &drHosts = KeloCef::DRManager::instance();
    KeloCef::WindowTracker &tracker = KeloCef::WindowTracker::instance();
    for (int round = 0; !requestsDone || round < 20; ++round) {
      KeloCef::SceneRef scene = scenes.getActiveRef();
      if (!scene) continue;
      watchdog.step("host", "round " + std::to_string(round) + ": the scene's lock");
      scene->lock();
      watchdog.step("host", "round " + std::to_string(round) + ": previews started under the scene's lock");
      previews.startup();
      if (round % 4 == 3) {
        watchdog.step("host", "round " + std::to_string(round) + ": previews stopped under the scene's lock");
        previews.shutdown();
        previews.startup();
      }
      watchdog.step("host", "round " + std::to_string(round) + ": the other exports under the scene's lock");
      previews.getRenderer("material");
      drHosts.getMode();
      std::string enabled;
      drHosts.getEnabledHosts(enabled);
      tracker.setParentWindow(hostWindow);
      keloWindowSetForeground(hostWindow);
      keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, hostWindow);
      scenes.getScene("lock order");
      KeloCef::raiseEvent1("hostProbe", "host", false);
      KeloCef::postBridgeAction(Message{"windowShow", {"w"}});
      scene->unlock();
      ++hostRounds;
      std::this_thread::yield();
    }
    watchdog.finished("host");
  });

  int answered = 0;
  int sent = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    for (const Message &request : requestCycle(folder.path(), windowText(uiWindow), cycle)) {
      watchdog.step("interface", "cycle " + std::to_string(cycle) + ": " + request.name);
      const Message reply = peer.request(request);
      ++sent;
      if (reply.name == ":resp" || reply.name == ":error") ++answered;
    }
  }
  requestsDone = true;
  watchdog.finished("interface");
  host.join();

  EXPECT_EQ(answered, sent);
  EXPECT_GE(hostRounds.load(), 20);
  EXPECT_GT(sdktest::hooks().KeloSDKTest_callCount("Kelo_KeloRenderer_commit"), 0) << "no preview was rendered";
  previews.shutdown();
  keloWindowDestroy(uiWindow);
  keloWindowDestroy(hostWindow);
}

} // namespace
