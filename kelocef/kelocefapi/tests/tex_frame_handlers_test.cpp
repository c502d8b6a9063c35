// Frame textures: built from the frame's user data, rebuilt after every change, and the
// frame parameter pointed at them.

#include <gtest/gtest.h>

#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"

using namespace KeloCef;

namespace {

// The tests create a plugin in a scene of their own, change its user data or parameters, rebuild
// the frames and then look at the result: a texture plugin named after the plugin and the
// parameter, such as "/M/diffuse", and the parameter that holds this name. Writes that go straight
// into the maps of a record are followed by applyFrameHandlers before anything is read back.
// Creation, duplication and the typed setColor rebuild without that call. The textures are looked
// up by name each time, since a rebuild can replace them.
class Frames : public testing::Test {
protected:
  // createPlugin reports the name it used through finalName, so the lookup goes by that and not by
  // the name asked for.
  PluginRecord *create(const std::string &cls, const std::string &name) {
    std::string finalName;
    EXPECT_TRUE(scene.createPlugin(cls, name, finalName, false, false, false));
    return scene.getPlugin(finalName);
  }
  // The result is a reference, so a missing plugin needs a map that outlives the call. A following
  // at() then throws and fails the test instead of reading through a null record.
  const ValueMap &paramsOf(const std::string &name) {
    static const ValueMap none;
    PluginRecord *p = scene.getPlugin(name);
    return p ? p->params : none;
  }
  std::string classOf(const std::string &name) {
    PluginRecord *p = scene.getPlugin(name);
    return p ? p->className : "(none)";
  }
  Scene scene{"frames"};
};

TEST_F(Frames, BuiltWhenAPluginIsCreated) {
  PluginRecord *m = create("BRDFKeloMtl", "/M");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->params["diffuse"], "/M/diffuse");
  EXPECT_EQ(classOf("/M/diffuse"), "TexCombineColor");
  EXPECT_EQ(scene.getPlugin("/M/diffuse")->type, "texture");
  // The whole map is compared, so a key too many fails as well as a wrong value.
  EXPECT_EQ(paramsOf("/M/diffuse"),
            (ValueMap{{"color", "Color(0.5, 0.5, 0.5)"}, {"texture", ""}, {"texture_multiplier", "1"}}));
  // Opacity 1 without a texture leaves the parameter empty.
  EXPECT_EQ(m->params["opacity"], "");
  // The opacity texture is built even while the parameter does not point at it.
  EXPECT_EQ(paramsOf("/M/opacity").at("color"), "Color(1,1,1)");
}

TEST_F(Frames, IncompleteFrameIsReportedAndLeftAlone) {
  PluginRecord *m = create("BRDFKeloMtl", "/M");
  // One missing key is enough to make the frame incomplete. The parameter then gets a value no
  // rebuild would write, to show that the failed update leaves it alone.
  m->userData.erase("diffuse_tex_on");
  m->params["diffuse"] = "Color(1, 0, 0)";
  kelocef_test::DebugCapture capture;
  EXPECT_FALSE(updateTexFrame(scene, "/M", "diffuse"));
  EXPECT_EQ(m->params["diffuse"], "Color(1, 0, 0)");
  // The text is read before the next two calls, so the exact comparison covers the message of the
  // first failure only.
  EXPECT_EQ(capture.text(), "Failed to update tex frame /M::diffuse\r\n");
  EXPECT_FALSE(updateTexFrame(scene, "/M", "nothing"));
  EXPECT_FALSE(applyFrameHandlers(scene, "/Missing"));
}

TEST_F(Frames, OperationFormUsesTheMultiplierOnlyForTheEnvironment) {
  create("SettingsEnvironment", "/Env");
  EXPECT_EQ(classOf("/Env/bg_color"), "TexAColorOp");
  EXPECT_EQ(paramsOf("/Env/bg_color"), (ValueMap{{"color_a", "Color(0, 0, 0)"},
                                                 {"color_b", "AColor(0,0,0,0)"},
                                                 {"mode", "0"},
                                                 {"mult_a", "2"},
                                                 {"mult_b", "1"}}));
  create("TestFrame", "/F");
  // The multiplier of this frame is 3, as seen below, but with a plain colour in color_a the fixed
  // "1.0" is written. The environment above keeps its 2 in the same situation.
  EXPECT_EQ(paramsOf("/F/diffuse").at("mult_a"), "1.0");

  // With the texture on and named, the texture and its multiplier are the first colour.
  PluginRecord *f = scene.getPlugin("/F");
  f->userData["diffuse_tex_on"] = "1";
  f->userData["diffuse_tex"] = "/T";
  ASSERT_TRUE(applyFrameHandlers(scene, "/F"));
  EXPECT_EQ(paramsOf("/F/diffuse").at("color_a"), "/T");
  EXPECT_EQ(paramsOf("/F/diffuse").at("mult_a"), "3");

  // Switching the mode replaces the texture with one of the other class.
  f->userData["texture_multiplier_mode"] = "1";
  ASSERT_TRUE(applyFrameHandlers(scene, "/F"));
  EXPECT_EQ(classOf("/F/diffuse"), "TexCombineColor");
  EXPECT_EQ(paramsOf("/F/diffuse").at("texture"), "/T");
  EXPECT_EQ(paramsOf("/F/diffuse").at("texture_multiplier"), "3");
  f->userData["diffuse_tex_on"] = "0";
  ASSERT_TRUE(applyFrameHandlers(scene, "/F"));
  EXPECT_EQ(paramsOf("/F/diffuse").at("texture"), "");
  // The combining class gets "0" here, where the operation class got "1.0" without a texture.
  EXPECT_EQ(paramsOf("/F/diffuse").at("texture_multiplier"), "0");
}

TEST_F(Frames, OpacityRule) {
  PluginRecord *m = create("BRDFKeloMtl", "/M");
  ASSERT_TRUE(scene.setUserData("/M", "opacity_float", "0.5"));
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  // The single number is repeated for the three channels: 0.5 gives "Color(0.5,0.5,0.5)".
  EXPECT_EQ(paramsOf("/M/opacity").at("color"), "Color(0.5,0.5,0.5)");
  EXPECT_EQ(m->params["opacity"], "/M/opacity");
  // Back to 1 with a texture named and on: the frame stays.
  m->userData["opacity_float"] = "1";
  m->userData["opacity_tex"] = "/T";
  // Emptied by hand, so the name found afterwards must come from this rebuild and not from the one
  // before.
  m->params["opacity"] = "";
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(m->params["opacity"], "/M/opacity");
  // The texture switched off: empty again.
  m->userData["opacity_tex_on"] = "0";
  m->params["opacity"] = "";
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(m->params["opacity"], "");
}

TEST_F(Frames, LinearWorkflowPutsAGammaStepInFront) {
  PluginRecord *m = create("BRDFKeloMtl", "/M");
  ASSERT_TRUE(scene.setUserData("/M", "linear_workflow", "1"));
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  // The gamma step takes over the name of the frame, so the parameter reads the same as without
  // it. The combining texture moves to "/M/diffuse_tex_op" and feeds the step through color_a.
  EXPECT_EQ(m->params["diffuse"], "/M/diffuse");
  EXPECT_EQ(classOf("/M/diffuse"), "TexAColorOp");
  EXPECT_EQ(paramsOf("/M/diffuse"), (ValueMap{{"color_a", "/M/diffuse_tex_op"},
                                              {"color_b", "AColor(1,1,1,1)"},
                                              {"mode", "5"},
                                              {"mult_a", "1"},
                                              {"mult_b", "2.2"}}));
  EXPECT_EQ(classOf("/M/diffuse_tex_op"), "TexCombineColor");
  // Opacity is no gamma parameter.
  EXPECT_EQ(scene.getPlugin("/M/opacity_tex_op"), nullptr);

  ASSERT_TRUE(scene.setUserData("/M", "linear_workflow", "0"));
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(classOf("/M/diffuse"), "TexCombineColor");
  EXPECT_NE(scene.getPlugin("/M/diffuse_tex_op"), nullptr); // left from the earlier build
}

TEST_F(Frames, ValuesSetOnTheParameterJoinTheFrame) {
  PluginRecord *m = create("BRDFKeloMtl", "/M");
  // The rebuild sorts the value found in the parameter: a plugin name goes to diffuse_tex, a
  // colour text to diffuse_color. Afterwards the parameter points at the frame again, so the user
  // data is where the value survives.
  ASSERT_TRUE(scene.setParam("/M", "diffuse", "/Tex"));
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(m->userData["diffuse_tex"], "/Tex");
  EXPECT_EQ(paramsOf("/M/diffuse").at("texture"), "/Tex");
  EXPECT_EQ(m->params["diffuse"], "/M/diffuse");

  ASSERT_TRUE(scene.setParam("/M", "diffuse", "Color(1, 0, 0)"));
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(m->userData["diffuse_color"], "Color(1, 0, 0)");
  EXPECT_EQ(paramsOf("/M/diffuse").at("color"), "Color(1, 0, 0)");

  // The frame never takes itself as its texture.
  m->userData["diffuse_tex"] = "/M/diffuse";
  // Taking its own name would make the texture its own input, so the rebuild empties the key.
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(m->userData["diffuse_tex"], "");

  // A typed user-data write rebuilds the frames.
  const float green[3] = {0, 1, 0};
  ASSERT_TRUE(m->setColor("diffuse_color", green, true));
  EXPECT_EQ(paramsOf("/M/diffuse").at("color"), "Color(0, 1, 0)");

  // With the parameters left alone the parameter keeps its value.
  m->userData["dont_set_frame_handler_params"] = "1";
  m->params["diffuse"] = "Color(0, 0, 1)";
  ASSERT_TRUE(applyFrameHandlers(scene, "/M"));
  EXPECT_EQ(m->params["diffuse"], "Color(0, 0, 1)");
  // The blue in the parameter did not join the user data either: the texture is still built from
  // the green set before.
  EXPECT_EQ(paramsOf("/M/diffuse").at("color"), "Color(0, 1, 0)");
}

TEST_F(Frames, DuplicatesGetTheirOwnFrames) {
  create("BRDFKeloMtl", "/M");
  std::string copy;
  // With an empty name the scene picks one itself, here "/M#1".
  ASSERT_TRUE(scene.duplicatePlugin("/M", "", copy, false));
  EXPECT_EQ(copy, "/M#1");
  // The copied parameter must not go on naming "/M/diffuse", or changes to the original's frame
  // would show in the copy.
  EXPECT_EQ(scene.getPlugin("/M#1")->params["diffuse"], "/M#1/diffuse");
  EXPECT_EQ(classOf("/M#1/diffuse"), "TexCombineColor");
}

} // namespace
