// Requests on the poll thread while the host works on the same scenes from its own
// threads: it deletes and re-creates the active scene under the running requests (each
// request holds its scene, so nothing is used after it is freed) and edits the scene the
// way the exports do. Every request gets one reply. Meant for the address and thread
// sanitizers as much as for the plain build.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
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

  // The poll thread's part: a cycle of rows that read, write, rename, copy and delete,
  // each with the replies it may get while the host changes the scene under it: what
  // the row does, or its own failure text (or "No active scene" while there is none).
  struct Row {
    std::vector<std::string> request;
    const char *answers; // a regular expression over the reply as name|arg|arg
  };
  const std::vector<Row> cycle = {
      {{"createPlugin", "TestTex", "/R"}, R"(:resp\|/R|:error\|Unable to create plugin "/R" of class "TestTex")"},
      {{"setParam", "/R", "color", "Color(1, 0, 0)"},
       R"(:resp|:error\|Failed to setParam /R::color=Color\(1, 0, 0\)\n)"},
      {{"getParam", "/R", "color"}, R"(:resp\|Color\(1, 0, 0\)|:error\|Plugin: /R Param:color -- NOT FOUND\n)"},
      {{"setUserData", "/R", "note", "n"}, R"(:resp|:error\|Failed to setUserData /R::note=n\n)"},
      {{"getPlugin", "/R"}, R"(:resp\|\{.*\}|:error\|Could not find plugin by name "/R"\n)"},
      {{"getPlugins"}, R"(:resp\|\{.*\})"},
      {{"duplicateAsset", "/R", "/R2"}, R"(:resp\|/R2(#\d+)?|:error\|/R does not exist in this scene\. )"},
      {{"renameAsset", "/R2", "/R3"}, R"(:resp\|/R3|:error\|.*/R2.*)"},
      {{"overwriteAsset", "/R3", "/R"}, R"(:resp\|/R3|:error\|.*(/R3|/R) does not exist in this scene\. .*)"},
      {{"findPluginsByType", "texture"}, R"(:resp\|\{.*\})"},
      {{"hasPlugin", "/H"}, R"(:resp(\|true)?)"},
      {{"purgeUnused", "/R3", "/H"}, R"(:resp\|[01])"},
      {{"deletePlugin", "/R"}, R"(:resp\|[01])"},
      {{"getSceneId"}, R"(:resp\|(shared)?)"},
      {{"assetSelected", "/H"}, R"(:resp)"},
      {{"updatePluginFromJson", "{\"name\":\"/H\",\"class\":\"TestTex\"}"},
       R"(:resp\|/H|:error\|/H doesn't exist in the scene- we can't update it\.)"},
  };
  std::atomic<int> answered{0}, withScene{0};
  std::vector<std::string> unexpected;
  std::thread poll([&] {
    for (int i = 0; i < 1500; ++i) {
      const Row &row = cycle[i % cycle.size()];
      Message request{row.request[0], std::vector<std::string>(row.request.begin() + 1, row.request.end())};
      Message reply;
      KeloCef::handleRequest(request, reply);
      std::string text = reply.name;
      for (const std::string &arg : reply.args) text += "|" + arg;
      const bool noScene = reply.name == ":error" && !reply.args.empty() && reply.args.back() == "No active scene";
      if (reply.name == ":resp" || reply.name == ":error") ++answered;
      if (!noScene) ++withScene;
      if (!noScene && !std::regex_match(text, std::regex(row.answers))) unexpected.push_back(text);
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
  EXPECT_EQ(unexpected, std::vector<std::string>());
  scenes.deleteScene("shared");
}

} // namespace
