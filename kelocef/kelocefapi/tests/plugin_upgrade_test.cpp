// Older data brought up to date: the document-version rules of the XML reader (read
// through real documents) and the general upgrade of stored plugins (the fresnel
// conversion and the material rules, on records made in a scene).

#include <gtest/gtest.h>

#include <string>

#include "kelocef/kelocefapi/legacy_upgrade.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/xml_plugin_upgrade.h"

namespace {

using KeloCef::ValueMap;
using kelocef_test::DebugCapture;

// Builds small XML documents or in-memory plugin records at chosen versions, runs the upgrade on
// them and compares the resulting parameters and user data with exact text. The XML cases go
// through Loaded, which reads a document into its own scene and keeps the plugin at "/P" and the
// debug text. The direct cases create a record in a scene, fill its maps by hand and call the
// upgrade function with an explicit version. Values from just below and at a rule's version limit
// are paired, so a shifted limit makes a test fail.
std::string parameter(const std::string &name, const std::string &type, const std::string &value,
                      bool userData = false) {
  return "<parameter listType=\"none\" type=\"" + type + "\" name=\"" + name + "\"" +
         (userData ? " isUserData=\"1\"" : "") + "><value>" + value + "</value></parameter>";
}

// The asset url is fixed at "/P", which is the name Loaded looks up. A texture value such as
// "/P/bg_tex" therefore refers to something under the plugin itself. The texts are joined in
// without escaping, so callers may pass markup as a value, as the colour parameter does.
std::string document(const std::string &cls, const std::string &version, const std::string &params) {
  return "<klmat><Asset url=\"/P\"><plugin><keloplugin version=\"" + version + "\" name=\"" + cls + "\"><parameters>" +
         params + "</parameters></keloplugin></plugin></Asset></klmat>";
}

// The plugin pointer comes from the scene held in the same object, so it is to be used only while
// this Loaded exists.
struct Loaded {
  KeloCef::Scene scene{"upgrade"};
  KeloCef::PluginRecord *plugin = nullptr;
  std::string debug;
  // The capture lives only during construction, so its text is copied into debug before it ends. A
  // failed load is recorded by EXPECT_TRUE but does not stop the test, and the document is printed
  // to identify the case.
  explicit Loaded(const std::string &doc) {
    DebugCapture capture;
    std::string out;
    EXPECT_TRUE(scene.loadXml(doc, out, false)) << doc;
    plugin = scene.getPlugin("/P");
    debug = capture.text();
  }
  // The marker "<absent>" keeps a removed entry apart from one that is present but empty, a
  // difference many checks here depend on. It dereferences plugin, so the document must have
  // produced one.
  std::string param(const std::string &name) const {
    auto it = plugin->params.find(name);
    return it == plugin->params.end() ? "<absent>" : it->second;
  }
  std::string user(const std::string &name) const {
    auto it = plugin->userData.find(name);
    return it == plugin->userData.end() ? "<absent>" : it->second;
  }
};

TEST(XmlUpgrade, LightsCamerasOutputAndLightCache) {
  const std::string light = parameter("intensity", "float", "2") + parameter("color", "Texture", "/C") +
                            parameter("transparency", "Texture", "/T");
  {
    // With an intensity present, the value 2 moves to the user data colorMultiplier_float, both
    // textures move to their _color entries, and the three old parameters are erased.
    Loaded v6(document("BRDFLight", "6", light));
    EXPECT_EQ(v6.user("colorMultiplier_float"), "2");
    EXPECT_EQ(v6.user("color_color"), "/C");
    EXPECT_EQ(v6.user("transparency_color"), "/T");
    for (const char *gone : {"intensity", "color", "transparency"}) EXPECT_EQ(v6.param(gone), "<absent>") << gone;
  }
  {
    // Intensity is what triggers the move: without it the colour stays a parameter even at version
    // 6. Transparency reads as empty, not "<absent>", so the entry exists although the document
    // never gave it.
    Loaded noIntensity(document("BRDFLight", "6", parameter("color", "Texture", "/C")));
    EXPECT_EQ(noIntensity.param("color"), "/C");
    EXPECT_EQ(noIntensity.param("transparency"), "");
    Loaded v7(document("BRDFLight", "7", light));
    // At version 7 the intensity stays where it was, and the multiplier is 1, not the document's
    // 2, which shows that nothing was moved.
    EXPECT_EQ(v7.param("intensity"), "2");
    EXPECT_EQ(v7.user("colorMultiplier_float"), "1");
  }
  struct CameraCase {
    const char *on, *dontAffect;
  } cameras[] = {{"1", "0"}, {"0", "1"}};
  for (const CameraCase &c : cameras) {
    Loaded camera(
        document("CameraPhysical", "2", parameter("on", "bool", c.on) + parameter("orthographic", "bool", "1")));
    // The switch changes its sense along with its name: on "1" becomes dont_affect_settings "0",
    // and on "0" becomes "1". Both directions are tried because a plain copy would otherwise go
    // unnoticed.
    EXPECT_EQ(camera.param("dont_affect_settings"), c.dontAffect) << c.on;
    EXPECT_EQ(camera.param("on"), "<absent>");
    EXPECT_EQ(camera.param("orthographic"), "<absent>");
  }
  {
    // A document whose bool holds no number is refused before any rule runs.
    KeloCef::Scene scene("refused");
    std::string out;
    DebugCapture capture;
    EXPECT_FALSE(scene.loadXml(
        document("CameraPhysical", "2", parameter("on", "bool", "abc") + parameter("orthographic", "bool", "1")), out,
        false));
    EXPECT_EQ(out, "Parameter \"on\" of /P: \"abc\" is not a number");
    EXPECT_TRUE(scene.plugins().empty());
  }
  {
    // The inverted move of a text that does not read drops both entries.
    KeloCef::Scene scene("camera");
    KeloCef::PluginRecord *camera = scene.newPlugin("CameraPhysical", "/Cam", "camera", false);
    // Written straight into the record, because the reader would refuse this text before the
    // upgrade could see it.
    camera->params["on"] = "abc";
    // The camera rule that follows fails on the test descriptions; the row's work stays.
    EXPECT_FALSE(KeloCef::upgradeXmlPlugin(*camera, 2, nullptr));
    EXPECT_EQ(camera->params, ValueMap{});
    Loaded v3(document("CameraPhysical", "3", parameter("on", "bool", "1")));
    EXPECT_EQ(v3.param("on"), "1") << "version 3 is not changed";
  }
  {
    // With img_rawFile at 1 the user data klimg_file supplies img_file, and the old entry is
    // removed.
    Loaded raw(document("SettingsOutput", "1",
                        parameter("img_rawFile", "bool", "1") + parameter("klimg_file", "string", "/out.img", true)));
    EXPECT_EQ(raw.param("img_file"), "/out.img");
    EXPECT_EQ(raw.user("klimg_file"), "<absent>");
    // With img_rawFile at 0 the existing img_file wins. The klimg_file entry is still removed, and
    // must not turn up among the parameters either.
    Loaded plain(document("SettingsOutput", "1",
                          parameter("img_rawFile", "bool", "0") + parameter("img_file", "string", "/a.png") +
                              parameter("klimg_file", "string", "/out.img", true)));
    EXPECT_EQ(plain.param("img_file"), "/a.png");
    EXPECT_EQ(plain.user("klimg_file"), "<absent>");
    EXPECT_EQ(plain.param("klimg_file"), "<absent>");
  }
  {
    // Version 3 is the last one whose retrace_on is renamed; the same document at version 4 keeps
    // the old name.
    Loaded v3(document("SettingsLightCache", "3", parameter("retrace_on", "bool", "1")));
    EXPECT_EQ(v3.param("retrace_enabled"), "1");
    EXPECT_EQ(v3.param("retrace_on"), "<absent>");
    Loaded v4(document("SettingsLightCache", "4", parameter("retrace_on", "bool", "1")));
    EXPECT_EQ(v4.param("retrace_on"), "1");
  }
  {
    Loaded diffuse(document("BRDFDiffuse", "7", parameter("use_color_tex_alpha_as_transparency", "bool", "1")));
    EXPECT_EQ(diffuse.param("color_tex_alpha_as_transparency"), "1");
    EXPECT_EQ(diffuse.param("use_color_tex_alpha_as_transparency"), "<absent>");
  }
}

TEST(XmlUpgrade, EnvironmentOfEachVersion) {
  {
    // Version 5: its own frame texture in "bg_tex" is emptied, not carried over.
    Loaded own(document("SettingsEnvironment", "5",
                        parameter("bg_tex", "Texture", "/P/bg_tex") + parameter("bg_mult", "float", "3")));
    EXPECT_EQ(own.param("bg_tex"), "");
    EXPECT_EQ(own.user("bg_tex_tex"), "");
    // The multiplier moves even though the texture was dropped: bg_mult 3 ends as bg_tex_tex_mult
    // 3.
    EXPECT_EQ(own.user("bg_tex_tex_mult"), "3");
    EXPECT_EQ(own.param("bg_mult"), "<absent>");
    // A texture from elsewhere is kept, but it moves to the user data bg_tex_tex and leaves the
    // parameter empty.
    Loaded other(document("SettingsEnvironment", "5", parameter("bg_tex", "Texture", "/Sky")));
    EXPECT_EQ(other.param("bg_tex"), "");
    EXPECT_EQ(other.user("bg_tex_tex"), "/Sky");
  }
  {
    // Versions 6 and 7 take the multiplier and colour from the document itself.
    const std::string params = parameter("bg_color", "color", "<r>1</r><g>0</g><b>0</b>", true) +
                               parameter("bg_tex_mult", "float", "4") + parameter("bg_tex_on", "bool", "1", true) +
                               parameter("reflect_tex_on", "bool", "0", true) +
                               parameter("bg_tex_tex", "Texture", "/P/bg_tex", true);
    Loaded v6(document("SettingsEnvironment", "6", params));
    EXPECT_EQ(v6.user("bg_tex_tex_mult"), "4");
    // The components 1, 0, 0 are stored as the text "Color(1, 0, 0)", under the name of the
    // texture slot instead of bg_color.
    EXPECT_EQ(v6.user("bg_tex_color"), "Color(1, 0, 0)");
    EXPECT_EQ(v6.param("bg_tex_mult"), "<absent>");
    EXPECT_EQ(v6.user("bg_tex_tex_on"), "1");
    EXPECT_EQ(v6.user("bg_tex_on"), "<absent>");
    EXPECT_EQ(v6.user("reflect_tex_tex_on"), "0") << "the reflect family's switch moves too";
    EXPECT_EQ(v6.user("reflect_tex_on"), "<absent>");
    EXPECT_EQ(v6.user("bg_tex_tex"), "") << "its own texture name cleared";
    Loaded v8(document("SettingsEnvironment", "8", params));
    EXPECT_EQ(v8.user("bg_tex_on"), "1");
    EXPECT_EQ(v8.user("bg_tex_tex"), "/P/bg_tex") << "version 8 is not changed";
  }
}

TEST(LegacyUpgrade, DriverFresnelAndMaterialRules) {
  // The records made directly below share this scene, so each gets a url of its own.
  KeloCef::Scene scene("legacy");
  {
    DebugCapture capture;
    // A missing scene or a missing plugin makes the call return false without writing debug text.
    EXPECT_FALSE(KeloCef::upgradeLegacyPlugin(nullptr, scene.newPlugin("TestTex", "/T", "texture", false), 3));
    EXPECT_FALSE(KeloCef::upgradeLegacyPlugin(&scene, nullptr, 3));
    EXPECT_EQ(capture.text(), "");
  }
  // The former fresnel texture, whatever its version.
  KeloCef::PluginRecord *fresnel = scene.newPlugin("TexFresnelZELTRA", "/F", "texture", false);
  fresnel->params = {{"fresnel_ior", "1.5"},
                     {"fresnel_ior_tex", "/A"},
                     {"fresnel_ior_tex_mult", "2"},
                     {"refract_ior", "1.6"},
                     {"refract_ior_tex", "/B"},
                     {"refract_ior_tex_mult", "3"},
                     {"white_color", "Color(1, 1, 1)"},
                     {"white_color_tex", "/W"},
                     {"white_color_tex_mult", "4"},
                     {"black_color", "Color(0, 0, 0)"},
                     {"black_color_tex", "/K"},
                     {"black_color_tex_mult", "5"},
                     {"invert", "1"}};
  // An unrelated entry, there to show that the conversion replaces the user data instead of adding
  // to it; the full map comparison below would reveal it.
  fresnel->userData = {{"stale", "x"}};
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, fresnel, 9));
  EXPECT_EQ(fresnel->className, "TexFresnel");
  // Only the four texture slots remain, emptied. All other old parameters are gone, "invert"
  // included.
  EXPECT_EQ(fresnel->params,
            (ValueMap{{"black_color", ""}, {"fresnel_ior_tex", ""}, {"refract_ior_tex", ""}, {"white_color", ""}}));
  // Names are built from the slot name plus a suffix. The slot fresnel_ior_tex gives
  // fresnel_ior_tex_tex, while white_color gives white_color_tex. The plain values go to _float or
  // _color, so 1.5 lands in fresnel_ior_tex_float. The _tex_on switches are set to 1 although the
  // input had none.
  EXPECT_EQ(fresnel->userData, (ValueMap{{"black_color_color", "Color(0, 0, 0)"},
                                         {"black_color_tex", "/K"},
                                         {"black_color_tex_mult", "5"},
                                         {"black_color_tex_on", "1"},
                                         {"fresnel_ior_tex_float", "1.5"},
                                         {"fresnel_ior_tex_tex", "/A"},
                                         {"fresnel_ior_tex_tex_mult", "2"},
                                         {"fresnel_ior_tex_tex_on", "1"},
                                         {"refract_ior_tex_float", "1.6"},
                                         {"refract_ior_tex_tex", "/B"},
                                         {"refract_ior_tex_tex_mult", "3"},
                                         {"refract_ior_tex_tex_on", "1"},
                                         {"white_color_color", "Color(1, 1, 1)"},
                                         {"white_color_tex", "/W"},
                                         {"white_color_tex_mult", "4"},
                                         {"white_color_tex_on", "1"}}));
  KeloCef::PluginRecord *noIor = scene.newPlugin("TexFresnelZELTRA", "/G", "texture", false);
  noIor->params = {{"refract_ior", "1.6"}};
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, noIor, 3));
  // A missing source value creates no _float entry, yet the slot's switch is still set to 1.
  EXPECT_EQ(noIor->userData.count("fresnel_ior_tex_float"), 0u);
  EXPECT_EQ(noIor->userData.at("refract_ior_tex_float"), "1.6");
  EXPECT_EQ(noIor->userData.at("fresnel_ior_tex_tex_on"), "1");

  // A class without a rule; the shared BRDF rule without a colour.
  KeloCef::PluginRecord *plain = scene.newPlugin("TestTex", "/Plain", "texture", false);
  plain->params = {{"color", "x"}};
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, plain, 3));
  EXPECT_EQ(plain->params, (ValueMap{{"color", "x"}}));
  KeloCef::PluginRecord *brdf = scene.newPlugin("BRDFDiffuse", "/D", "material", false);
  brdf->params = {{"color_tex", "/Tex"}, {"color_tex_mult", "0.5"}};
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, brdf, 5));
  // With no colour given, black is filled in. The old multiplier 0.5 moves to the user data, and
  // the parameter color_tex_mult is reset to 1, so the factor is not held in both places.
  EXPECT_EQ(brdf->userData.at("color_tex_color"), "Color(0, 0, 0)");
  EXPECT_EQ(brdf->userData.at("color_tex_tex"), "/Tex");
  EXPECT_EQ(brdf->userData.at("color_tex_tex_mult"), "0.5");
  EXPECT_EQ(brdf->userData.at("linear_workflow"), "1");
  EXPECT_EQ(brdf->params.at("color_tex_mult"), "1");
  KeloCef::PluginRecord *newer = scene.newPlugin("BRDFDiffuse", "/D8", "material", false);
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, newer, 8));
  EXPECT_TRUE(newer->userData.empty()) << "version 8 gets no class rule";

  // The test descriptions lack use_environment_override: a required step fails.
  KeloCef::PluginRecord *mtl = scene.newPlugin("BRDFKeloMtl", "/K", "material", false);
  DebugCapture capture;
  EXPECT_FALSE(KeloCef::upgradeLegacyPlugin(&scene, mtl, 5));
  // Read before Loaded below opens a capture of its own.
  EXPECT_EQ(capture.text(), "Failed to set BRDFKeloMtl::use_environment_override\r\n");
  EXPECT_EQ(mtl->userData.count("linear_workflow"), 0u) << "the rule stopped before it";

  // Through the XML reader the failure is named and the plugin kept.
  Loaded loaded("<klmat><Asset url=\"/P\"><plugin><keloplugin version=\"5\" name=\"BRDFKeloMtl\"/></plugin>"
                "</Asset></klmat>");
  // Loaded's constructor also expects the load to return true, so a failed upgrade does not fail
  // the document. The text is searched, not compared whole, which leaves room for other messages.
  ASSERT_NE(loaded.plugin, nullptr);
  EXPECT_NE(loaded.debug.find("Failed to set BRDFKeloMtl::use_environment_override\r\n"
                              "Trouble upgrading from xml for /P\r\n"),
            std::string::npos)
      << loaded.debug;
  // A channel switch the descriptions lack stops the channel rule; the list stays.
  KeloCef::PluginRecord *channels = scene.newPlugin("SettingsKFBChannels", "/C", "settings", false);
  channels->params["channel_names"] = "List(GI, Reflection, Diffuse)";
  DebugCapture channelCapture;
  EXPECT_FALSE(KeloCef::upgradeLegacyPlugin(&scene, channels, 7));
  EXPECT_EQ(channelCapture.text(), "Failed to set SettingsKFBChannels::re_reflection\r\n");
  // The names are handled in list order: GI sets re_gi, Reflection fails, and Diffuse is not
  // reached. What was set before the failure is not rolled back.
  EXPECT_EQ(channels->userData, (ValueMap{{"re_gi", "1"}}));
  EXPECT_EQ(channels->params.at("channel_names"), "List(GI, Reflection, Diffuse)");

  // A stored TexFresnel with an "invert" parameter is the former maker's class.
  Loaded former(document("TexFresnel", "8", parameter("invert", "bool", "1") + parameter("fresnel_ior", "float", "2")));
  // The conversion runs at version 8 too, because the parameter and not the version selects it.
  // The value 2 moves to the user data and leaves the slot empty.
  EXPECT_EQ(former.plugin->className, "TexFresnel");
  EXPECT_EQ(former.user("fresnel_ior_tex_float"), "2");
  EXPECT_EQ(former.param("fresnel_ior_tex"), "");
}

} // namespace
