// Scene handles on threads of their own while other threads delete the scenes they name
// and make new ones under the same id. A handle is read from its scene only while a
// counted reference holds the scene, and a call through a handle acts on the scene the
// handle names, never on one made since under its id. Under the address and thread
// sanitizers (make test-asan, make test-tsan) a read of a freed scene is reported even in
// a run whose values happen to come out right.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kelocef/kelocefapi/tests/exports_library.h"

namespace {

TEST(SceneRegistryThreads, HandlesWhoseScenesOtherThreadsDeleteAndMakeAgain) {
  ASSERT_NE(kelocef_test::exportsLibrary(), nullptr) << dlerror();
  auto sceneNew = API(KeloCef_sceneNew);
  auto sceneGet = API(KeloCef_sceneGet);
  auto sceneGetActive = API(KeloCef_sceneGetActive);
  auto sceneSetActive = API(KeloCef_sceneSetActive);
  auto sceneDelete = API(KeloCef_sceneDelete);
  auto sceneLock = API(KeloCef_sceneLock);
  auto sceneUnlock = API(KeloCef_sceneUnlock);
  const char *const id = "registry race";
  constexpr int kRounds = 50000;

  std::mutex mutex;
  std::set<KeloCefScene> made;
  std::map<KeloCefScene, int> deletions; // the deletions through each handle that succeeded
  auto deletedThrough = [&](KeloCefScene handle) {
    std::lock_guard<std::mutex> guard(mutex);
    ++deletions[handle];
  };
  std::atomic<int> otherActive{0};

  // Makes scenes under the id, never active, and deletes each through its own handle.
  std::thread maker([&] {
    for (int i = 0; i < kRounds; ++i) {
      KeloCefScene scene = sceneNew(id, false);
      if (scene == nullptr) continue;
      {
        std::lock_guard<std::mutex> guard(mutex);
        made.insert(scene);
      }
      if (sceneDelete(scene)) deletedThrough(scene);
    }
  });
  // Deletes or activates whatever the id names at the moment. No other thread activates a
  // scene of the id, so the active scene is then the one this thread named, or none once
  // the maker has deleted it.
  std::thread racer([&] {
    for (int i = 0; i < kRounds; ++i) {
      KeloCefScene scene = sceneGet(id);
      if (scene == nullptr) continue;
      if (i % 2 == 0) {
        if (sceneDelete(scene)) deletedThrough(scene);
      } else if (sceneSetActive(scene)) {
        KeloCefScene active = sceneGetActive();
        if (active != nullptr && active != scene) ++otherActive;
      }
    }
  });
  // Takes handles of what is there and locks through them.
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      KeloCefScene scene = i % 2 ? sceneGetActive() : sceneGet(id);
      sceneLock(scene);
      sceneUnlock(scene);
    }
  });
  maker.join();
  racer.join();
  reader.join();

  ASSERT_FALSE(made.empty());
  int wrong = 0;
  for (KeloCefScene scene : made)
    if (deletions[scene] != 1) ++wrong;
  EXPECT_EQ(wrong, 0) << "of " << made.size() << " scenes, these were not deleted exactly once through their own "
                      << "handle (a handle deleted a scene made since under the id)";
  EXPECT_EQ(otherActive.load(), 0) << "a handle of a deleted scene activated a scene made since under its id";
  EXPECT_EQ(sceneGet(id), nullptr);
  EXPECT_EQ(sceneGetActive(), nullptr);
}

} // namespace
