// Iterators hold the scene's lock while they live: another thread's scene operation waits
// until every iterator of that scene is deleted (run under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelocef/kelocefapi/tests/exports_library.h"

namespace {

using namespace std::chrono_literals;

TEST(SceneExportsThreads, IteratorsHoldTheSceneLock) {
  ASSERT_NE(kelocef_test::exportsLibrary(), nullptr) << dlerror();
  KeloCefScene scene = API(KeloCef_sceneNew)("iterator-lock", false);
  ASSERT_NE(scene, nullptr);
  ASSERT_NE(API(KeloCef_sceneNewPlugin)(scene, "/first", "LightSphere", false), nullptr);

  KeloCefSceneIterator begin = API(KeloCef_sceneBegin)(scene);
  KeloCefSceneIterator end = API(KeloCef_sceneEnd)(scene);
  KeloCefParamIterator params = API(KeloCef_pluginBeginParams)(scene, API(KeloCef_sceneIteratorDeref)(begin));
  KeloCefSceneIterator copy = API(KeloCef_sceneIteratorCopy)(begin);
  auto newPlugin = API(KeloCef_sceneNewPlugin);
  std::atomic<bool> created{false};
  std::thread other([&] {
    EXPECT_NE(newPlugin(scene, "/second", "LightSphere", false), nullptr);
    created = true;
  });
  // Each deletion leaves the lock once; the other thread goes on after the last.
  auto stillWaiting = [&](const char *alive) {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(created) << alive << " is still alive";
  };
  stillWaiting("every iterator");
  API(KeloCef_sceneIteratorDelete)(begin);
  stillWaiting("the end iterator");
  API(KeloCef_sceneIteratorDelete)(end);
  stillWaiting("the parameter iterator");
  API(KeloCef_paramIteratorDelete)(params);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(created) << "the copy still holds the lock after its original was deleted";
  API(KeloCef_sceneIteratorDelete)(copy);
  other.join();
  EXPECT_TRUE(created);
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/second"), nullptr);
  EXPECT_TRUE(API(KeloCef_sceneDelete)(scene));
}

} // namespace
