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
#include "sdk/scoped_lock.h"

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

// The requests that look a plugin up and then rename, copy or overwrite it, while the
// host deletes and re-creates that plugin: a request that finds it gone fails, and one
// that answers success did what it says. The host touches /A only, so what a reply
// reports of the other names can be checked after it.
TEST(RequestDispatcherThreads, ARequestWhosePluginTheHostDeletesFailsCleanly) {
  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  KeloCef::Scene *scene = scenes.newScene("churn", true);
  ASSERT_NE(scene, nullptr);
  std::string made;
  ASSERT_TRUE(scene->createPlugin("TestTex", "/D", made, false, false, false));
  std::atomic<bool> done{false};
  std::thread host([&] {
    while (!done) {
      std::string name;
      scene->createPlugin("TestTex", "/A", name, false, false, false);
      scene->deletePlugin("/A", false, true, true);
    }
  });

  auto ask = [](std::vector<std::string> words) {
    Message request{words[0], std::vector<std::string>(words.begin() + 1, words.end())};
    Message reply;
    KeloCef::handleRequest(request, reply);
    return reply;
  };
  int renamed = 0, copied = 0, overwritten = 0;
  std::vector<std::string> falseSuccesses;
  // Until each request has found the plugin many times (the host's window between a
  // lookup and the use is narrow).
  for (int i = 0; i < 1000000 && (renamed < 300 || copied < 300 || overwritten < 300); ++i) {
    Message reply = ask({"renameAsset", "/A", "/B"});
    if (reply.name == ":resp") {
      ++renamed;
      if (!scene->hasPlugin("/B")) falseSuccesses.push_back("renameAsset: /B is not there");
      scene->deletePlugin("/B", false, true, true);
    }
    reply = ask({"duplicateAsset", "/A", "/C"});
    if (reply.name == ":resp") {
      ++copied;
      if (reply.args.size() != 1 || !scene->hasPlugin(reply.args[0]))
        falseSuccesses.push_back("duplicateAsset: the copy is not there");
      else
        scene->deletePlugin(reply.args[0], false, true, true);
    }
    reply = ask({"overwriteAsset", "/D", "/A"});
    if (reply.name == ":resp") ++overwritten;
    if (!scene->hasPlugin("/D")) {
      falseSuccesses.push_back("overwriteAsset answered " + reply.name + " and /D is gone");
      ASSERT_TRUE(scene->createPlugin("TestTex", "/D", made, false, false, false));
    }
  }
  done = true;
  host.join();
  EXPECT_EQ(falseSuccesses, std::vector<std::string>());
  // The requests did find the plugin now and then.
  EXPECT_GT(renamed, 0);
  EXPECT_GT(copied, 0);
  EXPECT_GT(overwritten, 0);
  scenes.deleteScene("churn");
}

// A plugin is not overwritten with one of its own (or itself): it would be deleted with it
// before the copy, and nothing would be left to copy.
TEST(RequestDispatcherThreads, OverwritingAPluginWithOneOfItsOwnIsRefused) {
  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  KeloCef::Scene *scene = scenes.newScene("own", true);
  ASSERT_NE(scene, nullptr);
  std::string made;
  ASSERT_TRUE(scene->createPlugin("MtlSingleBRDF", "/Mat", made, false, false, false));
  const size_t plugins = scene->plugins().size();
  for (const char *source : {"/Mat", "/Mat/KeloBRDF"}) {
    Message request{"overwriteAsset", {"/Mat", source}};
    Message reply;
    KeloCef::handleRequest(request, reply);
    EXPECT_EQ(reply.name, ":error") << source;
    EXPECT_EQ(reply.args, std::vector<std::string>{std::string(source) +
                                                   " is /Mat or one of its own plugins: it cannot overwrite it"});
    EXPECT_EQ(scene->plugins().size(), plugins) << source;
  }
  scenes.deleteScene("own");
}

// A frame parameter set by a request is stored and its frame rebuilt under one hold of the
// scene's lock, as the host's own setters do: another thread that looks at the plugin
// meanwhile (to render or save it) finds the parameter pointing at its frame texture every
// time, never the bare value the frame has not taken in yet.
TEST(RequestDispatcherThreads, AFrameParameterIsNeverSeenWithoutItsFrame) {
  KeloCef::SceneManager &scenes = KeloCef::KeloCef_getSceneManager();
  KeloCef::Scene *scene = scenes.newScene("frames", true);
  ASSERT_NE(scene, nullptr);
  std::string made;
  ASSERT_TRUE(scene->createPlugin("TestFrame", "/F", made, false, false, false));
  ASSERT_EQ(scene->getPlugin("/F")->params["diffuse"], "/F/diffuse");

  std::atomic<bool> done{false};
  std::thread poll([&] {
    for (int i = 0; i < 2000; ++i) {
      Message request = i % 2 ? Message{"setParam", {"/F", "diffuse", "Color(1, 0, " + std::to_string(i % 7) + ")"}}
                              : Message{"setUserData", {"/F", "diffuse_tex_on", std::to_string(i % 4 / 2)}};
      Message reply;
      KeloCef::handleRequest(request, reply);
      EXPECT_EQ(reply.name, ":resp") << request.name;
    }
    done = true;
  });
  int looks = 0;
  std::vector<std::string> bare;
  while (!done) {
    ScopedLock guard(scene->lockObject());
    const std::string value = scene->getPlugin("/F")->params["diffuse"];
    if (value != "/F/diffuse" && bare.size() < 5) bare.push_back(value);
    ++looks;
  }
  poll.join();
  EXPECT_EQ(bare, std::vector<std::string>()) << "in " << looks << " looks at the plugin";
  std::string colour;
  EXPECT_TRUE(scene->getUserData("/F", "diffuse_color", colour));
  EXPECT_EQ(colour, "Color(1, 0, 4)") << "the last colour set (at 1999) reached the frame";
  scenes.deleteScene("frames");
}

} // namespace
