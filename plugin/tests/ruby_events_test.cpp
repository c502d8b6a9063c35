// The event bridge inside an embedded Ruby: renderer notifications from the stand-in
// renderer's thread reach the Symbol subscriptions of Kelo::CALLBACKS on the main
// thread; protected values are released; a waiting handler is released by a clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "plugin/event_bridge.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/plugin_state.h"
#include "plugin/renderer_events.h"
#include "plugin/ruby_values.h"
#include "plugin/tests/embedded_ruby_main.h"
#include "sdk/renderer_options.h"
#include "sdk/sdk_library.h"
#include "utils/scratch_folder.h"

namespace {

// Handed to bindLibrariesWithEvents by main, and kept at namespace scope so that it outlives every
// test.
std::unique_ptr<Kelo::SDKLibrary> sdk;

VALUE eval(const char *code) { return rb_eval_string(code); }

// Polls up to 5000 times with 2 ms between looks, so it gives up after roughly ten seconds. The
// count is a lower bound, and looking does not tick the poller: what is pending stays pending
// until the test ticks or clears it.
bool waitForPending(size_t count) {
  for (int i = 0; i < 5000; ++i) {
    if (KeloCef::getSceneEventPoller().pending() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::string inspect(VALUE value) {
  VALUE text = rb_inspect(value);
  return StringValueCStr(text);
}

class RubyEvents : public testing::Test {
protected:
  // All tests share one Ruby VM, so whatever an earlier test subscribed, protected or recorded
  // would show up in the next one. The poller is not emptied here; each test has to tick or clear
  // away its own events.
  void SetUp() override { eval("Kelo::CALLBACKS.clear; Kelo::GC_PROTECT.clear; $got = []"); }
};

} // namespace

TEST_F(RubyEvents, RendererNotificationsReachSymbolSubscriptions) {
  // The String key must stay silent: lookups go by Symbol, and a :string_key entry in $got would
  // fail the comparison below. The first proc also records whether it runs on Ruby's main thread.
  eval("Kelo::CALLBACKS[:renderStarted] = [proc { |*a| $got << [:started, Thread.current == Thread.main, *a] }]\n"
       "Kelo::CALLBACKS['renderStarted'] = [proc { |*a| $got << [:string_key, *a] }]\n"
       "Kelo::CALLBACKS[:renderLast] = [proc { |*a| $got << [:last, *a] }, proc { |*a| $got << [:last2, *a] }]\n");
  Kelo::RendererOptions options;
  Kelo::KeloRenderer renderer(options);
  Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), 16, 12, 1, 1);
  KeloPlugin::registerRendererEvents(renderer);
  ASSERT_EQ(0, Kelo::Kelo_KeloRenderer_render(renderer.getHandle()));
  // Render start, the interactive image and render last, all queued: nothing ran yet.
  ASSERT_TRUE(waitForPending(3));
  // The events are queued by now, so an empty $got shows that posting alone runs no Ruby code;
  // only the tick does.
  EXPECT_EQ("[]", inspect(eval("$got")));
  KeloCef::getSceneEventPoller().tick();
  // Events run in the order they were posted, and the two renderLast procs in the order of their
  // array. The nil is the value slot of an event that carries no value. The interactive image has
  // no subscriber here and leaves no trace.
  EXPECT_EQ("[[:started, true, nil], [:last, nil], [:last2, nil]]", inspect(eval("$got")));
}

// A value kept by two pending events (the same block for two requests) is one entry, which
// stays until the second of them has let it go.
TEST_F(RubyEvents, ProtectedValuesAreReleasedWithOrWithoutSubscribers) {
  const VALUE value = eval("'the value'");
  KeloCef::protectValue(value);
  KeloCef::protectValue(value);
  EXPECT_EQ(1, RHASH_SIZE(eval("Kelo::GC_PROTECT")));
  const KeloCefApi &api = keloCefApi();
  // The value was protected twice, so the first tick leaves its entry (size 1) and the second
  // removes it (size 0). Nobody subscribes to this name, which shows that the release does not
  // depend on a handler being found.
  for (int pending = 2; pending > 0; --pending) {
    // Joined before the tick, so the event is certain to be in the queue. The thread only builds
    // and posts the callback and makes no Ruby call, which a thread unknown to Ruby must not do.
    std::thread([&] {
      KeloCef::getSceneEventPoller().post(
          new KeloCef::RubySymbolCallback("nobody", value, api.KeloCef_stringListNew()));
    }).join();
    KeloCef::getSceneEventPoller().tick();
    EXPECT_EQ(pending - 1, RHASH_SIZE(eval("Kelo::GC_PROTECT")));
  }

  // The first proc raises on purpose: the second must still be called, and the value must still be
  // released afterwards.
  eval("Kelo::CALLBACKS[:previewReady] = [proc { raise 'broken' }, proc { |*a| $got << a }]");
  const VALUE second = eval("'second value'");
  KeloCef::protectValue(second);
  std::thread([&] {
    KeloCefStringList args = api.KeloCef_stringListNew();
    api.KeloCef_stringListAddItem(args, "/tmp/preview.png");
    KeloCef::getSceneEventPoller().post(new KeloCef::RubySymbolCallback("previewReady", second, args));
  }).join();
  KeloCef::getSceneEventPoller().tick();
  EXPECT_EQ("[[\"second value\", \"/tmp/preview.png\"]]", inspect(eval("$got")));
  EXPECT_EQ(0, RHASH_SIZE(eval("Kelo::GC_PROTECT")));
}

TEST_F(RubyEvents, ClearingReleasesAHandlerThatWaits) {
  // The global keeps the block reachable for Ruby's garbage collector, which does not scan the C++
  // object that holds it.
  const VALUE block = eval("$handler_block = proc { |*a| $got << a }");
  auto *handler = new KeloCef::SceneEventCallback(block);
  const KeloCefApi &api = keloCefApi();
  std::atomic<bool> released{false};
  std::thread waiting([&] {
    KeloCefStringList args = api.KeloCef_stringListNew();
    api.KeloCef_stringListAddItem(args, "/Mat");
    // With true the call blocks this thread until the event has been run or cleared, so the list
    // is deleted and released is set only after that.
    handler->handle(&args, true);
    api.KeloCef_stringListDelete(args);
    released = true;
  });
  ASSERT_TRUE(waitForPending(1));
  // The event can be pending an instant before the thread blocks. The pause gives a handler that
  // wrongly returned at once the time to set released and fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());
  // Has to come before the join: this thread is the one that would tick, so joining first would
  // wait forever. The cleared event is gone for good, as the empty $got after the next tick shows.
  KeloCef::getSceneEventPoller().clear();
  waiting.join();
  EXPECT_TRUE(released.load());
  KeloCef::getSceneEventPoller().tick();
  EXPECT_EQ("[]", inspect(eval("$got")));

  // Without a wait the handler returns at once; the block runs at the tick.
  std::thread([&] {
    KeloCefStringList args = api.KeloCef_stringListNew();
    api.KeloCef_stringListAddItem(args, "x");
    // The list is deleted as soon as this returns, yet the block receives "x" at the later tick,
    // so its items must have been taken over before the return.
    handler->handle(&args, false);
    api.KeloCef_stringListDelete(args);
  }).join();
  KeloCef::getSceneEventPoller().tick();
  EXPECT_EQ("[[\"x\"]]", inspect(eval("$got")));
  delete handler;
}

TEST_F(RubyEvents, PreviewImagesAreWrittenThenAnnounced) {
  eval("Kelo::CALLBACKS[:previewDone] = [proc { |*a| $got << a }]");
  const KUtils::ScratchFolder scratch("kelo-preview");
  ASSERT_FALSE(scratch.path().empty());
  const char *folder = scratch.path().c_str();
  const KeloCefApi &api = keloCefApi();
  const struct {
    int32_t (*handler)(Kelo::KeloRenderer *, void *);
    const char *file;
  } previews[] = {{KeloPlugin::onIesPreviewImageReady, "/ies.png"}, {KeloPlugin::onHdrPreviewImageReady, "/hdr.png"}};
  std::string expected = "[";
  for (const auto &preview : previews) {
    const std::string path = std::string(folder) + preview.file;
    const VALUE value = KeloRuby::utf8String(preview.file);
    KeloCef::protectValue(value);
    KeloCefStringList args = api.KeloCef_stringListNew();
    // The request carries no other path, so this list item tells the image handler where to write
    // the file, and it is also the second argument the subscriber receives.
    api.KeloCef_stringListAddItem(args, path.c_str());
    KeloPlugin::PreviewRequest request;
    // A null result means that no earlier announcement was waiting in the request; a non-null one
    // would be the caller's to discard.
    EXPECT_EQ(nullptr, request.replace(new KeloCef::RubySymbolCallback("previewDone", value, args)));

    Kelo::RendererOptions options;
    Kelo::KeloRenderer renderer(options);
    Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), 8, 6, 1, 1);
    renderer.setImageReadyCallback(preview.handler, &request);
    ASSERT_EQ(0, Kelo::Kelo_KeloRenderer_render(renderer.getHandle()));
    ASSERT_TRUE(waitForPending(1));
    // Unhooked as soon as the announcement is queued, so that no further image reaches the handler
    // with this request.
    renderer.setImageReadyCallback(static_cast<Kelo::KeloRenderer::NotifyFn>(nullptr));
    KeloCef::getSceneEventPoller().tick();

    FILE *png = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, png) << path;
    unsigned char signature[8] = {0};
    EXPECT_EQ(8u, fread(signature, 1, 8, png));
    fclose(png);
    EXPECT_EQ(0, memcmp(signature, "\x89PNG\r\n\x1a\n", 8));
    // Builds the inspect text of $got piece by piece. On the first pass expected is just "[", size
    // 1, so no separator is added; on the second it is longer and ", " comes first. The closing
    // bracket is added at the comparison.
    expected += std::string(expected.size() > 1 ? ", " : "") + "[\"" + preview.file + "\", \"" + path + "\"]";
    unlink(path.c_str());
  }
  EXPECT_EQ(expected + "]", inspect(eval("$got")));
  EXPECT_EQ(0, RHASH_SIZE(eval("Kelo::GC_PROTECT")));
}

// A request replaced before its image came never runs, and neither does one whose file
// cannot be written; both let their value go, on the main thread.
TEST_F(RubyEvents, PreviewRequestsThatAreNotAnnouncedLetTheirValueGo) {
  eval("$got = []; Kelo::CALLBACKS[:previewDone] = [proc { |*a| $got << a }]");
  const KeloCefApi &api = keloCefApi();
  // Protects the value before a callback takes it, because the end of the callback, run or
  // discarded, releases one protection.
  auto announcement = [&](const char *path) {
    const VALUE value = KeloRuby::utf8String(path);
    KeloCef::protectValue(value);
    KeloCefStringList args = api.KeloCef_stringListNew();
    api.KeloCef_stringListAddItem(args, path);
    return new KeloCef::RubySymbolCallback("previewDone", value, args);
  };
  KeloPlugin::PreviewRequest request;
  EXPECT_EQ(nullptr, request.replace(announcement("/first.png")));
  // The second replace hands back the first announcement, which is discarded on this thread. Two
  // values were protected, so one entry is left for the check below.
  KeloPlugin::discardAnnouncement(request.replace(announcement("/no/such/folder/second.png")));
  EXPECT_EQ(1, RHASH_SIZE(eval("Kelo::GC_PROTECT")));

  Kelo::RendererOptions options;
  Kelo::KeloRenderer renderer(options);
  Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), 4, 4, 1, 1);
  renderer.setImageReadyCallback(KeloPlugin::onHdrPreviewImageReady, &request);
  ASSERT_EQ(0, Kelo::Kelo_KeloRenderer_render(renderer.getHandle()));
  // The folder does not exist, so no file can be written, yet one event is still queued: the value
  // may only be released on the main thread, and the tick is what brings it there.
  ASSERT_TRUE(waitForPending(1));
  renderer.setImageReadyCallback(static_cast<Kelo::KeloRenderer::NotifyFn>(nullptr));
  KeloCef::getSceneEventPoller().tick();
  EXPECT_EQ("[]", inspect(eval("$got")));
  EXPECT_EQ(0, RHASH_SIZE(eval("Kelo::GC_PROTECT")));
  EXPECT_EQ(nullptr, request.take()) << "handed on once";
}

int main(int argc, char **argv) {
  // The lambda needs no capture because sdk has static storage. The runner calls it to bind the
  // libraries before the tests use them.
  return KeloPluginTest::runTestsInRuby(argc, argv, [] { return KeloPluginTest::bindLibrariesWithEvents(sdk); });
}
