// The rows of the request table, answered in process: replies of each row with an
// active scene, the texts of failed operations, the count checks with their
// alternatives, the rows that need a scene without one, and the preview, description
// and window rows (the previews themselves run in the process test).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/preview_manager.h"
#include "kelocef/kelocefapi/request_dispatcher.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/window_tracker.h"
#include "sdk/module_dir.h"

namespace {

using KeloCef::Message;
using kelocef_test::TempDir;

Message ask(const std::string &name, std::vector<std::string> args = {}) {
  Message request{name, std::move(args)};
  Message reply;
  KeloCef::handleRequest(request, reply);
  return reply;
}

std::string text(const Message &m) {
  std::string out = m.name;
  for (const std::string &a : m.args) out += "|" + a;
  return out;
}

class RequestRows : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(KeloCef::KeloCef_getSceneManager().newScene(id, true), nullptr); }
  void TearDown() override { KeloCef::KeloCef_getSceneManager().deleteScene(id); }
  std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(RequestRows, ScenePlugins) {
  EXPECT_EQ(text(ask("createPlugin", {"TestTex", "/T"})), ":resp|/T");
  EXPECT_EQ(text(ask("createPlugin", {"NoSuchClass", "/X"})), ":error|No plugin class \"NoSuchClass\" is described");
  EXPECT_EQ(text(ask("setParam", {"/T", "color", "Color(1, 0, 0)"})), ":resp");
  EXPECT_EQ(text(ask("getParam", {"/T", "color"})), ":resp|Color(1, 0, 0)");
  EXPECT_EQ(text(ask("setParam", {"/T", "nothing", "1"})), ":error|Failed to setParam /T::nothing=1\n");
  EXPECT_EQ(text(ask("getParam", {"/T", "nothing"})), ":error|Plugin: /T Param:nothing -- NOT FOUND\n");
  EXPECT_EQ(text(ask("setUserData", {"/T", "note", "x"})), ":resp");
  EXPECT_EQ(text(ask("hasPlugin", {"/T"})), ":resp|true");
  EXPECT_EQ(text(ask("hasPlugin", {"/None"})), ":resp");
  EXPECT_EQ(text(ask("newPlugin", {"TestTex", "/N", "texture"})), ":resp|/N");
  EXPECT_EQ(text(ask("newPlugin", {"TestTex", "/N", "texture"})), ":resp");
  EXPECT_EQ(text(ask("getPlugin", {"/None"})), ":error|Could not find plugin by name \"/None\"\n");
  EXPECT_EQ(ask("getPlugin", {"/T"}).args.at(0).rfind("{", 0), 0u);
  EXPECT_EQ(text(ask("renameAsset", {"/A", "/T"})),
            ":error|/A does not exist in this scene. /T already exists in this scene, can not rename to it");
  EXPECT_EQ(text(ask("renameAsset", {"/N", "/M"})), ":resp|/M");
  EXPECT_EQ(text(ask("duplicateAsset", {"/None", ""})), ":error|/None does not exist in this scene. ");
  EXPECT_EQ(text(ask("duplicateAsset", {"/M", ""})), ":resp|/M#1");
  EXPECT_EQ(text(ask("overwriteAsset", {"/M", "/None"})), ":error|/None does not exist in this scene. ");
  EXPECT_EQ(text(ask("overwriteAsset", {"/M", "/T"})), ":resp|/M");
  // The overwritten plugin's children go; a reference into one the copy does not bring
  // back is cleared, and one to the overwritten name stays for the copy.
  EXPECT_EQ(text(ask("createPlugin", {"TestAll", "/W"})), ":resp|/W");
  EXPECT_EQ(text(ask("createPlugin", {"TestTex", "/W/child"})), ":resp|/W/child");
  EXPECT_EQ(text(ask("createPlugin", {"TestAll", "/Ref"})), ":resp|/Ref");
  EXPECT_EQ(text(ask("setParam", {"/Ref", "tex", "/W/child"})), ":resp");
  EXPECT_EQ(text(ask("setParam", {"/Ref", "texlist", "List(/W,/W/child)"})), ":resp");
  EXPECT_EQ(text(ask("overwriteAsset", {"/W", "/T"})), ":resp|/W");
  EXPECT_EQ(text(ask("hasPlugin", {"/W/child"})), ":resp");
  EXPECT_EQ(text(ask("getParam", {"/Ref", "tex"})), ":resp|");
  EXPECT_EQ(text(ask("getParam", {"/Ref", "texlist"})), ":resp|List(/W)");
  EXPECT_EQ(text(ask("deletePlugin", {"/M#1"})), ":resp|1");
  EXPECT_EQ(text(ask("deletePlugin", {"/M#1"})), ":resp|0");
  // A reference below the deleted plugin to no plugin is cleared, not cut down to the
  // name of an unrelated plugin.
  EXPECT_EQ(text(ask("createPlugin", {"TestAll", "/Mat"})), ":resp|/Mat");
  EXPECT_EQ(text(ask("createPlugin", {"TestTex", "/Missing"})), ":resp|/Missing");
  EXPECT_EQ(text(ask("createPlugin", {"TestAll", "/Other"})), ":resp|/Other");
  EXPECT_EQ(text(ask("setParam", {"/Other", "tex", "/Mat/Missing"})), ":resp");
  EXPECT_EQ(text(ask("deletePlugin", {"/Mat"})), ":resp|1");
  EXPECT_EQ(text(ask("getParam", {"/Other", "tex"})), ":resp|");
  EXPECT_EQ(text(ask("setViewActivated", {"v", "1"})),
            ":error|No view with the name \"v\" existings in the active scene");
  EXPECT_EQ(text(ask("getViews")), ":resp|[]");
  EXPECT_EQ(ask("getPluginPrototype", {"TestTex"}).name, ":resp");
  EXPECT_EQ(text(ask("getPluginPrototype", {"NoSuchClass"})), ":error|No plugin class \"NoSuchClass\" is described");
  EXPECT_EQ(ask("findPluginsByClass", {"TestTex"}).args.size(), 1u);
  EXPECT_EQ(text(ask("createPluginFromJson", {"{\"class\":\"TestTex\"}"})),
            ":error|Invalid/Missing 'name' for parsePluginJson");
  EXPECT_EQ(text(ask("updatePluginFromJson", {"{\"name\":\"/Q\",\"class\":\"TestTex\"}"})),
            ":error|/Q doesn't exist in the scene- we can't update it.");
  EXPECT_EQ(text(ask("clear")), ":resp");
  EXPECT_EQ(text(ask("getPlugins")), ":resp|{}");
}

TEST_F(RequestRows, DocumentsAndCounts) {
  TempDir dir;
  ask("createPlugin", {"TestTex", "/T"});
  EXPECT_EQ(text(ask("saveKLMat", {"/None", dir / "a.klmat"})), ":error|/None does not exist");
  EXPECT_EQ(text(ask("saveKLMat", {"/T", dir / "a.klmat"})), ":resp");
  EXPECT_EQ(text(ask("saveKLMat", {"/T", dir / "a.klmat", "preview"})), ":resp");
  EXPECT_EQ(text(ask("saveKLMat", {"/T", dir / "no/a.klmat"})),
            ":error|Unable to save to " + (dir / "no/a.klmat") + "\r\nNo such file or directory");
  EXPECT_EQ(text(ask("packKLMat", {"/T", dir / "p.klmat"})), ":resp");
  EXPECT_EQ(text(ask("loadKLMat", {dir / "a.klmat"})), ":resp|/T#1");
  EXPECT_EQ(text(ask("loadKLMatXML", {"<klmat/>"})), ":error|No Asset in the document");
  EXPECT_EQ(text(ask("loadKLMatXML", {"<klmat>"})), ":error|Failed parsing xml: unexpected end of data");
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<a>";
  EXPECT_EQ(text(ask("loadKLMatXML", {deep})), ":error|Failed parsing xml: elements nested too deeply");
  EXPECT_EQ(text(ask("createPluginFromJson", {std::string(600, '[')})).rfind(":error|Failed parsing json: ", 0), 0u);
  // A folder is no material or option file (its read used to throw out of the request).
  EXPECT_EQ(text(ask("loadKLMat", {dir.path()})), ":error|\"" + dir.path() + "\": not a regular file");
  EXPECT_EQ(text(ask("loadKLMat", {"/dev/null"})), ":error|\"/dev/null\": not a regular file");
  EXPECT_EQ(text(ask("loadKLOpt", {dir.path()})),
            ":error|Failed to load klopt \"" + dir.path() + "\"\r\n\"" + dir.path() + "\": not a regular file");
  EXPECT_EQ(text(ask("saveKLOpt", {dir / "o.klopt"})), ":resp");
  EXPECT_EQ(text(ask("saveKLOpt", {dir / "no/o.klopt"})),
            ":error|Unable to save to " + (dir / "no/o.klopt") + "\r\nNo such file or directory");
  EXPECT_EQ(text(ask("loadKLOpt", {dir / "none.klopt"})), ":error|Failed to load klopt \"" + (dir / "none.klopt") +
                                                              "\"\r\n\"" + (dir / "none.klopt") +
                                                              "\": No such file or directory");
  const Message wrong = ask("saveKLMat", {"/T"});
  EXPECT_EQ(wrong.name, ":error");
  EXPECT_EQ(wrong.args.at(0).substr(0, wrong.args.at(0).find(" at: ")),
            "Failed assertion: \"msg.args.size() == 2 || msg.args.size() == 3\"");

  // Without a scene: scene rows are not counted, count-first rows are.
  KeloCef::KeloCef_getSceneManager().deleteScene(id);
  EXPECT_EQ(text(ask("setParam", {"/T", "color"})), ":error|No active scene");
  EXPECT_EQ(ask("saveKLOpt").args.at(0).rfind("Failed assertion: \"msg.args.size() == 1\" at: ", 0), 0u);
  EXPECT_EQ(text(ask("saveKLOpt", {dir / "x.klopt"})), ":error|No active scene");
}

// A material file given as render options, and an options file given as a material:
// each is refused with its reason and the scene stays as it was (the options load used
// to delete every settings plugin and import the material).
TEST_F(RequestRows, DocumentsOfTheOtherKindAreRefused) {
  TempDir dir;
  KeloCef::Scene &scene = *KeloCef::KeloCef_getSceneManager().getScene(id);
  ask("createPlugin", {"TestTex", "/T"});
  ask("createPlugin", {"SettingsOutput", "/SettingsOutput"});
  ASSERT_EQ(text(ask("saveKLMat", {"/T", dir / "m.klmat"})), ":resp");
  ASSERT_EQ(text(ask("saveKLOpt", {dir / "o.klopt"})), ":resp");
  // The other kind under each kind's own name, and under the other's.
  std::filesystem::copy_file(dir / "m.klmat", dir / "m.klopt");
  std::filesystem::copy_file(dir / "o.klopt", dir / "o.klmat");
  const std::string before = text(ask("getPlugins"));
  const std::set<std::string> folders = scene.getSearchPaths();

  for (const char *name : {"m.klmat", "m.klopt"}) {
    const std::string path = dir / name;
    EXPECT_EQ(text(ask("loadKLOpt", {path})),
              ":error|Failed to load klopt \"" + path +
                  "\"\r\nThe document holds no render options (settings, image filters or render channels)");
  }
  for (const char *name : {"o.klopt", "o.klmat"})
    EXPECT_EQ(text(ask("loadKLMat", {dir / name})), ":error|The document holds no material, only render options");
  EXPECT_EQ(text(ask("getPlugins")), before);
  EXPECT_EQ(scene.getSearchPaths(), folders);

  // Each kind still loads as itself.
  EXPECT_EQ(text(ask("loadKLMat", {dir / "m.klmat"})), ":resp|/T#1");
  EXPECT_EQ(text(ask("loadKLOpt", {dir / "o.klopt"})), ":resp");
  EXPECT_EQ(text(ask("hasPlugin", {"/SettingsOutput"})), ":resp|true");
}

// Any local process may name a pipe, a device or a folder: opening a pipe would stop
// the request thread until a peer came, and every later request would go unanswered.
TEST_F(RequestRows, PathsThatNameNoRegularFile) {
  TempDir dir;
  ask("createPlugin", {"TestTex", "/T"});
  const std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string &path : {pipe, dir.path(), std::string("/dev/null")}) {
    const std::vector<std::pair<Message, std::string>> cases = {
        {ask("saveKLMat", {"/T", path}), "Unable to save to " + path + "\r\nnot a regular file"},
        {ask("saveKLMat", {"/T", path, "preview"}), "Unable to save to " + path + "\r\nnot a regular file"},
        {ask("packKLMat", {"/T", path}), "Unable to save to " + path + "\r\nnot a regular file"},
        {ask("saveKLOpt", {path}), "Unable to save to " + path + "\r\nnot a regular file"},
        {ask("loadKLMat", {path}), "\"" + path + "\": not a regular file"},
        {ask("loadKLOpt", {path}), "Failed to load klopt \"" + path + "\"\r\n\"" + path + "\": not a regular file"},
    };
    for (const auto &[reply, reason] : cases) EXPECT_EQ(text(reply), ":error|" + reason);
  }
  struct stat info;
  ASSERT_EQ(stat(pipe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(text(ask("hasPlugin", {"/T"})), ":resp|true") << "the scene is as it was";
}

TEST_F(RequestRows, PreviewsDescriptionsAndWindows) {
  std::ifstream in(getModuleDir() + "/KeloPlugins.json", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(text(ask("getPluginsJSON")), ":resp|" + file);

  // Five values are not a set-up: no assertion text, nothing registered.
  KeloCef::PreviewManager &previews = KeloCef::PreviewManager::instance();
  Kelo::RendererOptions options;
  std::string asset;
  EXPECT_EQ(text(ask("initTexturePreviewHandler", {"1", "2", "3", "4", "0.5"})),
            ":error|Failed to initialize previewHandler");
  EXPECT_FALSE(previews.handlerState("texture", options, asset));
  EXPECT_EQ(text(ask("initMaterialPreviewHandler", {"1", "2", "3", "4", "0.5", "6", "7"})),
            ":error|Failed to initialize previewHandler");
  EXPECT_EQ(text(ask("initMaterialPreviewHandler", {"1", "2", "3", "4", "0.5", "6"})), ":resp");
  ASSERT_TRUE(previews.handlerState("material", options, asset));
  EXPECT_EQ(options.option8, 6);
  EXPECT_FLOAT_EQ(options.option7, 0.5f);
  // Not started: selecting and cancelling reach no renderer.
  ask("createPlugin", {"MtlSingleBRDF", "/Mat"});
  EXPECT_EQ(text(ask("assetSelected", {"/Mat"})), ":resp");
  EXPECT_EQ(text(ask("setParam", {"/Mat", "brdf", ""})), ":resp");
  EXPECT_EQ(text(ask("cancelPreview")), ":resp");
  EXPECT_EQ(ask("assetSelected").args.at(0).rfind("Failed assertion: \"msg.args.size() == 1\" at: ", 0), 0u);

  // The windows of the interface application: its handle comes with its bytes reversed.
  KeloCef::WindowTracker &tracker = KeloCef::WindowTracker::instance();
  const KeloWindowHandle window = keloWindowCreate(4242, 0);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(KeloCef::reverseByteOrder(window)));
  EXPECT_FALSE(tracker.isTracked(window));
  EXPECT_EQ(text(ask("parentBrowserWindow", {hex})), ":resp");
  EXPECT_TRUE(tracker.isTracked(window));
  EXPECT_TRUE(keloWindowIsTopmost(window));
  EXPECT_EQ(text(ask("parentBrowserWindow", {"not a window"})),
            ":error|\"not a window\" is not a window handle: sixteen hexadecimal digits are expected");
  keloWindowDestroy(window);

  // After shutdown the requests that would reach the renderer library are refused; the
  // scene is still edited, without a preview notice.
  KeloCef::bridgeState().rendererUnloaded.store(true);
  for (const Message &refused : {ask("assetSelected", {"/Mat"}), ask("cancelPreview"),
                                 ask("initTexturePreviewHandler", {"1", "2", "3", "4", "0.5", "6"})})
    EXPECT_EQ(text(refused), ":error|The renderer library is shut down");
  EXPECT_FALSE(previews.handlerState("texture", options, asset));
  EXPECT_EQ(text(ask("setParam", {"/Mat", "brdf", ""})), ":resp");
  EXPECT_EQ(text(ask("getPluginsJSON")), ":resp|" + file);
  KeloCef::KeloCef_getSceneManager().deleteScene(id);
  EXPECT_EQ(text(ask("cancelPreview")), ":error|The renderer library is shut down|No active scene");
  KeloCef::bridgeState().rendererUnloaded.store(false);
}

} // namespace
