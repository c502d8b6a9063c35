// Scenes shared between threads: the host's thread and the thread that serves the
// interface application edit one scene, create and delete scenes, and hold records
// that others delete. Run under ThreadSanitizer by `make test-tsan`.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

using namespace KeloCef;

namespace {

// In its own process (each test runs alone under ctest) this is the first use of the
// descriptions: every thread must get the one loaded instance.
TEST(SceneThreads, DescriptionsLoadOnceForConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  std::vector<const PluginDescriptions *> seen(8, nullptr);
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = &PluginDescriptions::instance();
      EXPECT_NE(findParamDescription("TestAll", "f"), nullptr);
    });
  go = true;
  for (auto &t : threads) t.join();
  for (const PluginDescriptions *d : seen) EXPECT_EQ(d, seen[0]);
  EXPECT_EQ(seen[0]->getVersion(), 8);
}

TEST(SceneThreads, TwoThreadsEditOneScene) {
  kelocef_test::EventLog::instance().listenToSceneEvents();
  Scene scene("shared");
  auto work = [&scene](const std::string &prefix) {
    for (int i = 0; i < 200; ++i) {
      const std::string name = prefix + std::to_string(i);
      std::string created;
      ASSERT_TRUE(scene.createPlugin("TestAll", name, created, false, true, false));
      scene.setParam(created, "f", std::to_string(i));
      scene.setUserData(created, "note", "x");
      std::string json;
      scene.getPluginsJSON(json);
      if (i % 3 == 0) {
        std::string copy;
        scene.duplicatePlugin(created, "", copy, true);
        scene.renamePlugin(copy, created + "/renamed", true);
      }
      if (i % 2 == 0) scene.deletePlugin(created, true, true, true);
    }
    scene.purgeUnused({prefix + "1", prefix + "3"}, true);
  };
  std::thread a(work, "/a");
  std::thread b(work, "/b");
  a.join();
  b.join();
  // Of each thread's plugins the odd ones stay, less the two purged, and the renamed
  // copies below the odd multiples of 3 other than the purged /x3.
  PluginList materials;
  scene.findPluginsByType("material", materials);
  size_t plain = 0, renamed = 0;
  for (PluginRecord *p : materials) (p->name.find("/renamed") == std::string::npos ? plain : renamed)++;
  EXPECT_EQ(plain, 2u * (100 - 2));
  EXPECT_EQ(renamed, 2u * 32);
}

TEST(SceneThreads, ManagerUsedFromSeveralThreads) {
  SceneManager manager;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string id = "scene" + std::to_string((t * 7 + i) % 5);
        switch (i % 4) {
        case 0: manager.newScene(id, i % 8 == 0); break;
        case 1: manager.setActive(id); break;
        case 2:
          if (SceneRef active = manager.getActiveRef()) {
            std::string name;
            active->createPlugin("TestTex", "/t", name, false, false, false);
          }
          break;
        default: manager.deleteScene(id);
        }
        manager.getOrCreateScene("shared", false);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_NE(manager.getScene("shared"), nullptr);
}

TEST(SceneThreads, ManagerRegistryAndActiveScene) {
  SceneManager manager;
  Scene *a = manager.newScene("a", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(manager.newScene("a", false), nullptr);
  EXPECT_EQ(manager.getActive(), a);
  EXPECT_EQ(manager.getOrCreateScene("a", false), a);
  Scene *b = manager.getOrCreateScene("b", true);
  EXPECT_EQ(manager.getActive(), b);
  EXPECT_FALSE(manager.setActive("none"));
  EXPECT_EQ(manager.getActive(), nullptr);
  EXPECT_TRUE(manager.setActive("a"));
  EXPECT_TRUE(manager.deleteScene("a"));
  EXPECT_EQ(manager.getActive(), nullptr);
  EXPECT_EQ(manager.getScene("a"), nullptr);
  EXPECT_FALSE(manager.deleteScene("a"));
  EXPECT_EQ(&KeloCef_getSceneManager(), &KeloCef_getSceneManager());
}

// A record held by a reference outlives its deletion from the scene; a scene held by a
// reference outlives its deletion from the manager.
TEST(SceneThreads, HeldRecordsOutliveTheirDeletion) {
  SceneManager manager;
  Scene *scene = manager.newScene("held", false);
  std::string name;
  ASSERT_TRUE(scene->createPlugin("TestAll", "/P", name, false, false, false));
  scene->getPlugin("/P")->params["f"] = "1.5";
  PluginRefMap held;
  scene->getReferenceClosureMap("/P", held);
  SceneRef sceneHeld = manager.getSceneRef("held");

  std::thread deleter([&] {
    scene->deletePlugin("/P", false, true, true);
    manager.deleteScene("held");
  });
  deleter.join();
  EXPECT_EQ(sceneHeld->getPlugin("/P"), nullptr);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.begin()->second->params.at("f"), "1.5");
  EXPECT_EQ(held.begin()->second->refCount.load(), 1);
}

} // namespace
