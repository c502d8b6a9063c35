// Progress and renderer events with real callbacks from the stand-in renderer's thread: a
// render script's progress texts and log lines become status, tick and "Finished" messages
// as the main thread's pump runs the tracker's timer, and the renderer's milestones reach
// the scripts' Symbol subscriptions with nil on the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window-system/window_system.h"
#include "plugin/event_bridge.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/plugin_state.h"
#include "plugin/progress_info.h"
#include "plugin/tests/progress_messages.h"
#include "plugin/renderer_events.h"
#include "plugin/tests/embedded_ruby_main.h"
#include "sdk/tests/standin.h"

namespace {

using progresstest::SentMessages;

VALUE eval(const char *code) { return rb_eval_string(code); }

std::string inspect(VALUE value) {
  VALUE text = rb_inspect(value);
  return StringValueCStr(text);
}

// Pumps the main thread's timers (the tracker's and the event poller's) until the
// condition holds, at most 20 s.
template <typename Condition> bool pumpUntil(Condition done) {
  for (int i = 0; i < 20000; ++i) {
    keloWindowPump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool waitForHolds(int32_t count) {
  for (int i = 0; i < 20000 && sdktest::hooks().KeloSDKTest_renderScriptHolds() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return sdktest::hooks().KeloSDKTest_renderScriptHolds() >= count;
}

class ProgressEvents : public testing::Test {
protected:
  void SetUp() override {
    eval("Kelo::CALLBACKS.clear; Kelo::GC_PROTECT.clear; $got = []\n"
         "%i[renderStarted imageReady renderLast sequenceStart sequenceDone].each do |name|\n"
         "  Kelo::CALLBACKS[name] = [proc { |*a| $got << [name, Thread.current == Thread.main, *a] }]\n"
         "end\n"
         "Kelo::CALLBACKS['renderStarted'] = [proc { |*a| $got << [:string_key, *a] }]\n");
    sdktest::hooks().KeloSDKTest_setRenderSimulation(4, 1);
    renderer = std::make_unique<Kelo::KeloRenderer>(options);
    Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer->getHandle(), 8, 6, 1, 1);
    // The plug-in renderer's registration, with the tracker of the test in place of
    // the plug-in's own.
    KeloPlugin::registerRendererEvents(*renderer);
    EXPECT_EQ(&KeloPlugin::progressTracker(), renderer->slot(Kelo::KeloRenderer::SlotImageReady).userData);
    EXPECT_EQ(&KeloPlugin::progressTracker(), renderer->slot(Kelo::KeloRenderer::SlotSequenceDone).userData);
    renderer->setImageReadyCallback(KeloPlugin::onImageReady, &tracker);
    renderer->setSequenceDoneCallback(KeloPlugin::onSequenceDone, &tracker);
    KeloPlugin::installProgressCallbacks(tracker, *renderer, false);
    EXPECT_FALSE(tracker.isActive());
    EXPECT_EQ(&tracker, renderer->slot(Kelo::KeloRenderer::SlotProgress).userData);
    EXPECT_EQ(&tracker, renderer->slot(Kelo::KeloRenderer::SlotDumpMessage).userData);
    // What a render start does.
    tracker.start(0.05);
    KeloPlugin::installProgressCallbacks(tracker, *renderer, true);
  }

  void TearDown() override {
    Kelo::Kelo_KeloRenderer_waitSequenceDone(renderer->getHandle(), 20000);
    renderer.reset();
    tracker.stop();
    sdktest::hooks().KeloSDKTest_setRenderScript(nullptr);
    KeloCef::getSceneEventPoller().tick();
    EXPECT_EQ(0, RHASH_SIZE(eval("Kelo::GC_PROTECT")));
  }

  SentMessages sent;
  KeloCef::ProgressInfo tracker{SentMessages::record, &sent};
  Kelo::RendererOptions options;
  std::unique_ptr<Kelo::KeloRenderer> renderer;
};

TEST_F(ProgressEvents, ARenderScriptBecomesStatusTickAndFinishedMessages) {
  ASSERT_EQ(1, sdktest::hooks().KeloSDKTest_setRenderScript("progress\tRendering\t1\t4\n"
                                                            "progress\tRendering\t2\t4\n"
                                                            "message\t3\t\\r\\nDone \\r\\n\n"
                                                            "message\t2\tThe 'linear workflow' option is on\n"
                                                            "hold\n"
                                                            "progress\tDenoising\t5\t4\n"
                                                            "hold\n"));
  ASSERT_EQ(0, Kelo::Kelo_KeloRenderer_render(renderer->getHandle()));
  ASSERT_TRUE(waitForHolds(1));
  EXPECT_EQ("[]", inspect(eval("$got"))) << "events wait for the main thread";
  ASSERT_TRUE(pumpUntil([&] { return sent.all().size() >= 2; }));
  EXPECT_EQ((std::vector<std::string>{
                "{\"status\":\"Rendering\",\"percentage\":25}",
                "{\"percentage\":50,\"message\":\"{\\\"level\\\":3,\\\"message\\\":\\\"Done\\\"}\\n\"}"}),
            sent.all());
  KeloCef::getSceneEventPoller().tick(); // its own timer may not have been due yet
  EXPECT_EQ("[[:renderStarted, true, nil]]", inspect(eval("$got")));

  sdktest::hooks().KeloSDKTest_releaseRenderScript();
  ASSERT_TRUE(waitForHolds(2));
  ASSERT_TRUE(pumpUntil([&] { return sent.all().size() >= 4; }));
  // The image is done while nothing pumps, so no tick of the timer comes between.
  sdktest::hooks().KeloSDKTest_releaseRenderScript();
  ASSERT_EQ(1, Kelo::Kelo_KeloRenderer_waitSequenceDone(renderer->getHandle(), 20000));
  ASSERT_TRUE(pumpUntil([&] { return inspect(eval("$got.last")).find("renderLast") != std::string::npos; }));
  // Pumping on: nothing after "Finished".
  for (int i = 0; i < 100; ++i) {
    keloWindowPump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ((std::vector<std::string>{
                "{\"status\":\"Rendering\",\"percentage\":25}",
                "{\"percentage\":50,\"message\":\"{\\\"level\\\":3,\\\"message\\\":\\\"Done\\\"}\\n\"}",
                "{\"status\":\"Denoising\",\"percentage\":100}", "{\"percentage\":125}", "{\"percentage\":125}",
                "{\"status\":\"Finished\",\"percentage\":100.0,\"isSequenceDone\":true}"}),
            sent.all());
  EXPECT_EQ("[[:renderStarted, true, nil], [:imageReady, true, nil], [:renderLast, true, nil]]", inspect(eval("$got")));
}

TEST_F(ProgressEvents, ASequenceFinishesOnceAndRaisesItsEvents) {
  ASSERT_EQ(1, sdktest::hooks().KeloSDKTest_setRenderScript("progress\tFrame\t1\t2\nmessage\t3\tframe done\n"));
  const KeloSDKFrameRange oneToTwo[] = {{1, 2, 1}};
  ASSERT_EQ(0, Kelo::Kelo_KeloRenderer_renderSequence(renderer->getHandle(), oneToTwo, 1));
  ASSERT_EQ(1, Kelo::Kelo_KeloRenderer_waitSequenceDone(renderer->getHandle(), 20000));
  ASSERT_TRUE(pumpUntil([&] { return inspect(eval("$got.last")).find("renderLast") != std::string::npos; }));
  EXPECT_EQ("[[:sequenceStart, true, nil], [:renderStarted, true, nil], [:imageReady, true, nil], "
            "[:renderStarted, true, nil], [:imageReady, true, nil], [:sequenceDone, true, nil], "
            "[:renderLast, true, nil]]",
            inspect(eval("$got")));
  // No tick ran before the image was done: its last tick carries both frames' lines;
  // the sequence's end stops the timer and sends nothing more.
  const std::vector<std::string> messages = sent.all();
  ASSERT_EQ(3u, messages.size());
  EXPECT_EQ("{\"status\":\"Frame\",\"percentage\":50}", messages[0]);
  EXPECT_EQ("{\"percentage\":50,\"message\":\"{\\\"level\\\":3,\\\"message\\\":\\\"frame done\\\"}\\n"
            "{\\\"level\\\":3,\\\"message\\\":\\\"frame done\\\"}\\n\"}",
            messages[1]);
  EXPECT_EQ("{\"status\":\"Finished\",\"percentage\":100.0,\"isSequenceDone\":true}", messages[2]);
}

} // namespace

int main(int argc, char **argv) {
  return KeloPluginTest::runTestsInRuby(argc, argv, [] {
    if (!KeloPluginTest::bindLibrariesWithEvents(sdktest::librarySlot())) return false;
    sdktest::hooks().resolve(sdktest::librarySlot()->module());
    return true;
  });
}
