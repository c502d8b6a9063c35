// Operations on plugins and their events: closures and children, deletion, purging,
// renaming, duplication, creation, merging and the root of a merged set.

#include <gtest/gtest.h>

#include <thread>

#include "kelocef/kelocefapi/plugin_merge.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

using namespace KeloCef;
using kelocef_test::EventLog;
using kelocef_test::RaisedEvent;

namespace {

class Operations : public testing::Test {
protected:
  void SetUp() override {
    EventLog::instance().listenToSceneEvents();
    EventLog::instance().clear();
  }
  PluginRecord *add(const std::string &name, const std::string &cls = "TestAll", const std::string &type = "material") {
    PluginRecord *p = scene.newPlugin(cls, name, type, false);
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto &entry : scene.plugins()) out.push_back(entry.first);
    return out;
  }
  static std::vector<RaisedEvent> events() { return EventLog::instance().events(); }
  static std::vector<std::string> namesOf(const PluginList &list) {
    std::vector<std::string> out;
    for (PluginRecord *p : list) out.push_back(p->name);
    return out;
  }

  Scene scene{"operations"};
};

TEST_F(Operations, ClosureAndChildren) {
  add("/a");
  add("/a/b");
  add("/a/b/c");
  add("/ab");
  EXPECT_EQ(namesOf(scene.getChildren("/a")), (std::vector<std::string>{"/a/b", "/a/b/c"}));
  EXPECT_TRUE(scene.getChildren("/ab").empty());

  scene.getPlugin("/a")->params["texlist"] = "List(/ab,/nowhere)";
  scene.getPlugin("/ab")->params["tex"] = "/a/b";
  scene.getPlugin("/a/b")->userData["ud_ref"] = "/a"; // a cycle
  scene.getPlugin("/a/b")->params["s"] = "/a/b/c";    // a string is no reference
  PluginList closure;
  scene.getReferenceClosure("/a", closure);
  EXPECT_EQ(namesOf(closure), (std::vector<std::string>{"/a", "/a/b", "/ab"}));
  closure.clear();
  scene.getReferenceClosure("/missing", closure);
  EXPECT_TRUE(closure.empty());
  PluginRefMap refs;
  scene.getReferenceClosureMap("/ab", refs);
  EXPECT_EQ(refs.size(), 3u);
}

TEST_F(Operations, DeleteWithChildrenAndReferences) {
  add("/Mat");
  add("/Mat/Tex", "TestTex", "texture");
  PluginRecord *other = add("/Other");
  other->params["texlist"] = "List(/Keep,/Mat,/Mat/Tex)";
  other->params["tex"] = "/Mat/Tex";
  ASSERT_TRUE(scene.deletePlugin("/Mat", true, true, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Other"}));
  EXPECT_EQ(other->params["texlist"], "List(/Keep)");
  EXPECT_EQ(other->params["tex"], "");
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"pluginDeleted", {"/Mat", "material", "TestAll"}, false}}));

  EventLog::instance().clear();
  EXPECT_FALSE(scene.deletePlugin("/Mat", true, true, true));
  EXPECT_TRUE(events().empty());
}

TEST_F(Operations, DeleteWithoutChildren) {
  add("/Mat");
  add("/Mat/Tex", "TestTex", "texture");
  PluginRecord *other = add("/Other");
  other->params["tex"] = "/Mat/Tex";
  other->params["texlist"] = "List(/Mat,/X)";
  ASSERT_TRUE(scene.deletePlugin("/Mat", false, true, false));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Mat/Tex", "/Other"}));
  // The rewrite rule with an empty new name, as it stands: the child reference
  // loses its parent's part.
  EXPECT_EQ(other->params["tex"], "/Tex");
  EXPECT_EQ(other->params["texlist"], "List(/X)");
  EXPECT_TRUE(events().empty());

  other->params["tex"] = "/Mat/Tex";
  ASSERT_TRUE(scene.deletePlugin("/Mat/Tex", false, false, false));
  EXPECT_EQ(other->params["tex"], "/Mat/Tex"); // references kept
}

TEST_F(Operations, Purge) {
  add("/M1");
  add("/M1/child", "TestTex", "texture");
  add("/T1", "TestTex", "texture");
  add("/T2", "TestTex", "texture");
  add("/Kept");
  add("/KeptTex", "TestTex", "texture");
  add("/Shared", "TestTex", "texture");
  PluginRecord *user = add("/User");
  user->params["tex"] = "/Kept";
  user->params["texlist"] = "List(/M1/child)";
  scene.getPlugin("/Kept")->params["tex"] = "/KeptTex";
  scene.getPlugin("/T2")->params["tex"] = "/Shared";

  ASSERT_TRUE(scene.purgeUnused({"/M1", "/T1", "/T2", "/Kept", "/KeptTex", "/missing"}, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Kept", "/KeptTex", "/Shared", "/User"}));
  EXPECT_EQ(user->params["texlist"], "List()"); // the purged child's reference is cleared
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"assetsPurged", {"material", "/M1"}, false},
                                                {"assetsPurged", {"texture", "/T1", "/T2"}, false}}));

  EventLog::instance().clear();
  EXPECT_FALSE(scene.purgeUnused({"/missing"}, true));
  EXPECT_FALSE(scene.purgeUnusedPlugins({}, true));
  EXPECT_TRUE(events().empty());
}

TEST_F(Operations, PurgeCandidateWithItsChild) {
  add("/A");
  add("/A/x", "TestTex", "texture");
  scene.getPlugin("/A")->params["tex"] = "/A/x";
  ASSERT_TRUE(scene.purgeUnused({"/A", "/A/x"}, true));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"assetsPurged", {"material", "/A"}, false},
                                                {"assetsPurged", {"texture", "/A/x"}, false}}));
}

TEST_F(Operations, DeleteByType) {
  add("/S1", "TestAll", "settings");
  add("/S2", "TestAll", "settings");
  add("/M");
  scene.getPlugin("/M")->params["texlist"] = "List(/S1)";
  EXPECT_TRUE(scene.deletePluginsOfType("render_channel", true));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(scene.deletePluginsOfType("settings", true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/M"}));
  EXPECT_EQ(scene.getPlugin("/M")->params["texlist"], "List()");
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"assetsPurged", {"settings", "/S1", "/S2"}, false}}));
}

TEST_F(Operations, Rename) {
  PluginRecord *a = add("/A");
  add("/A/x", "TestTex", "texture");
  add("/AB");
  PluginRecord *other = add("/O");
  other->params["texlist"] = "List(/A,/AB,/A/x)";
  other->userData["ud_ref"] = "/A/x";
  ASSERT_TRUE(scene.renamePlugin("/A", "/B", true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/AB", "/B", "/B/x", "/O"}));
  EXPECT_EQ(a->name, "/B"); // the record keeps its identity
  EXPECT_EQ(scene.getPlugin("/B"), a);
  EXPECT_EQ(other->params["texlist"], "List(/B,/AB,/B/x)");
  EXPECT_EQ(other->userData["ud_ref"], "/B/x");
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"pluginRenamed", {"/A", "/B"}, false}}));

  // Below itself.
  ASSERT_TRUE(scene.renamePlugin("/B", "/B/C", false));
  EXPECT_EQ(names(), (std::vector<std::string>{"/AB", "/B/C", "/B/C/x", "/O"}));

  // Onto a taken name: nothing changes, nothing is raised.
  EventLog::instance().clear();
  EXPECT_FALSE(scene.renamePlugin("/AB", "/O", true));
  EXPECT_TRUE(events().empty());

  // A missing old name still succeeds and tells so.
  EXPECT_TRUE(scene.renamePlugin("/nobody", "/somebody", true));
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"pluginRenamed", {"/nobody", "/somebody"}, false}}));

  // Without a leading "/", and cleaned.
  ASSERT_TRUE(scene.renamePlugin("/AB", "B:x", false));
  EXPECT_NE(scene.getPlugin("B_x"), nullptr);
  EXPECT_FALSE(scene.renamePlugin("B_x", "/bad\xe9", false));
  EXPECT_FALSE(scene.renamePlugin("B_x", "", false));
}

TEST_F(Operations, RenameWhoseChildWouldLandOnATakenName) {
  add("/A");
  add("/A/x");
  add("/B/x"); // /B itself is free
  scene.getPlugin("/B/x")->params["tex"] = "/A/x";
  EventLog::instance().clear();
  EXPECT_FALSE(scene.renamePlugin("/A", "/B", true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/A", "/A/x", "/B/x"}));
  EXPECT_EQ(scene.getPlugin("/B/x")->params["tex"], "/A/x");
  EXPECT_TRUE(events().empty());
}

TEST_F(Operations, Duplicate) {
  PluginRecord *mat = add("/Mat");
  add("/Mat/KeloBRDF");
  add("/Shared", "TestTex", "texture");
  mat->params["texlist"] = "List(/Mat/KeloBRDF,/Shared)";
  mat->params["f"] = "0.5";
  std::string name;
  ASSERT_TRUE(scene.duplicatePlugin("/Mat", "", name, true));
  EXPECT_EQ(name, "/Mat#1");
  EXPECT_EQ(names(), (std::vector<std::string>{"/Mat", "/Mat#1", "/Mat#1/KeloBRDF", "/Mat/KeloBRDF", "/Shared"}));
  EXPECT_EQ(scene.getPlugin("/Mat#1")->params["texlist"], "List(/Mat#1/KeloBRDF,/Shared)");
  EXPECT_EQ(scene.getPlugin("/Mat#1")->params["f"], "0.5");
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"pluginUpdated", {"/Mat#1"}, false}}));
  ASSERT_TRUE(scene.duplicatePlugin("/Mat", "", name, false));
  EXPECT_EQ(name, "/Mat#2");
  ASSERT_TRUE(scene.duplicatePlugin("/Mat", "/Copy", name, false));
  EXPECT_EQ(name, "/Copy");
  EXPECT_NE(scene.getPlugin("/Copy/KeloBRDF"), nullptr);

  // A missing plugin copies nothing and still reports the unique name.
  EventLog::instance().clear();
  ASSERT_TRUE(scene.duplicatePlugin("/Nothing", "", name, true));
  EXPECT_EQ(name, "/Nothing");
  EXPECT_EQ(scene.getPlugin("/Nothing"), nullptr);
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"pluginUpdated", {"/Nothing"}, false}}));

  // An invalid new name makes the copy fail.
  EXPECT_FALSE(scene.duplicatePlugin("/Mat", "bad", name, true));
}

TEST_F(Operations, CreatePlugin) {
  std::string name;
  ASSERT_TRUE(scene.createPlugin("TestAll", "m", name, false, true, false));
  EXPECT_EQ(name, "/m");
  ASSERT_TRUE(scene.createPlugin("TestAll", "/m", name, false, true, false));
  EXPECT_EQ(name, "/m1");
  EXPECT_EQ(scene.createPluginName("TestAll", "/x:y", false, false, false), "/x_y");
  EXPECT_EQ(scene.createPluginName("Undescribed", "/u", false, true, false), "");
  EXPECT_FALSE(scene.createPlugin("TestAll", "/bad\xff", name, false, true, false));
  EXPECT_EQ(events(), (std::vector<RaisedEvent>{{"pluginUpdated", {"/m"}, false}, {"pluginUpdated", {"/m1"}, false}}));
}

TEST_F(Operations, MergeWithoutUpdate) {
  add("/Mat");
  Scene source("merge-source");
  source.newPlugin("TestAll", "/Mat", "material", false)->params["texlist"] = "List(/Mat/Tex,/Free)";
  source.newPlugin("TestTex", "/Mat/Tex", "texture", false);
  source.newPlugin("TestTex", "/Free", "texture", false);
  std::string root = "/Mat";
  std::set<std::string> merged;
  ASSERT_TRUE(mergeLoadedPlugins(scene, source, root, &merged, false));
  EXPECT_EQ(root, "/Mat#1");
  EXPECT_EQ(merged, (std::set<std::string>{"/Free", "/Mat#1"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Free", "/Mat", "/Mat#1", "/Mat#1/Tex"}));
  EXPECT_EQ(scene.getPlugin("/Mat#1")->params["texlist"], "List(/Mat#1/Tex,/Free)");
  EXPECT_EQ(scene.getPlugin("/Mat#1")->owner, &scene);
  EXPECT_TRUE(source.plugins().empty());
  EXPECT_TRUE(events().empty());

  std::string top;
  ASSERT_TRUE(findRootPlugin(scene, merged, top));
  EXPECT_EQ(top, "/Mat#1");
  EXPECT_FALSE(findRootPlugin(scene, {"/Free", "/Mat"}, top));
  ASSERT_TRUE(findRootPlugin(scene, {"/Mat"}, top));
  EXPECT_EQ(top, "/Mat");
}

TEST_F(Operations, MergeWithUpdate) {
  PluginRecord *same = add("/Same");
  same->params["f"] = "1";
  same->params["i"] = "2";
  same->userData["ud_b"] = "1";
  PluginRecord *other = add("/Other");
  other->params["f"] = "1";
  add("/Other/child");
  Scene source("merge-update");
  source.newPlugin("TestAll", "/Same", "material", false)->params["f"] = "5";
  source.newPlugin("TestTex", "/Other", "texture", false)->params["color"] = "Color(1, 0, 0)";
  std::string root;
  ASSERT_TRUE(mergeLoadedPlugins(scene, source, root, nullptr, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Other", "/Same"})); // the other class went with its child
  PluginRecord *merged = scene.getPlugin("/Same");
  EXPECT_EQ(merged->params, (ValueMap{{"f", "5"}, {"i", "2"}}));
  EXPECT_EQ(merged->userData, (ValueMap{{"ud_b", "1"}}));
  EXPECT_EQ(scene.getPlugin("/Other")->className, "TestTex");
  EXPECT_EQ(scene.getPlugin("/Other")->params, (ValueMap{{"color", "Color(1, 0, 0)"}}));
}

// Events come after the lock is left: a handler may call into the scene, or wait for
// another thread that needs the scene's lock.
TEST_F(Operations, HandlersRunWithoutTheSceneLock) {
  static Scene *target = nullptr;
  static std::string seen;
  target = &scene;
  EventLog::instance().listen("pluginDeleted");
  static bool registered = false;
  if (!registered) {
    registered = true;
    registerEventHandler("pluginDeleted", [](const std::vector<std::string> &args, bool) {
      if (target == nullptr) return;
      // Another thread takes the scene's lock while this handler waits for it.
      std::thread other([] {
        target->lock();
        seen = target->hasPlugin("/Gone") ? "still there" : "gone";
        target->unlock();
      });
      other.join();
      // And the handler itself calls back into the scene.
      std::string name;
      target->createPlugin("TestTex", args[0] + "-again", name, false, false, false);
    });
  }
  add("/Gone");
  ASSERT_TRUE(scene.deletePlugin("/Gone", true, false, true));
  target = nullptr;
  EXPECT_EQ(seen, "gone");
  EXPECT_TRUE(scene.hasPlugin("/Gone-again"));
}

} // namespace
