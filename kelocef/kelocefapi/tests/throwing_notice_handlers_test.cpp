// Host handlers that throw (an int, which no code of the library expects) on the events that
// tell of a change already made: the call that made the change still reports what it did,
// and the handlers after the throwing one still get the event.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/tests/exports_library.h"
#include "kelocef/kelocefapi/zoui_event_handler.h"

namespace {

class Handler : public zoui::EventHandler {
public:
  Handler(const char *name, bool throws) : throws_(throws) {
    eventName = API(KeloCef_stringNew)("");
    responses = API(KeloCef_stringListNew)();
    API(KeloCef_registerEvent)(name, this);
  }
  void handle(KeloCefStringList *args, bool) override {
    if (throws_) throw 42;
    std::lock_guard<std::mutex> guard(mutex_);
    seen_.push_back(API(KeloCef_stringListGetItem)(*args, 0));
  }
  void respond() override {}
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(seen_, {});
  }

private:
  bool throws_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(ThrowingNoticeHandlers, TheChangeIsReportedAsMade) {
  ASSERT_NE(kelocef_test::exportsLibrary(), nullptr) << dlerror();
  // Registered for the whole program: registrations cannot be taken back.
  static Handler *thrower[] = {new Handler("pluginUpdated", true), new Handler("pluginRenamed", true),
                               new Handler("pluginDeleted", true)};
  static Handler *updated = new Handler("pluginUpdated", false);
  static Handler *deleted = new Handler("pluginDeleted", false);
  (void)thrower;
  KeloCefScene scene = API(KeloCef_sceneNew)("throwing", false);
  ASSERT_NE(scene, nullptr);

  KeloCefPlugin plugin = API(KeloCef_sceneNewPlugin)(scene, "/m", "LightSphere", false);
  EXPECT_NE(plugin, nullptr);
  EXPECT_EQ(updated->take(), std::vector<std::string>{"/m"});
  EXPECT_TRUE(API(KeloCef_pluginSetParam)(scene, plugin, "intensity", "2"));
  EXPECT_TRUE(API(KeloCef_sceneRenamePlugin)(scene, "/m", "/n"));
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/n"), nullptr);
  KeloCefString copy = API(KeloCef_stringNew)("");
  EXPECT_TRUE(API(KeloCef_sceneDuplicatePlugin)(scene, "/n", "/o", copy));
  EXPECT_TRUE(API(KeloCef_sceneDeletePlugin)(scene, "/n"));
  EXPECT_EQ(deleted->take(), std::vector<std::string>{"/n"});
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(scene, "/n"), nullptr);
  API(KeloCef_stringDelete)(copy);
  EXPECT_TRUE(API(KeloCef_sceneDelete)(scene));
}

} // namespace
