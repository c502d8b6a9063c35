// The plug-in's renderer holder inside an embedded Ruby, against the stand-in renderer:
// one renderer made on first need with the plug-in's record and its events, a refusal
// of the library that reaches Ruby as StandardError (never as a C++ exception), and the
// raising lookups that make nothing.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>

#include "plugin/event_poller.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/plugin_renderer.h"
#include "plugin/plugin_state.h"
#include "plugin/tests/embedded_ruby_main.h"
#include "sdk/sdk_library.h"

namespace {

std::unique_ptr<Kelo::SDKLibrary> sdk;

template <typename T> T hook(const char *name) { return reinterpret_cast<T>(dlsym(sdk->module(), name)); }

void injectFailure(const char *entryPoint, int32_t count) {
  hook<void (*)(const char *, int32_t)>("KeloSDKTest_injectFailure")(entryPoint, count);
}

std::string callLog() {
  char *text = hook<char *(*)()>("KeloSDKTest_callLog")();
  std::string log = text != nullptr ? text : "";
  Kelo::C_memory_free(text);
  return log;
}

void clearCallLog() { hook<void (*)()>("KeloSDKTest_clearCallLog")(); }

// The message of the Ruby exception the call raised, or "" when it returned.
std::string raisedMessage(Kelo::KeloRenderer &(*lookup)()) {
  int state = 0;
  rb_protect(
      [](VALUE fn) -> VALUE {
        reinterpret_cast<Kelo::KeloRenderer &(*)()>(fn)();
        return Qnil;
      },
      reinterpret_cast<VALUE>(lookup), &state);
  if (state == 0) return "";
  const VALUE error = rb_errinfo();
  rb_set_errinfo(Qnil);
  VALUE text =
      rb_sprintf("%" PRIsVALUE ": %" PRIsVALUE, rb_obj_class(error), rb_funcall(error, rb_intern("message"), 0));
  return StringValueCStr(text);
}

class PluginRenderer : public testing::Test {
protected:
  void TearDown() override {
    injectFailure("Kelo_KeloRenderer_create", 0);
    KeloPlugin::deletePluginRenderer();
    KeloCef::getSceneEventPoller().clear();
  }
};

} // namespace

// The embedded run time keeps its heap until the process ends; under the leak checker only
// what it allocated itself is let go.
extern "C" const char *__lsan_default_suppressions() { return "leak:libruby-3.1.so\n"; }

TEST_F(PluginRenderer, CreationRecordsCarryThePluginDefaults) {
  for (uint32_t flags : {KeloPlugin::kPluginRendererFlags, KeloPlugin::kPrivateRendererFlags}) {
    const Kelo::RendererOptions options = KeloPlugin::makeRendererOptions(-1, flags);
    EXPECT_EQ(0, options.option1);
    EXPECT_EQ(0, options.option2);
    EXPECT_TRUE(options.text1Storage.empty() && options.text2Storage.empty());
    EXPECT_EQ(-1, options.renderMode);
    EXPECT_EQ(-1, options.option6);
    EXPECT_EQ(-1.0f, options.option7);
    EXPECT_EQ(-1, options.option8);
    EXPECT_EQ(0, options.numThreads);
    EXPECT_EQ(0, options.option10);
    EXPECT_EQ(flags, options.flags);
  }
  EXPECT_EQ(0x0207u, KeloPlugin::kPluginRendererFlags);
  EXPECT_EQ(0x0305u, KeloPlugin::kPrivateRendererFlags);
}

TEST_F(PluginRenderer, MadeOnceWithItsEventsAndItsFrameBufferTracked) {
  EXPECT_EQ(nullptr, KeloPlugin::pluginRenderer());
  clearCallLog();
  Kelo::KeloRenderer *renderer = KeloPlugin::createRendererIfMissing();
  ASSERT_NE(nullptr, renderer);
  EXPECT_EQ(renderer, KeloPlugin::pluginRenderer());
  EXPECT_EQ(renderer, KeloPlugin::createRendererIfMissing());
  EXPECT_EQ(renderer, &KeloPlugin::ensureRendererOrRaise());
  EXPECT_EQ(renderer, &KeloPlugin::rendererOrRaise());
  EXPECT_TRUE(renderer->getAutoCommit());

  const std::string log = callLog();
  ASSERT_NE(std::string::npos, log.find("Kelo_KeloRenderer_create(")) << log;
  EXPECT_EQ(log.find("Kelo_KeloRenderer_create("), log.rfind("Kelo_KeloRenderer_create(")) << log;
  EXPECT_NE(std::string::npos, log.find("Kelo_KeloRenderer_getKfbWindowHandle(")) << log;
  for (auto slot :
       {Kelo::KeloRenderer::SlotRenderLast, Kelo::KeloRenderer::SlotImageUpdated, Kelo::KeloRenderer::SlotRenderStart,
        Kelo::KeloRenderer::SlotRendererClose, Kelo::KeloRenderer::SlotSequenceStart})
    EXPECT_NE(nullptr, renderer->slot(slot).function) << slot;
  // The library was asked for the plug-in's record: the renderer reports it back.
  const Kelo::RendererOptions options = renderer->getOptions();
  EXPECT_EQ(0, options.renderMode);
  EXPECT_EQ(KeloPlugin::kPluginRendererFlags, options.flags);

  KeloPlugin::deletePluginRenderer();
  EXPECT_EQ(nullptr, KeloPlugin::pluginRenderer());
}

TEST_F(PluginRenderer, ARefusedCreationRaisesInRubyAndMakesNothing) {
  EXPECT_EQ("StandardError: Could not get instance of KeloRenderer", raisedMessage(KeloPlugin::rendererOrRaise));
  injectFailure("Kelo_KeloRenderer_create", 100);
  EXPECT_EQ(nullptr, KeloPlugin::createRendererIfMissing());
  EXPECT_EQ("StandardError: Could not get instance of KeloRenderer", raisedMessage(KeloPlugin::ensureRendererOrRaise));
  EXPECT_EQ(nullptr, KeloPlugin::pluginRenderer());

  injectFailure("Kelo_KeloRenderer_create", 0);
  // The raising lookup never makes one; the ensuring one does once the library agrees.
  EXPECT_EQ("StandardError: Could not get instance of KeloRenderer", raisedMessage(KeloPlugin::rendererOrRaise));
  EXPECT_EQ(nullptr, KeloPlugin::pluginRenderer());
  EXPECT_EQ("", raisedMessage(KeloPlugin::ensureRendererOrRaise));
  EXPECT_NE(nullptr, KeloPlugin::pluginRenderer());
}

int main(int argc, char **argv) {
  // The renderer's notifications are queued for this thread, the main thread.
  return KeloPluginTest::runTestsInRuby(argc, argv, [] { return KeloPluginTest::bindLibrariesWithEvents(sdk); });
}
