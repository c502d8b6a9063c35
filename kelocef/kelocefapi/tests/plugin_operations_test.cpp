// Operations on plugins and their events: closures and children, deletion, purging,
// renaming, duplication, creation, merging and the root of a merged set.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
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
  add("/Missing", "TestTex", "texture");
  PluginRecord *other = add("/Other");
  other->params["texlist"] = "List(/Keep,/Mat,/Mat/Tex,/Mat/Missing,/Missing)";
  other->params["tex"] = "/Mat/Tex";
  other->userData["ud_ref"] = "/Mat/Missing"; // dangling below the deleted plugin
  ASSERT_TRUE(scene.deletePlugin("/Mat", true, true, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Missing", "/Other"}));
  EXPECT_EQ(other->params["texlist"], "List(/Keep,/Missing)");
  EXPECT_EQ(other->params["tex"], "");
  EXPECT_EQ(other->userData["ud_ref"], ""); // cleared, not retargeted to /Missing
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
  other->userData["ud_ref"] = "/Mat/Missing";
  add("/Missing", "TestTex", "texture");
  ASSERT_TRUE(scene.deletePlugin("/Mat", false, true, false));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Mat/Tex", "/Missing", "/Other"}));
  // The child stays, and so does the reference to it; the dangling one below the
  // deleted plugin is cleared, never cut to the unrelated "/Missing" or "/Tex".
  EXPECT_EQ(other->params["tex"], "/Mat/Tex");
  EXPECT_EQ(other->userData["ud_ref"], "");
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

TEST_F(Operations, ReferencesBetweenChildrenFollowRenameAndCopy) {
  // References held by the children themselves, to a sibling and back to the root, and
  // a dangling one below the root: each follows the moved or copied subtree.
  PluginRecord *mat = add("/Mat");
  PluginRecord *a = add("/Mat/a");
  add("/Mat/b");
  mat->params["tex"] = "/Mat/a";
  a->params["texlist"] = "List(/Mat/b,/Mat,/Mat/gone)";
  std::string copy;
  ASSERT_TRUE(scene.duplicatePlugin("/Mat", "/Copy", copy, false));
  EXPECT_EQ(scene.getPlugin("/Copy")->params["tex"], "/Copy/a");
  ASSERT_NE(scene.getPlugin("/Copy/b"), nullptr) << "reached through the child's reference";
  EXPECT_EQ(scene.getPlugin("/Copy/a")->params["texlist"], "List(/Copy/b,/Copy,/Copy/gone)");
  EXPECT_EQ(a->params["texlist"], "List(/Mat/b,/Mat,/Mat/gone)") << "the original is untouched";

  ASSERT_TRUE(scene.renamePlugin("/Mat", "/Moved", false));
  EXPECT_EQ(scene.getPlugin("/Moved")->params["tex"], "/Moved/a");
  EXPECT_EQ(a->params["texlist"], "List(/Moved/b,/Moved,/Moved/gone)");
  EXPECT_EQ(scene.getPlugin("/Copy/a")->params["texlist"], "List(/Copy/b,/Copy,/Copy/gone)");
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

// The root by its rule, straight from the closures: the names are taken in order and each
// takes the other names its closure holds out of the candidates; the answer is the one
// left when a step leaves one.
bool rootByClosures(PluginContainer &container, const std::set<std::string> &names, std::string &out) {
  if (names.size() == 1) {
    out = *names.begin();
    return true;
  }
  std::set<std::string> candidates = names;
  for (const std::string &name : names) {
    PluginRefMap closure;
    container.getReferenceClosureMap(name, closure);
    bool removed = false;
    for (const std::string &other : names)
      if (other != name && closure.count(other)) removed |= candidates.erase(other) > 0;
    if (removed && candidates.size() == 1) {
      out = *candidates.begin();
      return true;
    }
  }
  return false;
}

// Random reference graphs (chains, shared children, cycles, self references, plugins
// outside the loaded set) give the root of the rule, and a chain of 20,000 plugins whose
// leaves sort first takes one walk, not a closure per plugin.
TEST_F(Operations, RootOfTheLoadedPluginsFollowsTheRule) {
  std::mt19937 random(11);
  for (int round = 0; round < 400; ++round) {
    Scene graph("graph");
    const int count = 1 + static_cast<int>(random() % 7);
    std::vector<std::string> all;
    for (int i = 0; i < count; ++i) all.push_back("/P" + std::to_string(i));
    for (const std::string &name : all) {
      std::string list;
      for (const std::string &other : all)
        if (random() % 4 == 0) list += (list.empty() ? "" : ",") + other;
      graph.newPlugin("TestAll", name, "material", false)->params["texlist"] = "List(" + list + ")";
    }
    std::set<std::string> loaded;
    for (const std::string &name : all)
      if (random() % 3 != 0) loaded.insert(name);
    if (random() % 5 == 0) loaded.insert("/Missing");
    std::string expected = "unset", got = "unset";
    const bool found = rootByClosures(graph, loaded, expected);
    EXPECT_EQ(findRootPlugin(graph, loaded, got), found) << round;
    EXPECT_EQ(got, expected) << round;
  }
  Scene chain("chain");
  std::set<std::string> loaded;
  const int length = 20000;
  for (int i = 0; i < length; ++i) {
    char name[16], next[16];
    std::snprintf(name, sizeof name, "/C%05d", length - i);
    std::snprintf(next, sizeof next, "/C%05d", length - i - 1);
    chain.newPlugin("TestAll", name, "material", false)->params["tex"] = i + 1 < length ? next : "";
    loaded.insert(name);
  }
  std::string top;
  ASSERT_TRUE(findRootPlugin(chain, loaded, top));
  EXPECT_EQ(top, "/C20000");
}

// The merge by its rule, one scene rename after the other: each top-level plugin whose
// name the target has takes the target's unique name, its children and the references to
// it with it.
bool mergeByRenames(PluginContainer &target, Scene &source, std::string &rootName, std::set<std::string> &names) {
  PluginRefMap copy = source.plugins();
  for (const auto &entry : copy) {
    const std::string &name = entry.first;
    if (name.find('/', 1) != std::string::npos) continue;
    std::string merged = name;
    if (target.hasPlugin(name)) {
      auto *scene = dynamic_cast<Scene *>(&target);
      if (!scene->getUniqueName(name, merged)) merged.clear();
      if (name == rootName) rootName = merged;
      if (merged.empty() || !source.renamePlugin(name, merged, false)) return false;
    }
    names.insert(merged);
  }
  for (const auto &entry : PluginRefMap(source.plugins())) target.adopt(entry.second);
  source.clear();
  return true;
}

// What a scene holds: every plugin's name, class and values.
std::string contents(PluginContainer &container) {
  std::string text;
  for (const auto &[name, record] : container.plugins()) {
    text += name + " " + record->className + " " + record->name + ":";
    for (const auto &[entry, value] : record->params) text += " " + entry + "=" + value;
    for (const auto &[entry, value] : record->userData) text += " ud:" + entry + "=" + value;
    text += "\n";
  }
  return text;
}

// Random documents merged into random scenes (taken names, children, names with numbers,
// references to plugins, children and missing names) end as the renames one by one leave
// them, also where a rename is refused; and a document of 20,000 plugins merged into a
// scene that has them all takes time for its plugins, not their number squared.
TEST_F(Operations, MergeRenamesAsTheSceneRenamesOneByOne) {
  const char *const pool[] = {"/A", "/A#1", "/A#2", "/A/c", "/A/c/d", "/A1", "/B", "/B/c", "/B#1/c", "/C2", "/C#3"};
  std::mt19937 random(5);
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    Scene targets[2] = {Scene("t0"), Scene("t1")};
    Scene sources[2] = {Scene("s0"), Scene("s1")};
    std::vector<std::string> present;
    for (const char *name : pool) {
      if (random() % 2) present.push_back(name);
      if (random() % 3 == 0)
        for (Scene &t : targets) t.newPlugin("TestTex", name, "texture", false);
    }
    for (const std::string &name : present) {
      std::string list;
      for (const char *other : pool)
        if (random() % 4 == 0) list += std::string(list.empty() ? "" : ",") + other;
      const std::string tex = pool[random() % (sizeof pool / sizeof *pool)];
      const std::string ref = present[random() % present.size()] + "/x";
      for (Scene &s : sources) {
        PluginRecord *p = s.newPlugin("TestAll", name, "material", false);
        p->params["texlist"] = "List(" + list + ")";
        p->params["tex"] = tex;
        p->userData["ud_ref"] = ref;
      }
    }
    std::string roots[2] = {present.empty() ? "" : present[0], present.empty() ? "" : present[0]};
    std::set<std::string> merged[2];
    const bool expected = mergeByRenames(targets[0], sources[0], roots[0], merged[0]);
    EXPECT_EQ(mergeLoadedPlugins(targets[1], sources[1], roots[1], &merged[1], false), expected) << round;
    refused += !expected;
    if (!expected) continue;
    EXPECT_EQ(contents(targets[1]), contents(targets[0])) << round;
    EXPECT_EQ(roots[1], roots[0]) << round;
    EXPECT_EQ(merged[1], merged[0]) << round;
  }
  EXPECT_GT(refused, 0) << "a rename refused for a landing place that a staying plugin holds";
  Scene big("big");
  Scene loaded("loaded");
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    const std::string name = "/M" + std::to_string(i);
    big.newPlugin("TestAll", name, "material", false);
    loaded.newPlugin("TestAll", name, "material", false)->params["tex"] = "/M" + std::to_string((i + 1) % count);
  }
  std::string root = "/M0";
  std::set<std::string> names;
  ASSERT_TRUE(mergeLoadedPlugins(big, loaded, root, &names, false));
  EXPECT_EQ(root, "/M#1");
  EXPECT_EQ(big.plugins().size(), 2u * count);
  EXPECT_EQ(big.getPlugin("/M#1")->params["tex"], "/M#2");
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

// An update that replaces a plugin by one of another class removes its children too; a
// reference into them is cleared like one into a deleted plugin, unless the update brings
// the name back.
TEST_F(Operations, MergeWithUpdateClearsReferencesIntoWhatWasReplaced) {
  add("/Other");
  add("/Other/child", "TestTex", "texture");
  add("/Other/kept", "TestTex", "texture");
  add("/child", "TestTex", "texture");
  add("/Keep", "TestTex", "texture");
  PluginRecord *ref = add("/Ref");
  ref->params["tex"] = "/Other/child";
  ref->params["texlist"] = "List(/Other,/Other/child,/Other/kept,/Other/missing,/Keep)";
  ref->userData["ud_ref"] = "/Other/child";
  Scene source("merge-update-references");
  source.newPlugin("TestTex", "/Other", "texture", false);
  source.newPlugin("TestTex", "/Other/kept", "texture", false);
  std::string root;
  ASSERT_TRUE(mergeLoadedPlugins(scene, source, root, nullptr, true));
  EXPECT_EQ(names(), (std::vector<std::string>{"/Keep", "/Other", "/Other/kept", "/Ref", "/child"}));
  EXPECT_EQ(ref->params["tex"], ""); // cleared, not left to name a plugin made there later
  EXPECT_EQ(ref->params["texlist"], "List(/Other,/Other/kept,/Keep)");
  EXPECT_EQ(ref->userData["ud_ref"], "");
  // A plugin made under the old child's name later is not linked by what was cleared.
  add("/Other/child", "TestTex", "texture");
  EXPECT_EQ(ref->params["tex"], "");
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
