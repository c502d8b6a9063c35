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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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
#include "kelocef/kelocefapi/tests/interface_peer.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/window_tracker.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "platform/window-system/window_system.h"
#include "sdk/tests/standin.h"

namespace {

using KeloCef::Message;

// Watches the steps of named sides: a side that has not finished and has made no step
// for the limit is stalled, and the program ends with a failure naming it.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void step(const std::string &side, const std::string &what) {
    std::lock_guard<std::mutex> guard(mutex_);
    sides_[side] = {what, Clock::now(), false};
  }
  void finished(const std::string &side) {
    std::lock_guard<std::mutex> guard(mutex_);
    sides_[side].done = true;
  }

private:
  using Clock = std::chrono::steady_clock;
  struct Side {
    std::string last;
    Clock::time_point at;
    bool done = false;
  };

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
      for (const auto &[name, side] : sides_) {
        if (side.done || Clock::now() - side.at < limit_) continue;
        std::fprintf(stderr, "Deadlock: the %s has made no step for %lld s; its last step: %s\n", name.c_str(),
                     static_cast<long long>(limit_.count()), side.last.c_str());
        for (const auto &[other, state] : sides_)
          std::fprintf(stderr, "  %s: %s%s\n", other.c_str(), state.last.c_str(), state.done ? " (finished)" : "");
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Side> sides_;
  bool stopped_ = false;
  std::thread thread_;
};

// The interface application's side, whose actions a thread of its own answers; its
// receives wait for as long as it takes (the watchdog tells a stall).
struct Peer : kelocef_test::InterfacePeer {
  std::atomic<bool> done{false};
  std::thread server;

  Peer() : InterfacePeer(-1) {
    server = std::thread([this] {
      while (!done) {
        zmq::pollitem_t item{actions.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) != 0) serveAction();
      }
    });
  }
  ~Peer() {
    done = true;
    server.join();
  }
};

// The text of a window handle as the interface application sends it.
std::string windowText(KeloWindowHandle window) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(KeloCef::reverseByteOrder(static_cast<uint64_t>(window))));
  return text;
}

// Every kind of request, in an order that keeps a material to preview in the active
// scene: made, selected and changed (each change renders it again), copied, saved and
// loaded, with the distributed-rendering hosts, windows, queries and the previews'
// handlers in between; the cycle ends by clearing the scene and making a new one.
std::vector<Message> requestCycle(const std::string &folder, const std::string &window, int cycle) {
  const std::string mat = folder + "/mat.klmat";
  const std::string opt = folder + "/opt.klopt";
  const std::string six[] = {"1", "2", "0", "4", "0.5", "6"};
  const std::vector<std::string> handlerArgs(std::begin(six), std::end(six));
  return {
      {"createPlugin", {"MtlSingleBRDF", "/Mat"}},
      {"createPlugin", {"SettingsOutput", "/SettingsOutput"}},
      {"initMaterialPreviewHandler", handlerArgs},
      {"initTexturePreviewHandler", handlerArgs},
      {"assetSelected", {"/Mat"}},
      {"setParam", {"/Mat/KeloBRDF", "fresnel", "0"}},
      {"setUserData", {"/Mat", "note", "n"}},
      {"updatePluginFromJson", {R"({"name":"/Mat","class":"MtlSingleBRDF","params":{}})"}},
      {"getParam", {"/Mat/KeloBRDF", "fresnel"}},
      {"getPlugin", {"/Mat"}},
      {"hasPlugin", {"/Mat"}},
      {"getPlugins", {}},
      {"findPluginsByType", {"material"}},
      {"findPluginsByClass", {"MtlSingleBRDF"}},
      {"getViews", {}},
      {"setViewParam", {"v", "p", "1", "x"}},
      {"setViewActivated", {"v", "1"}},
      {"getPluginPrototype", {"TestTex"}},
      {"getPluginsJSON", {}},
      {"getSceneId", {}},
      {"newPlugin", {"TestTex", "/N", "texture"}},
      {"createPluginFromJson", {R"({"name":"/J","class":"TestTex"})"}},
      {"duplicateAsset", {"/Mat", "/Copy"}},
      {"renameAsset", {"/Copy", "/Moved"}},
      {"overwriteAsset", {"/Moved", "/Mat"}},
      {"purgeUnused", {"/Moved", "/J"}},
      {"deletePlugin", {"/N"}},
      {"saveKLMat", {"/Mat", mat}},
      {"packKLMat", {"/Mat", folder + "/packed.klmat"}},
      {"loadKLMat", {mat}},
      {"loadKLMatXML", {kelocef_test::readFile(mat)}},
      {"saveKLOpt", {opt}},
      {"loadKLOpt", {opt}},
      {"cancelPreview", {}},
      {"query", {"hostProbe", "x"}},
      {"addDRHost", {"h", "10.0.0.1", "1"}},
      {"getAllDRHosts", {}},
      {"updateDRHost", {"Host0", "h", "10.0.0.2", "1"}},
      {"setDRMode", {std::to_string(cycle % 3)}},
      {"getDRMode", {}},
      {"removeDRHost", {"Host0"}},
      {"parentBrowserWindow", {window}},
      {"clear", {}},
      {"newScene", {"lock order " + std::to_string(cycle)}},
  };
}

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
