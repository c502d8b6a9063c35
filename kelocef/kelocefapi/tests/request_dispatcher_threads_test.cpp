// Requests on the poll thread while the host works on the same scenes from its own
// threads: it deletes and re-creates the active scene under the running requests (each
// request holds its scene, so nothing is used after it is freed) and edits the scene the
// way the exports do. Every request gets one reply. Meant for the address and thread
// sanitizers as much as for the plain build.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/request_dispatcher.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"

namespace {

using KeloCef::Message;

TEST(RequestDispatcherThreads, HostDeletesAndEditsTheSceneWhileRequestsRun) {
  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  scenes.newScene("shared", true);
  std::atomic<bool> done{false};

  // The poll thread's part: a cycle of rows that read, write, rename, copy and delete.
  std::atomic<int> answered{0}, withScene{0};
  std::thread poll([&] {
    const std::vector<std::vector<std::string>> cycle = {
        {"createPlugin", "TestTex", "/R"},
        {"setParam", "/R", "color", "Color(1, 0, 0)"},
        {"getParam", "/R", "color"},
        {"setUserData", "/R", "note", "n"},
        {"getPlugin", "/R"},
        {"getPlugins"},
        {"duplicateAsset", "/R", "/R2"},
        {"renameAsset", "/R2", "/R3"},
        {"overwriteAsset", "/R3", "/R"},
        {"findPluginsByType", "texture"},
        {"hasPlugin", "/H"},
        {"purgeUnused", "/R3", "/H"},
        {"deletePlugin", "/R"},
        {"getSceneId"},
        {"assetSelected", "/H"},
        {"updatePluginFromJson", "{\"name\":\"/H\",\"class\":\"TestTex\"}"},
    };
    for (int i = 0; i < 1500; ++i) {
      const std::vector<std::string> &row = cycle[i % cycle.size()];
      Message request{row[0], std::vector<std::string>(row.begin() + 1, row.end())};
      Message reply;
      KeloCef::handleRequest(request, reply);
      if (reply.name == ":resp" || reply.name == ":error") ++answered;
      if (reply.args.empty() || reply.args.back() != "No active scene") ++withScene;
    }
    done = true;
  });

  // The host: deletes the active scene and makes it again.
  std::thread registry([&] {
    while (!done) {
      scenes.deleteScene("shared");
      std::this_thread::yield();
      scenes.newScene("shared", true);
    }
  });

  // The host: edits whichever scene is active, through the operations the exports use.
  std::thread editor([&] {
    for (int i = 0; !done; ++i) {
      KeloCef::SceneRef scene = scenes.getActiveRef();
      if (!scene) continue;
      std::string name;
      scene->createPlugin("TestTex", "/H", name, false, true, false);
      if (scene->setParam("/H", "color", i % 2 ? "Color(0, 1, 0)" : "Color(0, 0, 1)"))
        KeloCef::applyFrameHandlers(*scene.get(), "/H");
      scene->renamePlugin("/H", "/H_moved", true);
      scene->deletePlugin("/H_moved", true, true, true);
    }
  });

  poll.join();
  registry.join();
  editor.join();
  EXPECT_EQ(answered.load(), 1500);
  EXPECT_GT(withScene.load(), 0);
  scenes.deleteScene("shared");
}

} // namespace
