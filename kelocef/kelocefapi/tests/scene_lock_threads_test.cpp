// A host's scene lock through a handle whose scene was deleted while the host held it:
// each lock is matched by its own unlock, so the host keeps the scene locked until its
// last unlock. Another thread that got the scene before the deletion (the interface
// application's request thread holds the active scene counted while it waits) must not
// get in early.

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/scene_manager.h"

namespace {

// Whether another thread could take the scene's lock at this moment.
bool freeForAnotherThread(const KeloCef::SceneRef &scene) {
  return std::async(std::launch::async,
                    [&] {
                      std::unique_lock<std::recursive_mutex> taken(scene->lockObject(), std::try_to_lock);
                      return taken.owns_lock();
                    })
      .get();
}

TEST(SceneLockThreads, LocksThroughTheHandleOfASceneDeletedWhileHeldAreEachLeftByTheirOwnUnlock) {
  KeloCefScene scene = KeloCef_sceneNew("held while deleted", false);
  ASSERT_NE(scene, nullptr);
  const KeloCef::SceneRef other = KeloCef::KeloCef_getSceneManager().getSceneRef("held while deleted");
  ASSERT_TRUE(other);

  KeloCef_sceneLock(scene);
  ASSERT_TRUE(KeloCef_sceneDelete(scene));
  KeloCef_sceneLock(scene); // the host's nested hold, say inside a helper
  KeloCef_sceneUnlock(scene);
  EXPECT_FALSE(freeForAnotherThread(other)) << "the nested unlock left the first hold's lock";
  KeloCef_sceneUnlock(scene);
  EXPECT_TRUE(freeForAnotherThread(other));
  // Nothing is held any more: a further unlock and lock through the handle do nothing.
  KeloCef_sceneUnlock(scene);
  KeloCef_sceneLock(scene);
  EXPECT_TRUE(freeForAnotherThread(other));
  EXPECT_EQ(KeloCef_sceneGetPlugin(scene, "/a"), nullptr);
}

} // namespace
