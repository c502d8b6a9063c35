// The library's shutdown stops the previews before it unloads the renderer library, and
// no later request makes a renderer through the library that is gone.

#include <gtest/gtest.h>

#include <string>

#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/message_pump.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "sdk/sdk_library.h"
#include "sdk/tests/standin.h"

namespace {

TEST(PreviewShutdown, NoRendererThroughAnUnloadedLibrary) {
  ASSERT_TRUE(KeloCef::bindRendererLibrary(sdktest::binDir()));
  KeloCef::PreviewManager &previews = KeloCef::PreviewManager::instance();
  previews.registerHandler("material", 0, 0, 0, 0, 0.0f, 0);
  previews.startup();
  KeloCef::Scene *scene = KeloCef::KeloCef_getSceneManager().newScene("shutdown", true);
  ASSERT_NE(scene, nullptr);
  std::string mat;
  ASSERT_TRUE(scene->createPlugin("MtlSingleBRDF", "/Mat", mat, false, false, false));
  previews.selectAsset(mat);
  ASSERT_NE(previews.getRenderer("material"), nullptr);

  // No interface application to wait for.
  KeloCef::bridgeState().shutdownConfirmed = true;
  KeloCef::shutdownBridge();
  EXPECT_FALSE(Kelo::isSDKBound());
  EXPECT_FALSE(previews.isEnabled());
  EXPECT_EQ(previews.getRenderer("material"), nullptr);
  EXPECT_EQ(KeloCef::KeloCef_getSceneManager().getScene("material____dummy____scene"), nullptr);

  // Requests after the shutdown: nothing is made, nothing crashes; started again by
  // the host, a preview still finds no library to make a renderer with.
  previews.selectAsset(mat);
  previews.previewAsset(mat);
  EXPECT_EQ(previews.getRenderer("material"), nullptr);
  previews.startup();
  previews.previewAsset(mat);
  EXPECT_EQ(previews.getRenderer("material"), nullptr);
  previews.cancel();
  previews.shutdown();
}

} // namespace

namespace {

// Shutdown serves the thread's messages while it waits for the interface application; a
// host handler that shuts down again from there returns at once, and the first shutdown
// goes on with what it still uses.
TEST(BridgeShutdown, AShutdownFromAHandlerThatTheFirstServesReturnsAtOnce) {
  ASSERT_TRUE(KeloCef::bindRendererLibrary(sdktest::binDir()));
  KeloCef::bridgeState().shutdownConfirmed = true;
  int served = 0;
  bool boundInside = false;
  KeloCef::setMessagePump([&] {
    if (served++ > 0) return;
    KeloCef::shutdownBridge();
    boundInside = Kelo::isSDKBound();
  });
  KeloCef::shutdownBridge();
  KeloCef::setMessagePump(nullptr);
  EXPECT_GE(served, 1);
  EXPECT_TRUE(boundInside) << "the nested shutdown unloaded the library under the first";
  EXPECT_FALSE(Kelo::isSDKBound());
  // Bound again, it shuts down again.
  ASSERT_TRUE(KeloCef::bindRendererLibrary(sdktest::binDir()));
  EXPECT_TRUE(Kelo::isSDKBound());
  KeloCef::shutdownBridge();
  EXPECT_FALSE(Kelo::isSDKBound());
}

} // namespace
