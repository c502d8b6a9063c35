// A scene pushed into the stand-in renderer: each property kind set from its text form,
// the conversion plugins, the channel switches, the forced settings, no-export plugins and
// the whole export against a golden scene dump.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/scene_export.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/kelo_renderer.h"
#include "sdk/property_definition.h"
#include "sdk/tests/standin.h"

namespace {

using kelocef_test::EventLog;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

// Exercises the text-to-renderer path at two levels. Some tests create plugins directly in the
// renderer and write single properties with set(), while others fill records in a KeloCef scene,
// run an export over it and look at what arrived. Results are read back from the renderer by
// plugin id, by name, or as a line of its text dump. The helpers share one renderer and one scene,
// which SetUp rebuilds for each test and which two tests rebuild themselves midway to start from
// an empty pair.
class SceneExport : public ::testing::Test {
protected:
  // Runs once before the first SetUp, so the binding is in place when the first renderer is
  // constructed.
  static void SetUpTestSuite() { sdktest::bindStandin(); }

  // Can be called again inside a test: each assignment destroys the former object, so plugins and
  // record pointers taken earlier must be fetched anew.
  void SetUp() override {
    renderer = std::make_unique<Kelo::KeloRenderer>(options);
    scene = std::make_unique<KeloCef::Scene>("export");
  }

  Kelo::Plugin make(const char *className, const char *name) { return renderer->newPlugin(className, name); }

  // Uses EXPECT because gtest's fatal assertions need a function returning void; a refused plugin
  // is reported and the null is still returned.
  KeloCef::PluginRecord *record(const char *className, const char *name, const char *type = "texture",
                                bool noExport = false) {
    KeloCef::PluginRecord *r = scene->newPlugin(className, name, type, noExport);
    EXPECT_NE(r, nullptr) << name;
    return r;
  }

  // Passes on the setter's own result. True does not prove that something was written: an empty
  // list, for one, succeeds and changes nothing.
  bool set(const Kelo::Plugin &plugin, const char *name, const char *value) {
    return KeloCef::setRenderParamFromText(scene.get(), renderer.get(), plugin, name, value);
  }

  // Fails the test when the renderer cannot deliver the property, so a misspelt name does not pass
  // as a default value.
  Kelo::Value value(const Kelo::Plugin &plugin, const char *name) {
    bool ok = false;
    Kelo::Value v = renderer->getValue(plugin.id, name, ok);
    EXPECT_TRUE(ok) << name;
    return v;
  }

  // Drops the success flag, so a failed read shows up only through the text the caller compares.
  std::string text(const Kelo::Plugin &plugin, const char *name) {
    bool ok = false;
    return renderer->getPropertyValueAsString(plugin.id, name, ok);
  }

  // Gives -1 for a name the renderer does not have, which the tests use to prove that a plugin was
  // left out.
  int64_t id(const char *name) { return Kelo::Kelo_KeloRenderer_getPluginID(renderer->getHandle(), name); }

  // The text starts with a comment line, then has one line per plugin: the name, a tab, the class
  // and then its properties.
  std::string dump() { return sdktest::takeText(sdktest::hooks().KeloSDKTest_dumpScene(renderer->getHandle())); }

  // The dump's line of one plugin ("" when the renderer has none of that name).
  std::string line(const std::string &name) {
    // The newline before and the tab after the name make the match exact: "/Mat" finds neither
    // "/Mat/Tex" nor a longer name ending in "/Mat". The comment line guarantees a newline before
    // the first plugin.
    const std::string all = dump();
    size_t at = all.find("\n" + name + "\t");
    if (at == std::string::npos) return "";
    // The match starts at the newline, so the text begins one further on. With newlines at 10 and
    // 27 this takes 16 characters from position 11.
    return all.substr(at + 1, all.find('\n', at + 1) - at - 1);
  }

  Kelo::RendererOptions options;
  // Members are destroyed in reverse order, so the scene goes first, then the renderer, and the
  // options it was built from last.
  std::unique_ptr<Kelo::KeloRenderer> renderer;
  std::unique_ptr<KeloCef::Scene> scene;
};

// The same text form is read according to the property's declared type, and text that does not fit
// is refused.
TEST_F(SceneExport, ColoursAndPlainValues) {
  Kelo::Plugin combine = make("TexCombineColor", "/Combine");
  ASSERT_TRUE(set(combine, "color", "Color(1, 0.5, 0)"));
  EXPECT_EQ(value(combine, "color"), Kelo::Value(Kelo::Color{1, 0.5f, 0}));
  EXPECT_FALSE(set(combine, "color", "red"));
  ASSERT_TRUE(set(combine, "result_alpha", "AColor(1, 0, 0, 0.5)"));
  EXPECT_EQ(value(combine, "result_alpha"), Kelo::Value(Kelo::AColor{1, 0, 0, 0.5f}));
  // Three components are enough for a colour with alpha; the missing alpha becomes 1.
  ASSERT_TRUE(set(combine, "result_alpha", "Color(1, 0, 0)"));
  EXPECT_EQ(value(combine, "result_alpha"), Kelo::Value(Kelo::AColor{1, 0, 0, 1}));
  EXPECT_FALSE(set(combine, "no_such_property", "1"));

  Kelo::Plugin node = make("Node", "/Node");
  ASSERT_TRUE(set(node, "objectID", "42"));
  EXPECT_EQ(value(node, "objectID"), Kelo::Value(int32_t(42)));
  EXPECT_FALSE(set(node, "objectID", "many")) << "the renderer refuses it";
  ASSERT_TRUE(set(node, "transform",
                  "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), "
                  "Vector(4, 5, 6))"));
  // The offset is the Vector that follows the Matrix in the text.
  EXPECT_EQ(value(node, "transform").getTransform().offset, (Kelo::Vector{4, 5, 6}));
}

TEST_F(SceneExport, ListsOfIntegersTextsAndPlugins) {
  Kelo::Plugin multi = make("MtlMulti", "/Multi");
  // The entry that is no integer is dropped and the rest kept, so three entries become the two
  // values 1 and 3.
  ASSERT_TRUE(set(multi, "ids_list", "List(1, x, 3)"));
  const Kelo::Value ids = value(multi, "ids_list");
  ASSERT_EQ(ids.type(), Kelo::Value::TypeList) << "a value list, not an integer list";
  EXPECT_EQ(ids.getList(), (std::vector<Kelo::Value>{Kelo::Value(int32_t(1)), Kelo::Value(int32_t(3))}));
  // Taken before the two calls below, which report success although no usable entry is left, so
  // that the comparison can show the old list survived.
  const std::string before = line("/Multi");
  EXPECT_TRUE(set(multi, "mtls_list", "List(/nobody, /neither)"));
  EXPECT_TRUE(set(multi, "ids_list", "List()"));
  EXPECT_EQ(line("/Multi"), before) << "nothing was set";
  // Made only now, because the check above needs a list in which no name resolves. In the next
  // list one of the two names does, and that one is kept.
  Kelo::Plugin brdf = make("BRDFDiffuse", "/Brdf");
  ASSERT_TRUE(set(multi, "mtls_list", "List(/nobody, /Brdf)"));
  const Kelo::Value mtls = value(multi, "mtls_list");
  ASSERT_EQ(mtls.getList().size(), 1u);
  EXPECT_EQ(mtls.getList()[0].getPluginId(), brdf.id);

  Kelo::Plugin mesh = make("GeomMeshFile", "/Mesh");
  ASSERT_TRUE(set(mesh, "visibility_list_names", "List(a, b)"));
  EXPECT_EQ(value(mesh, "visibility_list_names").getList(),
            (std::vector<Kelo::Value>{Kelo::Value("a"), Kelo::Value("b")}));
}

// Only the last part of a Windows path is looked up in the search folders, so the foreign
// directory does not matter.
TEST_F(SceneExport, FilesAreFoundInTheSearchFolders) {
  TempDir dir;
  writeFile(dir / "wood.png", "png");
  scene->addSearchPath(dir.path());
  Kelo::Plugin bitmap = make("BitmapBuffer", "/Bitmap");
  ASSERT_TRUE(set(bitmap, "file", "C:\\textures\\wood.png"));
  EXPECT_EQ(text(bitmap, "file"), dir / "wood.png");
  ASSERT_TRUE(set(bitmap, "file", "missing.png"));
  EXPECT_EQ(text(bitmap, "file"), "missing.png") << "a text that is no file comes back unchanged";
}

TEST_F(SceneExport, ReferencesAndConversionPlugins) {
  Kelo::Plugin mat = make("BRDFKeloMtl", "/Mat");
  Kelo::Plugin tex = make("TexNoise", "/Tex");
  // No handle is kept because this one is referred to only by its text, "/Noise::out".
  make("TexNoise", "/Noise");
  const std::string untouched = line("/Mat");
  // Empty text has two meanings here: for opacity it is skipped with success, while for bump_map
  // below it writes a reference to no plugin.
  EXPECT_TRUE(set(mat, "opacity", "")) << "the material's own opacity stays";
  EXPECT_EQ(line("/Mat"), untouched);
  ASSERT_TRUE(set(mat, "bump_map", ""));
  EXPECT_EQ(value(mat, "bump_map").getPluginId(), -1) << "an empty reference";

  // A float input fed by a colour texture reads a TexAColorOp's intensity.
  ASSERT_TRUE(set(mat, "reflect_glossiness", "/Tex"));
  // The conversion plugin's name is built from a prefix, the target's name and the property, here
  // "/Mat" and "reflect_glossiness", so each input has its own.
  const int64_t op = id("__autogen_color_to_float__/Mat_reflect_glossiness__");
  ASSERT_GT(op, 0);
  EXPECT_STREQ(Kelo::Plugin(renderer.get(), op).getType(), "TexAColorOp");
  EXPECT_EQ(value(Kelo::Plugin(renderer.get(), op), "color_a").getPluginId(), tex.id);
  EXPECT_EQ(text(mat, "reflect_glossiness"), "__autogen_color_to_float__/Mat_reflect_glossiness__::intensity");
  // That fixed name is also why a second call on the same input fails: the plugin of that name
  // exists already.
  EXPECT_FALSE(set(mat, "reflect_glossiness", "/Tex")) << "the conversion plugin is there already";

  // A colour input fed by a float output reads a TexFloatToColor.
  ASSERT_TRUE(set(mat, "diffuse", "/Noise::out"));
  const int64_t conversion = id("__autogen_float_to_color__/Mat_diffuse__");
  ASSERT_GT(conversion, 0);
  EXPECT_STREQ(Kelo::Plugin(renderer.get(), conversion).getType(), "TexFloatToColor");
  EXPECT_EQ(text(Kelo::Plugin(renderer.get(), conversion), "input"), "/Noise::out");
  // The reference names the whole conversion plugin, with no "::" output part, unlike the float
  // case above.
  EXPECT_EQ(text(mat, "diffuse"), "__autogen_float_to_color__/Mat_diffuse__");
  // A colour output is left to the renderer, and so is a plugin of another name.
  ASSERT_TRUE(set(mat, "reflect", "/Tex"));
  EXPECT_EQ(value(mat, "reflect").getPluginId(), tex.id);
}

// Two of the five channel switches below count as on, "1" and "01". The others are off, unreadable
// as a bool, or described as another type.
TEST_F(SceneExport, ChannelsForcedSettingsAndNoExportPlugins) {
  KeloCef::PluginRecord *channels = record("SettingsKFBChannels", "/SettingsKFBChannels", "settings");
  channels->userData["re_zdepth"] = "1";
  channels->userData["re_gi"] = "01";
  channels->userData["re_diffuse"] = "0";
  channels->userData["re_atmosphere"] = "true"; // does not read as a bool
  channels->userData["re_sss"] = "1";           // described as a string
  KeloCef::PluginRecord *engine = record("SettingsRTEngine", "/SettingsRTEngine", "settings");
  engine->params["undersampling"] = "2";
  record("SettingsOptions", "/SettingsOptions", "settings");
  KeloCef::PluginRecord *mat = record("BRDFKeloMtl", "/Mat", "material");
  // This reference is what brings /Hidden into the renderer; /Alone below has the same flag but
  // nothing refers to it.
  mat->params["diffuse"] = "/Hidden";
  mat->params["opacity"] = "";
  KeloCef::PluginRecord *hidden = record("TexNoise", "/Hidden", "texture", true);
  hidden->params["size"] = "3";
  record("TexNoise", "/Alone", "texture", true);
  record("SettingsDR", "/SettingsDR", "settings");

  // Exporting three times must give the same scene as exporting once, so the counts below would
  // reveal channels or settings that pile up.
  for (int round = 0; round < 3; ++round) KeloCef::exportSceneToRenderer(scene.get(), renderer.get());
  EXPECT_EQ(renderer->getRenderElementPlugins(108).size(), 1u);
  EXPECT_EQ(renderer->getRenderElementPlugins(117).size(), 1u);
  for (int32_t type : {100, 101, 133}) EXPECT_TRUE(renderer->getRenderElementPlugins(type).empty()) << type;
  // The interface's own settings are marked and left out; the marks stay.
  EXPECT_TRUE(channels->noExport);
  EXPECT_EQ(id("/SettingsKFBChannels"), -1);
  EXPECT_EQ(id("/SettingsDR"), -1);
  // A no-export plugin is made (empty) only when an exported one refers to it.
  EXPECT_EQ(line("/Hidden"), "/Hidden\tTexNoise");
  EXPECT_EQ(id("/Alone"), -1);
  // The record says 2, and the export raises it to 4.
  EXPECT_EQ(value(Kelo::Plugin(renderer.get(), id("/SettingsRTEngine")), "undersampling"), Kelo::Value(int32_t(4)));
  const std::string all = dump();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n') > 0, true);
  int jpegs = 0;
  // Each search resumes one character past the last match, which is enough to move on. No record
  // of this class was made, so the single one comes from the export itself.
  for (size_t at = all.find("\tSettingsJPEG"); at != std::string::npos; at = all.find("\tSettingsJPEG", at + 1))
    ++jpegs;
  EXPECT_EQ(jpegs, 1);
  EXPECT_NE(all.find("\tSettingsJPEG\tquality=100"), std::string::npos) << all;
  // Forced by the export: the record was created without touching this parameter.
  EXPECT_NE(line("/SettingsOptions").find("misc_lowThreadPriority=1"), std::string::npos);
}

// The two values that pass through unchanged; another test shows 2 turning into 4.
TEST_F(SceneExport, UndersamplingStaysAtNoneOrFour) {
  for (const char *kept : {"0", "4"}) {
    // Each value needs a new scene, because the plugin's name is already used in the last one.
    SetUp();
    record("SettingsRTEngine", "/SettingsRTEngine", "settings")->params["undersampling"] = kept;
    KeloCef::exportSceneToRenderer(scene.get(), renderer.get());
    EXPECT_EQ(text(Kelo::Plugin(renderer.get(), id("/SettingsRTEngine")), "undersampling"), kept);
  }
}

// The export follows the brdf reference from /Mat, so naming the parent is enough to bring its
// child along.
TEST_F(SceneExport, OnePluginWithItsClosure) {
  KeloCef::PluginRecord *mat = record("MtlSingleBRDF", "/Mat", "material");
  mat->params["brdf"] = "/Mat/Brdf";
  record("BRDFDiffuse", "/Mat/Brdf", "brdf")->params["transparency"] = "Color(0, 0, 1)";
  EXPECT_TRUE(KeloCef::exportPluginClosureToRenderer(scene.get(), renderer.get(), "/Mat"));
  EXPECT_EQ(value(Kelo::Plugin(renderer.get(), id("/Mat")), "brdf").getPluginId(), id("/Mat/Brdf"));
  EXPECT_FALSE(KeloCef::exportPluginClosureToRenderer(scene.get(), renderer.get(), "/none"));

  // A no-export plugin in the closure: false, and the others are exported.
  SetUp();
  // Fetched again because SetUp has replaced the scene that held the former record.
  mat = record("MtlSingleBRDF", "/Mat", "material");
  mat->params["brdf"] = "/Mat/Brdf";
  record("BRDFDiffuse", "/Mat/Brdf", "brdf", true);
  EXPECT_FALSE(KeloCef::exportPluginClosureToRenderer(scene.get(), renderer.get(), "/Mat"));
  // Needed before the next check, since line() gives an empty text for a missing plugin, and that
  // would contain no "brdf=" either.
  EXPECT_GT(id("/Mat"), 0);
  EXPECT_NE(line("/Mat").find("brdf="), std::string::npos);
}

TEST_F(SceneExport, SetupRelinksFilesFirstAndNeedsARenderer) {
  EventLog::instance().listenToSceneEvents();
  TempDir dir;
  writeFile(dir / "wood.png", "png");
  scene->addSearchPath(dir.path());
  KeloCef::PluginRecord *bitmap = record("TestTex", "/Bitmap"); // its "file" is a described file value
  bitmap->params["file"] = "/elsewhere/wood.png";
  // Drops the events caused by building the scene, so that what follows comes from the setup call
  // alone.
  EventLog::instance().clear();
  // Without a renderer the call returns before relinking, which is why the record's path is still
  // the old one.
  KeloCef::setupSceneRender(scene.get(), nullptr);
  EXPECT_TRUE(EventLog::instance().events().empty()) << "not even the file search";
  EXPECT_EQ(bitmap->params["file"], "/elsewhere/wood.png");
  KeloCef::setupSceneRender(scene.get(), renderer.get());
  ASSERT_FALSE(EventLog::instance().events().empty());
  // The relinking announces itself as an update of the bitmap, and it comes before any other
  // event.
  EXPECT_EQ(EventLog::instance().events().front().name, "pluginUpdated");
  EXPECT_EQ(bitmap->params["file"], dir / "wood.png");
}

// Mixes plain values, both conversions, empty references and a forced setting in one scene, so a
// change in how they combine shows up in the dump.
TEST_F(SceneExport, WholeSceneAgainstTheGoldenDump) {
  KeloCef::PluginRecord *node = record("Node", "/Node", "geometry");
  node->params["material"] = "/Mat";
  node->params["transform"] = "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 5))";
  node->params["objectID"] = "7";
  KeloCef::PluginRecord *mat = record("BRDFKeloMtl", "/Mat", "material");
  mat->params["diffuse"] = "/Mat/Noise::out";
  mat->params["reflect_glossiness"] = "/Mat/Tex";
  mat->params["opacity"] = "";
  mat->params["bump_map"] = "";
  mat->params["fresnel"] = "0";
  record("TexNoise", "/Mat/Noise")->params["size"] = "2.5";
  record("TexNoise", "/Mat/Tex")->params["color1"] = "AColor(1, 0, 0, 1)";
  record("LightRectangle", "/Light", "light")->params["u_size"] = "3";
  record("SettingsRTEngine", "/SettingsRTEngine", "settings")->params["undersampling"] = "2";
  KeloCef::exportSceneToRenderer(scene.get(), renderer.get());
  std::string got = dump();
  got = got.substr(got.find('\n') + 1); // after the comment line
  const std::string golden = kelocef_test::sourceDir() + "/kelocef/kelocefapi/tests/fixtures/scene_export.dump";
  // Binary mode keeps newlines as they are. A missing golden file gives an empty expected text and
  // so a failure.
  std::ifstream in(golden, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The expected text was read before this write, so the run that renews the golden file still
  // compares with the old content; the next run uses the new one.
  if (std::getenv("KELO_WRITE_GOLDEN") != nullptr) writeFile(golden, got);
  EXPECT_EQ(got, expected);
}

} // namespace
