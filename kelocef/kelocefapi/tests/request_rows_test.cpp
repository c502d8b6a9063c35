// The scene, document and render-host rows of the request table, answered in process:
// replies of each row with an active scene, the texts of failed operations, the count
// checks with their alternatives, and the rows that need a scene without one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelocef/kelocefapi/request_dispatcher.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using KeloCef::Message;
using kelocef_test::TempDir;

Message ask(const std::string &name, std::vector<std::string> args = {})
{
    Message request{name, std::move(args)};
    Message reply;
    KeloCef::handleRequest(request, reply);
    return reply;
}

std::string text(const Message &m)
{
    std::string out = m.name;
    for (const std::string &a : m.args)
        out += "|" + a;
    return out;
}

class RequestRows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(KeloCef::KeloCef_getSceneManager().newScene(id, true), nullptr); }
    void TearDown() override { KeloCef::KeloCef_getSceneManager().deleteScene(id); }
    std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(RequestRows, ScenePlugins)
{
    EXPECT_EQ(text(ask("createPlugin", {"TestTex", "/T"})), ":resp|/T");
    EXPECT_EQ(text(ask("createPlugin", {"NoSuchClass", "/X"})), ":error|");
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
    EXPECT_EQ(text(ask("deletePlugin", {"/M#1"})), ":resp|1");
    EXPECT_EQ(text(ask("deletePlugin", {"/M#1"})), ":resp|0");
    EXPECT_EQ(text(ask("setViewActivated", {"v", "1"})), ":error|No view with the name \"v\" existings in the active scene");
    EXPECT_EQ(text(ask("getViews")), ":resp|[]");
    EXPECT_EQ(ask("getPluginPrototype", {"TestTex"}).name, ":resp");
    EXPECT_EQ(ask("getPluginPrototype", {"NoSuchClass"}).name, ":error");
    EXPECT_EQ(ask("findPluginsByClass", {"TestTex"}).args.size(), 1u);
    EXPECT_EQ(text(ask("createPluginFromJson", {"{\"class\":\"TestTex\"}"})),
              ":error|Invalid/Missing 'name' for parsePluginJson");
    EXPECT_EQ(text(ask("updatePluginFromJson", {"{\"name\":\"/Q\",\"class\":\"TestTex\"}"})),
              ":error|/Q doesn't exist in the scene- we can't update it.");
    EXPECT_EQ(text(ask("clear")), ":resp");
    EXPECT_EQ(text(ask("getPlugins")), ":resp|{}");
}

TEST_F(RequestRows, DocumentsAndCounts)
{
    TempDir dir;
    ask("createPlugin", {"TestTex", "/T"});
    EXPECT_EQ(text(ask("saveKLMat", {"/None", dir / "a.klmat"})), ":error|/None does not exist");
    EXPECT_EQ(text(ask("saveKLMat", {"/T", dir / "a.klmat"})), ":resp");
    EXPECT_EQ(text(ask("saveKLMat", {"/T", dir / "a.klmat", "preview"})), ":resp");
    EXPECT_EQ(text(ask("saveKLMat", {"/T", dir / "no/a.klmat"})),
              ":error|Unable to save to " + (dir / "no/a.klmat") + "\r\nNo such file or directory");
    EXPECT_EQ(text(ask("packKLMat", {"/T", dir / "p.klmat"})), ":resp");
    EXPECT_EQ(text(ask("loadKLMat", {dir / "a.klmat"})), ":resp|/T#1");
    EXPECT_EQ(text(ask("loadKLMatXML", {"<klmat/>"})), ":error|");
    EXPECT_EQ(text(ask("saveKLOpt", {dir / "o.klopt"})), ":resp");
    EXPECT_EQ(text(ask("loadKLOpt", {dir / "none.klopt"})), ":error|Failed to load klopt \"" + (dir / "none.klopt") + "\"");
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

} // namespace
