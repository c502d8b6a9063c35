// The library's shutdown on the host's thread while the interface application's requests
// render previews on the poll thread: the previews stop before the renderer library goes,
// every request is answered, and a request that would reach the renderer after the
// shutdown is refused with the reason (run under both sanitizers by make test-tsan and
// make test-asan, which report a preview that reaches a freed renderer or the library
// that is gone).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/request_stress.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "sdk/sdk_library.h"
#include "sdk/tests/standin.h"

namespace {

using KeloCef::Message;

TEST(PreviewShutdownThreads, ShutdownWhileRequestsRenderPreviews) {
  kelocef_test::TempDir folder;
  KeloCef::ZouiCache::setPath(folder / "zoui-cache.json");
  ASSERT_TRUE(KeloCef::bindRendererLibrary(sdktest::binDir()));
  ASSERT_TRUE(KeloCef::startReplyServer());
  ASSERT_NE(KeloCef::KeloCef_getSceneManager().newScene("shutdown", true), nullptr);
  KeloCef::PreviewManager &previews = KeloCef::PreviewManager::instance();
  previews.startup();
  kelocef_test::Watchdog watchdog(std::chrono::seconds(60));
  kelocef_test::AnsweringPeer peer;
  ASSERT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":resp");
  const std::string six[] = {"1", "2", "0", "4", "0.5", "6"};
  ASSERT_EQ(peer.request(Message{"createPlugin", {"MtlSingleBRDF", "/Mat"}}).name, ":resp");
  ASSERT_EQ(peer.request(Message{"initMaterialPreviewHandler", {std::begin(six), std::end(six)}}).name, ":resp");

  // Requests that render (or stop) the preview, again and again, until 30 have been sent
  // after the shutdown; each answer is told apart by whether the shutdown had returned
  // before its request was sent.
  std::atomic<bool> shutDown{false};
  std::atomic<int> answered{0};
  int sent = 0, refusedAfter = 0, answeredAfter = 0;
  std::vector<std::string> unexpected;
  std::thread interface([&] {
    for (int i = 0; answeredAfter < 30; ++i) {
      const bool after = shutDown;
      const Message request = i % 3 == 0   ? Message{"assetSelected", {"/Mat"}}
                              : i % 3 == 1 ? Message{"setParam", {"/Mat/KeloBRDF", "fresnel", std::to_string(i % 2)}}
                                           : Message{"cancelPreview", {}};
      watchdog.step("interface", request.name + " " + std::to_string(i));
      const Message reply = peer.request(request);
      ++sent;
      if (reply.name != ":resp" && reply.name != ":error") unexpected.push_back(request.name + ": " + reply.name);
      ++answered;
      if (!after) continue;
      ++answeredAfter;
      // setParam changes the scene and answers; the others reach the renderer.
      if (request.name != "setParam" && reply.name == ":error" && reply.args.size() == 1 &&
          reply.args[0] == "The renderer library is shut down")
        ++refusedAfter;
      else if (request.name != "setParam")
        unexpected.push_back(request.name + " after the shutdown: " + reply.name);
    }
    watchdog.finished("interface");
  });
  // The shutdown comes once the previews have been rendering for a while.
  while (answered < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(previews.getRenderer("material"), nullptr);
  KeloCef::bridgeState().shutdownConfirmed = true; // no interface application to wait for
  watchdog.step("host", "shuts the library down");
  KeloCef::shutdownBridge();
  watchdog.finished("host");
  shutDown = true;
  interface.join();

  EXPECT_EQ(answered.load(), sent);
  EXPECT_EQ(unexpected, std::vector<std::string>());
  EXPECT_EQ(refusedAfter, 20) << "of the 30 requests after the shutdown, those that reach the renderer";
  EXPECT_FALSE(Kelo::isSDKBound());
  EXPECT_FALSE(previews.isEnabled());
  EXPECT_EQ(previews.getRenderer("material"), nullptr);
}

} // namespace
