// The scene, plugin, iterator and typed-value exports as the host calls them: the library
// loaded by path, its own KeloPlugins.json, events through a registered host handler.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/tests/exports_library.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/zoui_event_handler.h"

namespace {

// Drives the library through its exported C functions, each reached with API(...), and checks
// return values, filled outputs and raised events. The fixture gives each test a scene named after
// it, plus one string and one list that serve as outputs for most calls. A Recorder registered
// under an event name turns each delivery into a line, and events(name).take() returns those lines
// and empties the store. Recorders outlive the tests, so a test takes leftover events before the
// step whose events it compares. Text and list handles are copied into standard types first, with
// a null text shown as "<null>".
std::string text(KeloCefString s) {
  const char *t = API(KeloCef_stringCStr)(s);
  return t != nullptr ? t : "<null>";
}

// Copies the entries in order, so the result stays valid after the list is changed or deleted.
std::vector<std::string> items(KeloCefStringList list) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < API(KeloCef_stringListSize)(list); ++i)
    out.emplace_back(API(KeloCef_stringListGetItem)(list, i));
  return out;
}

// A host handler: records "name:arg,arg" for every event it gets.
class Recorder : public zoui::EventHandler {
public:
  // Registers last, so that both handles exist before an event can arrive. The name is created
  // empty, yet handle() reads the event's name from it, so the library's side fills it in.
  explicit Recorder(const char *name) {
    eventName = API(KeloCef_stringNew)("");
    responses = API(KeloCef_stringListNew)();
    API(KeloCef_registerEvent)(name, this);
  }
  // Puts a comma after every argument, the last one included: a rename gives
  // "pluginRenamed:/ab,/cd," and an event without arguments would end at the colon. The line is
  // built before the lock is taken, so the lock covers just the append.
  void handle(KeloCefStringList *args, bool) override {
    std::string line = text(eventName) + ":";
    for (const std::string &a : items(*args)) line += a + ",";
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(line);
  }
  // The recorder only listens, so there is nothing to send back.
  void respond() override {}
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(mutex);
    // Swapping in an empty vector under the lock returns and clears in one step, so an event
    // arriving meanwhile lands either in this result or in the next.
    return std::exchange(seen, {});
  }
  // Guards seen, which handle() appends to and take() empties.
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Handlers live for the whole program: registrations cannot be taken back.
Recorder &events(const char *name) {
  static std::map<std::string, Recorder *> recorders;
  // A name asked for the first time gets a null entry here, which the next line turns into a
  // recorder. Later calls find it, so each name is registered once through this function.
  Recorder *&r = recorders[name];
  if (r == nullptr) r = new Recorder(name);
  return *r;
}

// Each test starts with a scene of its own that is not active. The registry of scenes, the active
// scene and the recorders belong to the whole process, however, so tests must leave them usable
// for the next one.
class SceneExports : public ::testing::Test {
protected:
  void SetUp() override {
    // Must come before the first API call; if the library cannot be loaded, the loader's own
    // message is printed.
    ASSERT_NE(kelocef_test::exportsLibrary(), nullptr) << dlerror();
    // The registry refuses an id that is taken, and test names within a suite differ, so the
    // test's name serves as the id.
    id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    scene = API(KeloCef_sceneNew)(id.c_str(), false);
    ASSERT_NE(scene, nullptr);
    out = API(KeloCef_stringNew)("");
    list = API(KeloCef_stringListNew)();
    // Drops what earlier tests left behind. The first call also creates the recorders, so they are
    // registered before a test adds its first plugin.
    for (const char *name : {"pluginUpdated", "pluginDeleted", "pluginRenamed", "assetsPurged"}) events(name).take();
  }
  // Also correct after a test has deleted its scene: the old handle names nothing and the call
  // just returns false. gtest runs this even when an ASSERT in SetUp failed, in which case the
  // handles may still be null.
  void TearDown() override {
    API(KeloCef_sceneDelete)(scene);
    API(KeloCef_stringDelete)(out);
    API(KeloCef_stringListDelete)(list);
  }
  // The scene may store the plugin under another name than the one given, so callers should use
  // the returned handle. Each successful call raises pluginUpdated, which has to be taken before
  // later events are compared.
  KeloCefPlugin add(const char *name, const char *className) {
    KeloCefPlugin p = API(KeloCef_sceneNewPlugin)(scene, name, className, false);
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  std::string id;
  // A test may put another scene here, and TearDown then deletes that one.
  KeloCefScene scene = nullptr;
  // Shared output text. A test that replaces it must delete the old handle first and store the new
  // one here for TearDown.
  KeloCefString out = nullptr;
  KeloCefStringList list = nullptr;
};

// Passes null for one argument at a time while the others stay valid, so each refusal is due to
// that argument. Values prepared beforehand show at the end that no output, list or plugin was
// touched.
TEST_F(SceneExports, NullArgumentsDoNothing) {
  // Exists so that calls naming "/p" cannot fail merely because the plugin is missing.
  KeloCefPlugin p = add("/p", "LightSphere");
  // An entry to be found again at the end; a call that cleared or extended the list despite its
  // null argument would be noticed.
  API(KeloCef_stringListAddItem)(list, "kept");
  API(KeloCef_registerEvent)("kept", nullptr);
  EXPECT_EQ(API(KeloCef_sceneNew)(nullptr, true), nullptr);
  EXPECT_EQ(API(KeloCef_sceneGet)(nullptr), nullptr);
  EXPECT_FALSE(API(KeloCef_sceneSetActive)(nullptr));
  EXPECT_FALSE(API(KeloCef_sceneDelete)(nullptr));
  API(KeloCef_sceneLock)(nullptr);
  API(KeloCef_sceneUnlock)(nullptr);
  API(KeloCef_sceneClear)(nullptr);
  EXPECT_EQ(API(KeloCef_sceneNewPlugin)(nullptr, "/x", "LightSphere", false), nullptr);
  EXPECT_EQ(API(KeloCef_sceneNewPlugin)(scene, nullptr, "LightSphere", false), nullptr);
  EXPECT_EQ(API(KeloCef_sceneNewPlugin)(scene, "/x", nullptr, false), nullptr);
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(nullptr, "/p"), nullptr);
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(scene, nullptr), nullptr);
  EXPECT_FALSE(API(KeloCef_sceneDeletePlugin)(nullptr, "/p"));
  EXPECT_FALSE(API(KeloCef_sceneDeletePlugin)(scene, nullptr));
  EXPECT_FALSE(API(KeloCef_sceneRenamePlugin)(nullptr, "/p", "/q"));
  EXPECT_FALSE(API(KeloCef_sceneRenamePlugin)(scene, nullptr, "/q"));
  EXPECT_FALSE(API(KeloCef_sceneRenamePlugin)(scene, "/p", nullptr));
  EXPECT_FALSE(API(KeloCef_sceneDuplicatePlugin)(nullptr, "/p", "", out));
  EXPECT_FALSE(API(KeloCef_sceneDuplicatePlugin)(scene, nullptr, "", out));
  // The null is the target name. An empty text in that place is valid and asks for a generated
  // name.
  EXPECT_FALSE(API(KeloCef_sceneDuplicatePlugin)(scene, "/p", nullptr, out));
  EXPECT_FALSE(API(KeloCef_sceneDuplicatePlugin)(scene, "/p", "", nullptr));
  EXPECT_FALSE(API(KeloCef_sceneGetUniqueName)(nullptr, "/p", out));
  EXPECT_FALSE(API(KeloCef_sceneGetUniqueName)(scene, nullptr, out));
  EXPECT_FALSE(API(KeloCef_sceneGetUniqueName)(scene, "/p", nullptr));
  EXPECT_FALSE(API(KeloCef_sceneFindPluginsByType)(nullptr, "light", list));
  EXPECT_FALSE(API(KeloCef_sceneFindPluginsByType)(scene, nullptr, list));
  EXPECT_FALSE(API(KeloCef_sceneFindPluginsByType)(scene, "light", nullptr));
  EXPECT_FALSE(API(KeloCef_getPluginChildrenUrls)(nullptr, "/p", list));
  EXPECT_FALSE(API(KeloCef_getPluginChildrenUrls)(scene, nullptr, list));
  EXPECT_FALSE(API(KeloCef_getPluginChildrenUrls)(scene, "/p", nullptr));
  // Iterators.
  EXPECT_EQ(API(KeloCef_sceneBegin)(nullptr), nullptr);
  EXPECT_EQ(API(KeloCef_sceneEnd)(nullptr), nullptr);
  API(KeloCef_sceneIteratorNext)(nullptr);
  // Two null iterators do not count as equal, so a loop that waits for equality would not end on
  // them.
  EXPECT_FALSE(API(KeloCef_sceneIteratorIsEqual)(nullptr, nullptr));
  EXPECT_EQ(API(KeloCef_sceneIteratorDeref)(nullptr), nullptr);
  EXPECT_EQ(API(KeloCef_sceneIteratorCopy)(nullptr), nullptr);
  API(KeloCef_sceneIteratorDelete)(nullptr);
  EXPECT_EQ(API(KeloCef_pluginBeginParams)(nullptr, p), nullptr);
  EXPECT_EQ(API(KeloCef_pluginEndParams)(scene, nullptr), nullptr);
  EXPECT_EQ(API(KeloCef_pluginBeginUserData)(nullptr, p), nullptr);
  EXPECT_EQ(API(KeloCef_pluginEndUserData)(scene, nullptr), nullptr);
  API(KeloCef_paramIteratorNext)(nullptr);
  EXPECT_FALSE(API(KeloCef_paramIteratorIsEqual)(nullptr, nullptr));
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(nullptr, out), nullptr);
  EXPECT_EQ(API(KeloCef_paramIteratorGetValue)(nullptr, out), nullptr);
  API(KeloCef_paramIteratorSetValue)(nullptr, "v");
  EXPECT_EQ(API(KeloCef_paramIteratorCopy)(nullptr), nullptr);
  API(KeloCef_paramIteratorDelete)(nullptr);
  // A live iterator this time, to reach the checks on the output and on the value rather than the
  // one on the iterator.
  KeloCefParamIterator it = API(KeloCef_pluginBeginParams)(scene, p);
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(it, nullptr), nullptr);
  API(KeloCef_paramIteratorSetValue)(it, nullptr);
  API(KeloCef_paramIteratorDelete)(it);
  // Plugins.
  EXPECT_EQ(API(KeloCef_pluginGetName)(nullptr, out), nullptr);
  EXPECT_EQ(API(KeloCef_pluginGetName)(p, nullptr), nullptr);
  EXPECT_EQ(API(KeloCef_pluginGetClass)(nullptr, out), nullptr);
  EXPECT_EQ(API(KeloCef_pluginGetType)(nullptr, out), nullptr);
  EXPECT_FALSE(API(KeloCef_pluginGetNoExport)(nullptr));
  EXPECT_FALSE(API(KeloCef_pluginSetNoExport)(nullptr, true));
  EXPECT_FALSE(API(KeloCef_pluginGetJSON)(nullptr, out));
  EXPECT_FALSE(API(KeloCef_pluginGetJSON)(p, nullptr));
  EXPECT_FALSE(API(KeloCef_pluginGetParam)(nullptr, "radius", out));
  EXPECT_FALSE(API(KeloCef_pluginGetParam)(p, nullptr, out));
  EXPECT_FALSE(API(KeloCef_pluginGetParam)(p, "radius", nullptr));
  EXPECT_FALSE(API(KeloCef_pluginGetUserData)(p, nullptr, out));
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(nullptr, p, "radius", "2"));
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, nullptr, "radius", "2"));
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, p, nullptr, "2"));
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, p, "radius", nullptr));
  EXPECT_FALSE(API(KeloCef_pluginSetUserData)(scene, p, "k", nullptr));
  // Known starting values: the getters below must fail without writing to them.
  bool b = true;
  int32_t i = 7;
  float f[12] = {7};
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueBool)(nullptr, "on", &b, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueInteger)(p, nullptr, &i, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueFloat)(p, "radius", nullptr, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueColor)(p, "color", nullptr, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueVector)(nullptr, "v", f, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueMatrix)(nullptr, "m", f, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueTransform)(nullptr, "t", f, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueListString)(p, "l", nullptr, false));
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueListPlugin)(nullptr, "l", list, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueBool)(p, "on", nullptr, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueInteger)(nullptr, "i", &i, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueFloat)(p, nullptr, f, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueColor)(p, "color", nullptr, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueVector)(nullptr, "v", f, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueMatrix)(nullptr, "m", f, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueTransform)(nullptr, "t", f, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueListString)(p, "l", nullptr, false));
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueListPlugin)(nullptr, "l", list, false));
  // Render setup and the render hosts.
  API(KeloCef_sceneSetupLumkitRender)(scene, nullptr);
  // The address of b serves merely as a renderer pointer that is not null. The null scene has to
  // stop the call before it is used.
  API(KeloCef_sceneSetupLumkitRender)(nullptr, reinterpret_cast<Kelo::KeloRenderer *>(&b));
  EXPECT_FALSE(API(KeloCef_sceneSetRenderParam)(scene, nullptr, nullptr, "p", "v"));
  EXPECT_FALSE(API(KeloCef_sceneSetRenderPlugin)(scene, nullptr, "/p"));
  EXPECT_FALSE(API(KeloCef_drManagerGetEnabledHosts)(nullptr));

  // From here on the prepared values are compared: flag, number, array, text, list and plugin must
  // be as they were, and neither a deletion nor a rename may have been announced.
  EXPECT_TRUE(b);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(f[0], 7);
  EXPECT_EQ(text(out), "");
  EXPECT_EQ(items(list), std::vector<std::string>{"kept"});
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/p"), nullptr);
  EXPECT_TRUE(events("pluginDeleted").take().empty());
  EXPECT_TRUE(events("pluginRenamed").take().empty());
}

// Plugins go in and out as JSON, once as a single object and once with what belongs to them, and
// files are looked up in the scene's search folders.
TEST_F(SceneExports, JsonAndFiles) {
  KeloCefStringMap map = API(KeloCef_stringMapNew)();
  // Null arguments: nothing read, written or raised (a null error output is allowed).
  EXPECT_EQ(API(KeloCef_sceneLoadJSON)(nullptr, "{}", false, out), nullptr);
  EXPECT_EQ(API(KeloCef_sceneLoadJSON)(scene, nullptr, false, out), nullptr);
  EXPECT_EQ(API(KeloCef_sceneUpdateJSON)(nullptr, "{}", true, false, out), nullptr);
  EXPECT_EQ(API(KeloCef_sceneUpdateJSON)(scene, nullptr, true, false, out), nullptr);
  EXPECT_FALSE(API(KeloCef_sceneGetPluginJSON)(nullptr, "/p", out));
  EXPECT_FALSE(API(KeloCef_sceneGetPluginJSON)(scene, nullptr, out));
  EXPECT_FALSE(API(KeloCef_sceneGetPluginJSON)(scene, "/p", nullptr));
  EXPECT_FALSE(API(KeloCef_sceneGetPluginFullJSON)(nullptr, "/p", map));
  EXPECT_FALSE(API(KeloCef_sceneGetPluginFullJSON)(scene, "/p", nullptr));
  EXPECT_FALSE(API(KeloCef_sceneGetPluginFullJSONString)(scene, nullptr, out));
  API(KeloCef_sceneSetPath)(nullptr, "/x");
  API(KeloCef_sceneAddSearchPath)(scene, nullptr);
  API(KeloCef_sceneClearSearchPaths)(nullptr);
  API(KeloCef_sceneFindFile)(scene, nullptr, out);
  // An empty file name is treated like a null one: the output keeps its content.
  API(KeloCef_sceneFindFile)(scene, "", out);
  API(KeloCef_sceneSearchForFiles)(nullptr, 1);
  EXPECT_EQ(text(out), "");

  const char *json = "{\"name\":\"/m\",\"class\":\"LightSphere\",\"params\":{\"radius\":\"2\"}}";
  // The true marks the plugin as no-export, and the null says that no error text is wanted.
  KeloCefPlugin m = API(KeloCef_sceneLoadJSON)(scene, json, true, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(API(KeloCef_pluginGetNoExport)(m));
  EXPECT_EQ(events("pluginUpdated").take(), std::vector<std::string>{"pluginUpdated:/m,"});
  ASSERT_TRUE(API(KeloCef_sceneGetPluginJSON)(scene, "/m", out));
  EXPECT_NE(text(out).find("\"radius\":\"2\""), std::string::npos);
  // With the first flag false an update may not create a plugin, so an unknown name gives null and
  // an explanation. OldSettingsAreUpgradedOnTheWayIn passes true and gets its plugin made.
  EXPECT_EQ(API(KeloCef_sceneUpdateJSON)(scene, "{\"name\":\"/n\",\"class\":\"LightSphere\"}", false, false, out),
            nullptr);
  EXPECT_EQ(text(out), "/n doesn't exist in the scene- we can't update it.");
  // A document without a name is refused, and the null error output must be tolerated on this
  // failing path too.
  EXPECT_EQ(API(KeloCef_sceneLoadJSON)(scene, "{\"class\":\"LightSphere\"}", false, nullptr), nullptr);
  EXPECT_TRUE(events("pluginUpdated").take().empty());

  EXPECT_FALSE(API(KeloCef_sceneGetPluginFullJSON)(scene, "/missing", map));
  EXPECT_TRUE(API(KeloCef_stringMapIsDone)(map)) << "the map stays empty";
  ASSERT_TRUE(API(KeloCef_sceneGetPluginFullJSON)(scene, "/m", map));
  // Puts the map's cursor at the first entry, which the key read below depends on.
  API(KeloCef_stringMapStart)(map);
  EXPECT_EQ(text(API(KeloCef_stringMapGetKey)(map, out)), "/m");
  ASSERT_TRUE(API(KeloCef_sceneGetPluginFullJSONString)(scene, "/m", out));
  // The text form of the same content is a JSON array, while the single plugin above is an object.
  EXPECT_EQ(text(out).front(), '[');
  API(KeloCef_stringMapDelete)(map);

  // A folder added twice is searched once; a name not found comes back as it is.
  const std::string folder = std::string(KELO_BIN_DIR);
  API(KeloCef_sceneAddSearchPath)(scene, folder.c_str());
  API(KeloCef_sceneAddSearchPath)(scene, folder.c_str());
  // Only the part after the last backslash is searched for, so a path written on Windows resolves
  // here.
  API(KeloCef_sceneFindFile)(scene, "C:\\elsewhere\\KeloPlugins.json", out);
  EXPECT_EQ(text(out), folder + "/KeloPlugins.json");
  API(KeloCef_sceneFindFile)(scene, "nowhere.png", out);
  EXPECT_EQ(text(out), "nowhere.png");
  API(KeloCef_sceneClearSearchPaths)(scene);
  // Repeats the lookup that succeeded above. A remembered answer would still give the old folder,
  // so clearing must drop the found paths as well.
  API(KeloCef_sceneFindFile)(scene, "C:\\elsewhere\\KeloPlugins.json", out);
  EXPECT_EQ(text(out), "C:\\elsewhere\\KeloPlugins.json") << "the cache went with the folders";
}

// Loading adds a plugin beside the existing ones, while updating replaces the one of the same
// name. Both pass old material data through the upgrade rules.
TEST_F(SceneExports, XmlDocuments) {
  EXPECT_EQ(API(KeloCef_sceneLoadXml)(nullptr, "<a/>", true), nullptr);
  EXPECT_EQ(API(KeloCef_sceneLoadXml)(scene, nullptr, true), nullptr);
  EXPECT_EQ(API(KeloCef_sceneLoadXmlFromFile)(nullptr, "/x.klmat"), nullptr);
  EXPECT_EQ(API(KeloCef_sceneLoadXmlFromFile)(scene, nullptr), nullptr);
  EXPECT_EQ(API(KeloCef_sceneUpdateXml)(nullptr, "<a/>"), nullptr);
  EXPECT_EQ(API(KeloCef_sceneUpdateXml)(scene, nullptr), nullptr);
  EXPECT_EQ(API(KeloCef_sceneUpdateXmlFromFile)(nullptr, "/x.klmat"), nullptr);
  EXPECT_EQ(API(KeloCef_sceneUpdateXmlFromFile)(scene, nullptr), nullptr);
  // None of the refused calls above may have announced a plugin.
  EXPECT_TRUE(events("pluginUpdated").take().empty());

  // An old material with the project's descriptions: the material rule runs.
  const std::string material =
      "<klmat><Asset url=\"/Mat\"><plugin><keloplugin version=\"5\" name=\"BRDFKeloMtl\"><parameters>"
      "<parameter type=\"integer\" name=\"use_environment_override\" listType=\"none\"><value>1</value>"
      "</parameter></parameters></keloplugin></plugin></Asset></klmat>";
  // The last argument decides whether the load is announced: true gives one pluginUpdated event
  // here, and false further down gives none.
  KeloCefPlugin mat = API(KeloCef_sceneLoadXml)(scene, material.c_str(), true);
  ASSERT_NE(mat, nullptr);
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(mat, out)), "/Mat");
  EXPECT_TRUE(API(KeloCef_pluginGetParam)(mat, "use_environment_override", out));
  // The document says 1, so the 0 proves that the upgrade rule has changed the value.
  EXPECT_EQ(text(out), "0");
  // Not part of the document; the upgrade stores it in the user data.
  EXPECT_TRUE(API(KeloCef_pluginGetUserData)(mat, "linear_workflow", out));
  EXPECT_EQ(text(out), "1");
  EXPECT_EQ(events("pluginUpdated").take(), std::vector<std::string>{"pluginUpdated:/Mat,"});
  KeloCefPlugin second = API(KeloCef_sceneLoadXml)(scene, material.c_str(), false);
  ASSERT_NE(second, nullptr);
  // The name is taken by the first load, so the second copy gets the suffix "#1" and the first
  // stays as it is.
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(second, out)), "/Mat#1");
  EXPECT_TRUE(events("pluginUpdated").take().empty());
  // An update stores the document's plugin under the name.
  KeloCefPlugin updated = API(KeloCef_sceneUpdateXml)(scene, material.c_str());
  // The handle is the one found under "/Mat", so the update has not created a further copy.
  EXPECT_EQ(updated, API(KeloCef_sceneGetPlugin)(scene, "/Mat"));
  EXPECT_EQ(events("pluginUpdated").take(), std::vector<std::string>{"pluginUpdated:/Mat,"});
  // A well-formed document without any asset has nothing to return.
  EXPECT_EQ(API(KeloCef_sceneLoadXml)(scene, "<klmat/>", true), nullptr);
}

// Covers what the scene writes to disk and reads back: a material with its map files, an archive
// and an option set.
TEST_F(SceneExports, MaterialsOptionSetsAndArchives) {
  kelocef_test::TempDir dir;
  EXPECT_FALSE(API(KeloCef_sceneSaveKLmat)(nullptr, "/m", "/x.klmat"));
  EXPECT_FALSE(API(KeloCef_sceneSaveKLmat)(scene, nullptr, "/x.klmat"));
  EXPECT_FALSE(API(KeloCef_sceneSaveKLmat)(scene, "/m", nullptr));
  EXPECT_FALSE(API(KeloCef_sceneSaveKLopt)(nullptr, "/x.klopt"));
  EXPECT_FALSE(API(KeloCef_sceneSaveKLopt)(scene, nullptr));
  EXPECT_FALSE(API(KeloCef_sceneLoadKLopt)(nullptr, "/x.klopt"));
  EXPECT_FALSE(API(KeloCef_sceneLoadKLopt)(scene, nullptr));
  API(KeloCef_sceneFindFiles)(nullptr, list);
  API(KeloCef_sceneFindFiles)(scene, nullptr);
  EXPECT_FALSE(API(KeloCef_scenePackScene)(nullptr, "7z", (dir / "a").c_str(), "", nullptr));
  EXPECT_FALSE(API(KeloCef_scenePackScene)(scene, nullptr, (dir / "a").c_str(), "", nullptr));
  EXPECT_FALSE(API(KeloCef_scenePackScene)(scene, "7z", nullptr, "", nullptr));
  // The folder must still be empty, so none of the refused pack calls has created an archive.
  EXPECT_EQ(kelocef_test::runCommand("ls '" + dir.path() + "'"), "");

  // Found files replace the list's content.
  kelocef_test::writeFile(dir / "wood.png", "wood");
  API(KeloCef_pluginSetParam)(scene, add("/Bitmap", "BitmapBuffer"), "file", (dir / "wood.png").c_str());
  // This entry must disappear: finding files replaces the list, whereas finding plugins by type
  // appends to it.
  API(KeloCef_stringListAddItem)(list, "stale");
  API(KeloCef_sceneFindFiles)(scene, list);
  EXPECT_EQ(items(list), std::vector<std::string>{dir / "wood.png"});

  // A material with its maps; an archive of the scene's files with a null extra file.
  ASSERT_TRUE(API(KeloCef_sceneSaveKLmat)(scene, "/Bitmap", (dir / "b.klmat").c_str()));
  // Saving copies the referenced file into a "maps" folder next to the material.
  EXPECT_EQ(kelocef_test::runCommand("ls '" + dir.path() + "/maps'"), "wood.png\n");
  // "/" names no plugin, so nothing can be saved.
  EXPECT_FALSE(API(KeloCef_sceneSaveKLmat)(scene, "/", (dir / "c.klmat").c_str()));
  // The shell prints nothing when the command is not installed, and the archive part is then
  // skipped instead of failing.
  if (!kelocef_test::runCommand("command -v 7z").empty()) {
    EXPECT_TRUE(API(KeloCef_scenePackScene)(scene, "7z", (dir / "pack").c_str(), nullptr, nullptr));
    // The given path has no extension; the archive is found with ".zip" added, and the file lies
    // in it without its folder.
    EXPECT_EQ(kelocef_test::runCommand("zipinfo -1 '" + dir.path() + "/pack.zip'"), "wood.png\n");
  }

  // Option sets: a missing file changes nothing; a saved set reloads with its events.
  add("/Settings", "SettingsRTEngine");
  add("/Filter", "FilterLanczos");
  add("/Channel", "RenderChannelColor");
  // Adding the plugins raised updates, which must not be mixed up with those of the reload.
  events("assetsPurged").take();
  events("pluginUpdated").take();
  // The file has to be read before anything is purged, otherwise a wrong path would cost the scene
  // its settings.
  EXPECT_FALSE(API(KeloCef_sceneLoadKLopt)(scene, (dir / "missing.klopt").c_str()));
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/Filter"), nullptr);
  EXPECT_TRUE(events("assetsPurged").take().empty());
  ASSERT_TRUE(API(KeloCef_sceneSaveKLopt)(scene, (dir / "o.klopt").c_str()));
  ASSERT_TRUE(API(KeloCef_sceneLoadKLopt)(scene, (dir / "o.klopt").c_str()));
  // One event per type, with the type first and then the names removed. The purges come in a fixed
  // order: settings, image filter, render channel.
  EXPECT_EQ(events("assetsPurged").take(),
            (std::vector<std::string>{"assetsPurged:settings,/Settings,", "assetsPurged:image_filter,/Filter,",
                                      "assetsPurged:render_channel,/Channel,"}));
  // The reloaded plugins are announced one by one in the order of their names, not in the order of
  // the purges.
  EXPECT_EQ(
      events("pluginUpdated").take(),
      (std::vector<std::string>{"pluginUpdated:/Channel,", "pluginUpdated:/Filter,", "pluginUpdated:/Settings,"}));
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/Filter"), nullptr);
}

// Data of an older version is converted while it is read, through JSON as well as through XML. The
// stored value then differs from the one in the document, which is what the checks look for.
TEST_F(SceneExports, OldSettingsAreUpgradedOnTheWayIn) {
  // Plugin JSON: version 7 and no version are legacy data, version 8 is not.
  for (const auto &[version, engine] :
       std::vector<std::pair<std::string, std::string>>{{",\"version\":7", "2"}, {"", "2"}, {",\"version\":8", "1"}}) {
    const std::string json =
        "{\"name\":\"/GI\",\"class\":\"SettingsGI\"" + version + ",\"params\":{\"primary_engine\":\"1\"}}";
    // The three rounds update the same plugin. As every document brings its own "1", the result of
    // one round does not carry over into the next.
    KeloCefPlugin gi = API(KeloCef_sceneUpdateJSON)(scene, json.c_str(), true, false, out);
    ASSERT_NE(gi, nullptr) << text(out);
    ASSERT_TRUE(API(KeloCef_pluginGetParam)(gi, "primary_engine", out));
    EXPECT_EQ(text(out), engine) << version;
  }

  // An old option set: its settings, filter and channels upgraded through the XML reader.
  kelocef_test::TempDir dir;
  // Builds one asset of version 5 whose url is its class with a slash in front: "SettingsGI" gives
  // "/SettingsGI". The parameters are inserted as they are, so an empty text makes a plugin
  // without any.
  auto asset = [](const char *cls, const char *params) {
    return std::string("<Asset url=\"/") + cls + "\"><plugin><keloplugin version=\"5\" name=\"" + cls +
           "\"><parameters>" + params + "</parameters></keloplugin></plugin></Asset>";
  };
  const std::string klopt =
      "<klopt>" +
      asset("SettingsGI", "<parameter type=\"integer\" name=\"primary_engine\" listType=\"none\"><value>1</value>"
                          "</parameter>") +
      asset("SettingsImageFilter", "") +
      asset("SettingsKFBChannels", "<parameter type=\"list\" name=\"channel_names\" listType=\"string\"><value><list>"
                                   "<entry>GI</entry><entry>Shadow</entry></list></value></parameter>") +
      "</klopt>";
  kelocef_test::writeFile(dir / "old.klopt", klopt);
  // Together with the /GI left by the loop above, this is what the load has to purge.
  add("/Settings", "SettingsRTEngine");
  events("assetsPurged").take();
  events("pluginUpdated").take();
  ASSERT_TRUE(API(KeloCef_sceneLoadKLopt)(scene, (dir / "old.klopt").c_str()));
  KeloCefPlugin gi = API(KeloCef_sceneGetPlugin)(scene, "/SettingsGI");
  ASSERT_NE(gi, nullptr);
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(gi, "primary_engine", out));
  // The same change from 1 to 2 as in the JSON case, here reached through the XML reader.
  EXPECT_EQ(text(out), "2");
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(scene, "/SettingsImageFilter"), nullptr) << "old filters are dropped";
  KeloCefPlugin channels = API(KeloCef_sceneGetPlugin)(scene, "/SettingsKFBChannels");
  ASSERT_NE(channels, nullptr);
  // Each entry of the old name list has become a switch in the user data: "GI" gives re_gi and
  // "Shadow" gives re_shadows.
  for (const char *entry : {"re_gi", "re_shadows"}) {
    ASSERT_TRUE(API(KeloCef_pluginGetUserData)(channels, entry, out)) << entry;
    EXPECT_EQ(text(out), "1") << entry;
  }
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(channels, "channel_names", out));
  // The names have been moved, not copied, so the list is left empty.
  EXPECT_EQ(text(out), "List()");
  // Both settings plugins share one event. The scene had no filter and no channel, and so no event
  // is raised for those types.
  EXPECT_EQ(events("assetsPurged").take(), (std::vector<std::string>{"assetsPurged:settings,/GI,/Settings,"}));
  // The dropped filter is missing here as well: only plugins that reached the scene are announced.
  EXPECT_EQ(events("pluginUpdated").take(),
            (std::vector<std::string>{"pluginUpdated:/SettingsGI,", "pluginUpdated:/SettingsKFBChannels,"}));
}

// Follows the active scene through creation, deletion and the use of an old handle. It relies on
// no scene being active at the start, which holds because the fixture creates its scenes with that
// flag off.
TEST_F(SceneExports, SceneRegistry) {
  // Asking for an active scene makes no difference when the id is taken: the call fails and the
  // existing scene does not become active.
  EXPECT_EQ(API(KeloCef_sceneNew)(id.c_str(), true), nullptr) << "the id is taken";
  EXPECT_EQ(API(KeloCef_sceneGet)(id.c_str()), scene);
  EXPECT_EQ(API(KeloCef_sceneGetActive)(), nullptr) << "the first kept its flag";

  ASSERT_TRUE(API(KeloCef_sceneSetActive)(scene));
  EXPECT_EQ(API(KeloCef_sceneGetActive)(), scene);
  // A new scene created as active takes over from the one that was active before.
  KeloCefScene other = API(KeloCef_sceneNew)("other", true);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(API(KeloCef_sceneGetActive)(), other);
  ASSERT_TRUE(API(KeloCef_sceneDelete)(other)); // the active one
  // Deleting the active scene leaves none active; the scene that was active earlier does not come
  // back.
  EXPECT_EQ(API(KeloCef_sceneGetActive)(), nullptr);
  EXPECT_EQ(API(KeloCef_sceneGet)("other"), nullptr);

  // A handle kept after its scene was removed names no scene: false, and none is active.
  ASSERT_TRUE(API(KeloCef_sceneSetActive)(scene));
  // The failing call has an effect all the same: it leaves no scene active. A caller must not
  // expect the previous one to remain.
  EXPECT_FALSE(API(KeloCef_sceneSetActive)(other));
  EXPECT_EQ(API(KeloCef_sceneGetActive)(), nullptr);
  EXPECT_FALSE(API(KeloCef_sceneDelete)(other));
}

// A scene made after another was deleted is often given the deleted one's memory; the
// old handle must still name nothing, or a host's lock through it would lock nothing
// while its lookups reached the new scene's plugins.
TEST_F(SceneExports, AHandleOfADeletedSceneNamesNoSceneMadeAfterIt) {
  // Every handle deleted so far; each round checks its new scene against all of them.
  std::vector<KeloCefScene> gone;
  // Reuse of memory cannot be forced, so many rounds make it likely. The handles compared grow
  // from 0 to 49, which makes 1225 comparisons in total.
  for (int round = 0; round < 50; ++round) {
    const std::string name = "reused " + std::to_string(round);
    KeloCefScene made = API(KeloCef_sceneNew)(name.c_str(), false);
    ASSERT_NE(made, nullptr);
    // A handle value must not come back, even when the scene behind it gets the memory of a
    // deleted one.
    for (KeloCefScene old : gone) ASSERT_NE(made, old) << "round " << round;
    // The same plugin name in every round: an old handle that reached the new scene would find it
    // and fail the next check.
    ASSERT_NE(API(KeloCef_sceneNewPlugin)(made, "/Mat", "MtlSingleBRDF", false), nullptr);
    for (KeloCefScene old : gone) {
      EXPECT_EQ(API(KeloCef_sceneGetPlugin)(old, "/Mat"), nullptr);
      EXPECT_FALSE(API(KeloCef_sceneSetActive)(old));
      EXPECT_FALSE(API(KeloCef_sceneDelete)(old));
    }
    // Deleted at the end of the round, so that its memory is free for the scene of the next one.
    ASSERT_TRUE(API(KeloCef_sceneDelete)(made));
    gone.push_back(made);
  }
}

// Walks through the rules for names, lookups, deletion, renaming and copying within one scene. The
// later parts build on plugins added earlier, so the order of the blocks matters.
TEST_F(SceneExports, PluginsOfAScene) {
  // A missing leading slash is added, so "m" is stored as "/m".
  KeloCefPlugin m = add("m", "LightSphere");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(m, out)), "/m");
  // A taken name gets a plain number when a plugin is added, "/m1". The unique-name call and
  // duplicates use "#1" instead.
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(add("m", "LightSphere"), out)), "/m1");
  // An empty name falls back to the class.
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(add("", "LightSphere"), out)), "/LightSphere");
  EXPECT_EQ(events("pluginUpdated").take(),
            (std::vector<std::string>{"pluginUpdated:/m,", "pluginUpdated:/m1,", "pluginUpdated:/LightSphere,"}));
  // An unknown class is refused, and nothing is announced for it.
  EXPECT_EQ(API(KeloCef_sceneNewPlugin)(scene, "/u", "NoSuchClass", false), nullptr);
  EXPECT_TRUE(events("pluginUpdated").take().empty());

  ASSERT_TRUE(API(KeloCef_sceneGetUniqueName)(scene, "/m", out));
  EXPECT_EQ(text(out), "/m#1");
  add("/m#1", "LightSphere");
  ASSERT_TRUE(API(KeloCef_sceneGetUniqueName)(scene, "/m#1", out));
  // A name that ends in a counter is counted up, so "/m#1" gives "/m#2" and not "/m#1#1".
  EXPECT_EQ(text(out), "/m#2");
  EXPECT_FALSE(API(KeloCef_sceneGetUniqueName)(scene, "/", out));

  // Two entries in advance, to show that the search appends to the list.
  API(KeloCef_stringListAddItem)(list, "one");
  API(KeloCef_stringListAddItem)(list, "two");
  ASSERT_TRUE(API(KeloCef_sceneFindPluginsByType)(scene, "light", list));
  // The found names follow character order: "L" comes before "m", "/m" before the longer names
  // that begin with it, and "#" before "1".
  EXPECT_EQ(items(list), (std::vector<std::string>{"one", "two", "/LightSphere", "/m", "/m#1", "/m1"}));
  // When no plugin has the type, the call returns false and leaves the six entries alone.
  EXPECT_FALSE(API(KeloCef_sceneFindPluginsByType)(scene, "camera", list));
  EXPECT_EQ(API(KeloCef_stringListSize)(list), 6);

  // "/a/b" is a child of "/a", while "/ab" merely begins with the same letters. Deleting "/a" must
  // take the first and spare the second.
  add("/a", "LightSphere");
  add("/a/b", "LightSphere");
  add("/ab", "LightSphere");
  events("pluginUpdated").take();
  ASSERT_TRUE(API(KeloCef_sceneDeletePlugin)(scene, "/a"));
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(scene, "/a/b"), nullptr);
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/ab"), nullptr);
  // A single event for the plugin that was named, with its type and class; the child that went
  // with it is not announced.
  EXPECT_EQ(events("pluginDeleted").take(), std::vector<std::string>{"pluginDeleted:/a,light,LightSphere,"});
  EXPECT_FALSE(API(KeloCef_sceneDeletePlugin)(scene, "/a"));

  EXPECT_TRUE(API(KeloCef_sceneRenamePlugin)(scene, "/missing", "/new")) << "a missing plugin renames fine";
  // Both plugins stay as they were, since a rename does not overwrite.
  EXPECT_FALSE(API(KeloCef_sceneRenamePlugin)(scene, "/m", "/m1")) << "the new name is taken";
  events("pluginRenamed").take();
  ASSERT_TRUE(API(KeloCef_sceneRenamePlugin)(scene, "/ab", "/cd"));
  EXPECT_EQ(events("pluginRenamed").take(), std::vector<std::string>{"pluginRenamed:/ab,/cd,"});

  // A material with a child texture: the closure, and a duplicate of it.
  KeloCefPlugin mat = add("/Mat", "BRDFReflection");
  ASSERT_NE(mat, nullptr);
  API(KeloCef_stringListClear)(list);
  // The list starts with the plugin itself. Its two textures exist although the test adds only the
  // material, so creating this class brings them along.
  ASSERT_TRUE(API(KeloCef_getPluginChildrenUrls)(scene, "/Mat", list));
  EXPECT_EQ(items(list), (std::vector<std::string>{"/Mat", "/Mat/TexFresnel", "/Mat/color"}))
      << "its frame texture too";
  EXPECT_FALSE(API(KeloCef_getPluginChildrenUrls)(scene, "/none", list));
  events("pluginUpdated").take();
  // The empty target name asks for a generated one, which out receives. The children are copied to
  // matching names below it, yet only the copied parent is announced.
  ASSERT_TRUE(API(KeloCef_sceneDuplicatePlugin)(scene, "/Mat", "", out));
  EXPECT_EQ(text(out), "/Mat#1");
  EXPECT_NE(API(KeloCef_sceneGetPlugin)(scene, "/Mat#1/TexFresnel"), nullptr);
  EXPECT_EQ(events("pluginUpdated").take(), std::vector<std::string>{"pluginUpdated:/Mat#1,"});

  // Clearing empties the scene without a pluginDeleted event for what was in it.
  API(KeloCef_sceneClear)(scene);
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(scene, "/m"), nullptr);
  EXPECT_TRUE(events("pluginDeleted").take().empty());
}

// Each begin, end and copy call hands out an iterator of its own, which the test has to delete.
// Walks go in the order of names, not of creation.
TEST_F(SceneExports, Iterators) {
  KeloCefSceneIterator begin = API(KeloCef_sceneBegin)(scene);
  KeloCefSceneIterator end = API(KeloCef_sceneEnd)(scene);
  EXPECT_TRUE(API(KeloCef_sceneIteratorIsEqual)(begin, end)) << "an empty scene";
  EXPECT_EQ(API(KeloCef_sceneIteratorDeref)(begin), nullptr);
  API(KeloCef_sceneIteratorDelete)(begin);
  API(KeloCef_sceneIteratorDelete)(end);

  // Added out of order on purpose, since the walk below has to come out sorted.
  for (const char *name : {"/c", "/a", "/b"}) add(name, "LightSphere");
  begin = API(KeloCef_sceneBegin)(scene);
  end = API(KeloCef_sceneEnd)(scene);
  std::vector<std::string> walked;
  KeloCefSceneIterator copy = nullptr;
  for (; !API(KeloCef_sceneIteratorIsEqual)(begin, end); API(KeloCef_sceneIteratorNext)(begin)) {
    walked.push_back(text(API(KeloCef_pluginGetName)(API(KeloCef_sceneIteratorDeref)(begin), out)));
    // Copied while the walk stands at "/a", to be used after the original has moved on and been
    // deleted.
    if (copy == nullptr) copy = API(KeloCef_sceneIteratorCopy)(begin);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"/a", "/b", "/c"}));
  // Stepping beyond the end does nothing, so one step too many cannot carry a loop past it.
  API(KeloCef_sceneIteratorNext)(begin); // at the end it stays there
  EXPECT_TRUE(API(KeloCef_sceneIteratorIsEqual)(begin, end));
  API(KeloCef_sceneIteratorDelete)(begin);
  // The copy stood at the first plugin and moves on its own.
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(API(KeloCef_sceneIteratorDeref)(copy), out)), "/a");
  API(KeloCef_sceneIteratorNext)(copy);
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(API(KeloCef_sceneIteratorDeref)(copy), out)), "/b");
  API(KeloCef_sceneIteratorDelete)(copy);
  API(KeloCef_sceneIteratorDelete)(end);

  // Two user-data entries meet after two steps; a third changes nothing.
  KeloCefPlugin p = API(KeloCef_sceneGetPlugin)(scene, "/a");
  ASSERT_TRUE(API(KeloCef_pluginSetUserData)(scene, p, "k1", "v1"));
  ASSERT_TRUE(API(KeloCef_pluginSetUserData)(scene, p, "k2", "v2"));
  // The walk covers just the two entries set above, since this plugin had no user data before.
  KeloCefParamIterator ub = API(KeloCef_pluginBeginUserData)(scene, p);
  KeloCefParamIterator ue = API(KeloCef_pluginEndUserData)(scene, p);
  EXPECT_FALSE(API(KeloCef_paramIteratorIsEqual)(ub, ue));
  EXPECT_EQ(text(API(KeloCef_paramIteratorGetName)(ub, out)), "k1");
  EXPECT_EQ(text(API(KeloCef_paramIteratorGetValue)(ub, out)), "v1");
  KeloCefParamIterator uc = API(KeloCef_paramIteratorCopy)(ub);
  API(KeloCef_paramIteratorNext)(ub);
  API(KeloCef_paramIteratorNext)(ub);
  EXPECT_TRUE(API(KeloCef_paramIteratorIsEqual)(ub, ue));
  API(KeloCef_paramIteratorNext)(ub);
  EXPECT_TRUE(API(KeloCef_paramIteratorIsEqual)(ub, ue));
  // The output gets a known text, so that a read which writes nothing can be told from one that
  // writes an empty name. The member is replaced, and TearDown frees the new handle.
  API(KeloCef_stringDelete)(out);
  out = API(KeloCef_stringNew)("kept");
  // At the end of a walk the output handle itself comes back with its text unchanged. Null is kept
  // for null arguments and for plugins or scenes that are gone.
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(ub, out), out);
  EXPECT_EQ(text(out), "kept") << "nothing at the end";
  EXPECT_EQ(text(API(KeloCef_paramIteratorGetName)(uc, out)), "k1") << "the copy stayed";
  for (KeloCefParamIterator it : {ub, ue, uc}) API(KeloCef_paramIteratorDelete)(it);

  // A value set through the iterator is read back, unchecked and without events.
  KeloCefParamIterator pb = API(KeloCef_pluginBeginParams)(scene, p);
  const std::string first = text(API(KeloCef_paramIteratorGetName)(pb, out));
  events("pluginUpdated").take();
  // This goes around the checks of KeloCef_pluginSetParam, which refuses text that does not fit
  // the declared type, and it raises no pluginUpdated.
  API(KeloCef_paramIteratorSetValue)(pb, "not a number");
  API(KeloCef_paramIteratorDelete)(pb);
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(p, first.c_str(), out));
  EXPECT_EQ(text(out), "not a number");
  EXPECT_TRUE(events("pluginUpdated").take().empty());
}

// The walker deletes plugins on its own thread while its iterators live (the lock is
// recursive): the iterators hold on to what they stand at and answer failure for what
// is gone instead of reading freed memory.
TEST_F(SceneExports, IteratorsOutliveDeletedPlugins) {
  // Three plugins, so that after losing the middle one the walk still has one to move on to.
  for (const char *name : {"/a", "/b", "/c"}) add(name, "LightSphere");
  KeloCefPlugin b = API(KeloCef_sceneGetPlugin)(scene, "/b");
  ASSERT_TRUE(API(KeloCef_pluginSetUserData)(scene, b, "k1", "v1"));
  ASSERT_TRUE(API(KeloCef_pluginSetUserData)(scene, b, "k2", "v2"));
  KeloCefParamIterator params = API(KeloCef_pluginBeginParams)(scene, b);
  KeloCefParamIterator userData = API(KeloCef_pluginBeginUserData)(scene, b);
  KeloCefParamIterator userEnd = API(KeloCef_pluginEndUserData)(scene, b);
  // Created before the deletion, like the other iterators, and moved on to "/b", the plugin about
  // to go.
  KeloCefSceneIterator walk = API(KeloCef_sceneBegin)(scene);
  API(KeloCef_sceneIteratorNext)(walk);
  ASSERT_EQ(API(KeloCef_sceneIteratorDeref)(walk), b);

  ASSERT_TRUE(API(KeloCef_sceneDeletePlugin)(scene, "/b"));
  // Null here, unlike at an ordinary end, where the output handle is returned.
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(params, out), nullptr);
  EXPECT_EQ(API(KeloCef_paramIteratorGetValue)(params, out), nullptr);
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(userData, out), nullptr);
  // Writing to an entry that is gone is ignored; the call has no result to check, so the test
  // merely shows that it returns.
  API(KeloCef_paramIteratorSetValue)(userData, "x");
  // One step reaches the end although the deleted plugin had two entries, so a loop over it
  // finishes.
  API(KeloCef_paramIteratorNext)(userData);
  EXPECT_TRUE(API(KeloCef_paramIteratorIsEqual)(userData, userEnd)) << "a gone plugin's walk ends";
  // Copying still works, and the copy is as empty as the original. It has to be deleted like the
  // others.
  KeloCefParamIterator copy = API(KeloCef_paramIteratorCopy)(params);
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(copy, out), nullptr);
  for (KeloCefParamIterator it : {params, userData, userEnd, copy}) API(KeloCef_paramIteratorDelete)(it);

  EXPECT_EQ(API(KeloCef_sceneIteratorDeref)(walk), nullptr) << "its plugin is gone";
  // The step goes to the next name after "/b", even though "/b" itself can no longer be found.
  API(KeloCef_sceneIteratorNext)(walk);
  EXPECT_EQ(text(API(KeloCef_pluginGetName)(API(KeloCef_sceneIteratorDeref)(walk), out)), "/c");
  // The plugin the walk stands at deleted, the step past it still lands on the end.
  ASSERT_TRUE(API(KeloCef_sceneDeletePlugin)(scene, "/c"));
  API(KeloCef_sceneIteratorNext)(walk);
  KeloCefSceneIterator end = API(KeloCef_sceneEnd)(scene);
  EXPECT_TRUE(API(KeloCef_sceneIteratorIsEqual)(walk, end));
  API(KeloCef_sceneIteratorDelete)(walk);
  API(KeloCef_sceneIteratorDelete)(end);
}

// The walker deletes the whole scene on its own thread while its iterators live: they
// keep the scene they walk, answer nothing from then on, and a step ends the walk. A scene made right after
// takes the freed memory when nothing holds the old one, so an iterator that kept only
// the address would walk the new scene's plugins.
TEST_F(SceneExports, IteratorsOutliveTheirScene) {
  // The scene created later repeats these names, so an iterator that reached it by mistake would
  // give a plugin instead of null.
  for (const char *name : {"/a", "/b"}) add(name, "LightSphere");
  KeloCefPlugin a = API(KeloCef_sceneGetPlugin)(scene, "/a");
  ASSERT_TRUE(API(KeloCef_pluginSetUserData)(scene, a, "k", "v"));
  KeloCefSceneIterator walk = API(KeloCef_sceneBegin)(scene);
  KeloCefSceneIterator end = API(KeloCef_sceneEnd)(scene);
  KeloCefParamIterator entries = API(KeloCef_pluginBeginUserData)(scene, a);
  ASSERT_EQ(API(KeloCef_sceneIteratorDeref)(walk), a);

  ASSERT_TRUE(API(KeloCef_sceneDelete)(scene));
  // A different id, so that the creation does not depend on whether the old one has been released.
  const std::string otherId = id + " after";
  KeloCefScene other = API(KeloCef_sceneNew)(otherId.c_str(), false);
  ASSERT_NE(other, nullptr);
  for (const char *name : {"/a", "/b", "/z"})
    ASSERT_NE(API(KeloCef_sceneNewPlugin)(other, name, "LightSphere", false), nullptr);

  EXPECT_EQ(API(KeloCef_sceneIteratorDeref)(walk), nullptr) << "the scene is deleted";
  // The step ends the walk instead of moving to "/b", which is why it equals the end iterator
  // further down.
  API(KeloCef_sceneIteratorNext)(walk);
  EXPECT_EQ(API(KeloCef_sceneIteratorDeref)(walk), nullptr);
  KeloCefSceneIterator copy = API(KeloCef_sceneIteratorCopy)(walk);
  // The copy itself is a valid iterator, though it has nothing to point at.
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(API(KeloCef_sceneIteratorDeref)(copy), nullptr);
  EXPECT_TRUE(API(KeloCef_sceneIteratorIsEqual)(walk, end)) << "a deleted scene's walk ends";
  API(KeloCef_stringDelete)(out);
  // A known text again: neither of the failing reads below may write to it.
  out = API(KeloCef_stringNew)("kept");
  EXPECT_EQ(API(KeloCef_paramIteratorGetName)(entries, out), nullptr);
  EXPECT_EQ(API(KeloCef_paramIteratorGetValue)(entries, out), nullptr);
  API(KeloCef_paramIteratorSetValue)(entries, "x");
  API(KeloCef_paramIteratorNext)(entries);
  EXPECT_EQ(text(out), "kept");
  // Iterators have to be deleted even when their scene is gone, since they were keeping it alive.
  for (KeloCefSceneIterator it : {walk, end, copy}) API(KeloCef_sceneIteratorDelete)(it);
  API(KeloCef_paramIteratorDelete)(entries);

  // The new scene walks as usual (TearDown deletes it).
  scene = other;
  std::vector<std::string> walked;
  walk = API(KeloCef_sceneBegin)(other);
  end = API(KeloCef_sceneEnd)(other);
  for (; !API(KeloCef_sceneIteratorIsEqual)(walk, end); API(KeloCef_sceneIteratorNext)(walk))
    walked.push_back(text(API(KeloCef_pluginGetName)(API(KeloCef_sceneIteratorDeref)(walk), out)));
  // The three names prove that neither the writes nor the steps of the old iterators have reached
  // the new scene.
  EXPECT_EQ(walked, (std::vector<std::string>{"/a", "/b", "/z"}));
  API(KeloCef_sceneIteratorDelete)(walk);
  API(KeloCef_sceneIteratorDelete)(end);
}

// A scene handle kept after KeloCef_sceneDelete names no scene: every export that takes
// it fails without reading the freed scene (the iterators' makers too).
TEST_F(SceneExports, ADeletedScenesHandleNamesNothing) {
  // A plugin handle from before the deletion, used below to show that the scene argument alone
  // makes a call fail.
  KeloCefPlugin p = add("/a", "LightSphere");
  ASSERT_TRUE(API(KeloCef_sceneDelete)(scene));
  EXPECT_EQ(API(KeloCef_sceneGetPlugin)(scene, "/a"), nullptr);
  EXPECT_EQ(API(KeloCef_sceneNewPlugin)(scene, "/b", "LightSphere", false), nullptr);
  EXPECT_FALSE(API(KeloCef_sceneDeletePlugin)(scene, "/a"));
  EXPECT_FALSE(API(KeloCef_sceneRenamePlugin)(scene, "/a", "/c"));
  EXPECT_FALSE(API(KeloCef_sceneGetPluginJSON)(scene, "/a", out));
  EXPECT_FALSE(API(KeloCef_sceneFindPluginsByType)(scene, "light", list));
  EXPECT_EQ(API(KeloCef_sceneLoadXml)(scene, "<klmat/>", false), nullptr);
  // The plugin handle must not be followed here: the scene is checked first, and as it names
  // nothing the call ends.
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, p, "intensity", "2"));
  EXPECT_EQ(API(KeloCef_sceneBegin)(scene), nullptr);
  EXPECT_EQ(API(KeloCef_pluginBeginParams)(scene, p), nullptr);
  // Neither this call nor the next has a result, so the empty list below is the evidence that no
  // files were reported.
  API(KeloCef_sceneClear)(scene);
  API(KeloCef_sceneFindFiles)(scene, list);
  EXPECT_EQ(API(KeloCef_stringListSize)(list), 0);
  // The id is released too, so a lookup by name does not find the deleted scene either.
  EXPECT_EQ(API(KeloCef_sceneGet)(id.c_str()), nullptr);
}

// Parameters are checked against the description of the class, whereas user data takes a free name
// such as "note".
TEST_F(SceneExports, PluginEntries) {
  KeloCefPlugin p = add("/light", "LightSphere");
  EXPECT_EQ(text(API(KeloCef_pluginGetClass)(p, out)), "LightSphere");
  EXPECT_EQ(text(API(KeloCef_pluginGetType)(p, out)), "light");
  ASSERT_TRUE(API(KeloCef_pluginSetParam)(scene, p, "intensity", "2.5"));
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(p, "intensity", out));
  EXPECT_EQ(text(out), "2.5");
  EXPECT_FALSE(API(KeloCef_pluginGetParam)(p, "Intensity", out)) << "names differ in case";
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, p, "intensity", "")) << "an empty float";
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, p, "intensity", "bright"));
  // Refused because the class does not describe such a parameter, whatever the value is.
  EXPECT_FALSE(API(KeloCef_pluginSetParam)(scene, p, "undescribed", "1"));
  // Read once more after three refused writes, to make sure that none of them replaced the value.
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(p, "intensity", out));
  EXPECT_EQ(text(out), "2.5") << "the old value stays";
  EXPECT_FALSE(API(KeloCef_pluginGetUserData)(p, "note", out));
  ASSERT_TRUE(API(KeloCef_pluginSetUserData)(scene, p, "note", "hello"));
  ASSERT_TRUE(API(KeloCef_pluginGetUserData)(p, "note", out));
  EXPECT_EQ(text(out), "hello");
  EXPECT_FALSE(API(KeloCef_pluginGetNoExport)(p));
  // The result says that the flag was stored, and the next line reads the flag itself.
  EXPECT_TRUE(API(KeloCef_pluginSetNoExport)(p, true));
  EXPECT_TRUE(API(KeloCef_pluginGetNoExport)(p));
  ASSERT_TRUE(API(KeloCef_pluginGetJSON)(p, out));
  EXPECT_NE(text(out).find("\"class\":\"LightSphere\""), std::string::npos) << text(out);
  EXPECT_NE(text(out).find("\"intensity\":\"2.5\""), std::string::npos);
}

// The typed calls go by the type that the class declares for an entry, not by what its text looks
// like. The last argument selects the place: false for the parameters, true for the user data.
TEST_F(SceneExports, TypedValues) {
  KeloCefPlugin light = add("/light", "LightSphere");
  KeloCefPlugin dr = add("/dr", "SettingsDR");
  KeloCefPlugin bitmap = add("/bitmap", "BitmapBuffer");
  KeloCefPlugin zeltra = add("/zeltra", "MtlZELTRA");
  KeloCefPlugin uvw = add("/uvw", "UVWGenChannel");

  ASSERT_TRUE(API(KeloCef_pluginSetParam)(scene, light, "intensity", "2"));
  int32_t i = 7;
  // The text "2" would read as an integer, but the entry is declared float, so the integer getter
  // refuses it.
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueInteger)(light, "intensity", &i, false)) << "declared float";
  float f = 0;
  ASSERT_TRUE(API(KeloCef_pluginGetTypedValueFloat)(light, "intensity", &f, false));
  EXPECT_EQ(f, 2.0f);

  struct BoolCase {
    const char *text;
    bool ok;
    bool value;
  } cases[] = {{"1abc", true, true}, {"0", true, false}, {"true", false, false}, {"2", false, false}};
  for (const BoolCase &c : cases) {
    SCOPED_TRACE(c.text);
    // Written through the iterator because it does not check values; that way texts which are no
    // bool get into the record.
    KeloCefParamIterator it = API(KeloCef_pluginBeginParams)(scene, dr); // "on", the only parameter
    API(KeloCef_paramIteratorSetValue)(it, c.text);
    API(KeloCef_paramIteratorDelete)(it);
    // Starts as the opposite of the expected value, so a successful read must change it and a
    // failed one must not. For "2" it begins as true and has to stay true.
    bool b = !c.value;
    EXPECT_EQ(API(KeloCef_pluginGetTypedValueBool)(dr, "on", &b, false), c.ok);
    EXPECT_EQ(b, c.ok ? c.value : !c.value) << "a failed read leaves the output";
  }

  ASSERT_TRUE(API(KeloCef_pluginSetParam)(scene, light, "color", "AColor(0.5, 0.25, 1, 0.5)"));
  // Room for three floats: the getter accepts a colour with alpha and leaves the alpha out.
  float rgb[3] = {9, 9, 9};
  ASSERT_TRUE(API(KeloCef_pluginGetTypedValueColor)(light, "color", rgb, false));
  EXPECT_EQ(std::vector<float>(rgb, rgb + 3), (std::vector<float>{0.5f, 0.25f, 1.0f}));
  float t[12] = {};
  EXPECT_FALSE(API(KeloCef_pluginGetTypedValueVector)(uvw, "uvw_transform", t, false)) << "declared transform";
  // Nine numbers for the matrix, here the identity, followed by three for the offset. The read
  // below must return all twelve in the same order.
  const float moved[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30};
  ASSERT_TRUE(API(KeloCef_pluginSetTypedValueTransform)(uvw, "uvw_transform", moved, false));
  ASSERT_TRUE(API(KeloCef_pluginGetTypedValueTransform)(uvw, "uvw_transform", t, false));
  EXPECT_EQ(std::vector<float>(t, t + 12), std::vector<float>(moved, moved + 12));

  // An integer into a "float" entry is written; a float of an undescribed entry is not.
  const int32_t three = 3;
  // Writing is more lenient than reading: an integer may go into a float entry, although the
  // integer getter refused such an entry above.
  ASSERT_TRUE(API(KeloCef_pluginSetTypedValueInteger)(light, "radius", &three, false));
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(light, "radius", out));
  EXPECT_EQ(text(out), "3");
  ASSERT_TRUE(API(KeloCef_pluginSetTypedValueInteger)(bitmap, "filter_type", &three, false));
  EXPECT_TRUE(API(KeloCef_pluginGetTypedValueInteger)(bitmap, "filter_type", &i, false));
  EXPECT_EQ(i, 3);

  // A float of an entry its class does not describe is refused; in the user data an
  // entry described for the class is created (a parameter described but absent from the
  // record is refused: the core's Container.TypedReadsAndWrites).
  const float half = 0.5f;
  KeloCefPlugin rect = add("/rect", "LightRectangle");
  // This light class does not describe a radius, so the write fails and leaves no entry behind.
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueFloat)(rect, "radius", &half, false));
  EXPECT_FALSE(API(KeloCef_pluginGetParam)(rect, "radius", out));
  EXPECT_FALSE(API(KeloCef_pluginGetUserData)(light, "radius", out));
  // The same entry name for a class that does describe it: with true the value goes to the user
  // data, where it did not exist a moment ago.
  EXPECT_TRUE(API(KeloCef_pluginSetTypedValueFloat)(light, "radius", &half, true));
  ASSERT_TRUE(API(KeloCef_pluginGetUserData)(light, "radius", out));
  EXPECT_EQ(text(out), "0.5");

  // Lists: a list of plugin references qualifies, a list of integers does not; the
  // getters append after what the list holds.
  KeloCefStringList brdfs = API(KeloCef_stringListNew)();
  API(KeloCef_stringListAddItem)(brdfs, "/b1");
  API(KeloCef_stringListAddItem)(brdfs, "/b2");
  ASSERT_TRUE(API(KeloCef_pluginSetTypedValueListPlugin)(zeltra, "brdfs", brdfs, false));
  ASSERT_TRUE(API(KeloCef_pluginGetParam)(zeltra, "brdfs", out));
  // The entries are joined by commas without spaces.
  EXPECT_EQ(text(out), "List(/b1,/b2)");
  API(KeloCef_stringListAddItem)(list, "x");
  ASSERT_TRUE(API(KeloCef_pluginGetTypedValueListString)(zeltra, "brdfs", list, false));
  ASSERT_TRUE(API(KeloCef_pluginGetTypedValueListPlugin)(zeltra, "brdfs", list, false));
  // Each getter has appended both names after the "x", so they appear twice.
  EXPECT_EQ(items(list), (std::vector<std::string>{"x", "/b1", "/b2", "/b1", "/b2"}));
  KeloCefPlugin multi = add("/multi", "MtlMulti");
  // The names are valid texts, but the entry is declared as a list of integers, and the
  // declaration decides.
  EXPECT_FALSE(API(KeloCef_pluginSetTypedValueListString)(multi, "ids_list", brdfs, false));
  // Made by this test rather than by the fixture, so it is deleted here.
  API(KeloCef_stringListDelete)(brdfs);
}

} // namespace
