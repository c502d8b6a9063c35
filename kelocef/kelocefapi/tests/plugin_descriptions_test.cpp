// Plugin descriptions: reading "KeloPlugins.json", prototypes, plugins made from their
// description with their companions, and the project's own descriptions file.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_factory.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/value_text.h"
#include "sdk/module_dir.h"

using namespace KeloCef;
using kelocef_test::DebugCapture;

namespace {

// Builds descriptions from a text in memory, so that each test can state its own file content. The
// caller owns the result.
std::unique_ptr<PluginDescriptions> parse(const std::string &text) { return PluginDescriptions::fromText(text); }

// Covers how the type, list type and handler of an entry are turned into the fields that other
// code asks for.
TEST(PluginDescriptions, EntryKinds) {
  auto d = parse(R"({"version": 2.9, "plugins": {"C": {"type": "t", "params": {
        "floats": {"type": "list", "listType": "float"},
        "plugins": {"type": "list", "listType": "Plugin"},
        "tex": {"type": "texture"},
        "empty": {"type": ""},
        "capital": {"type": "Float"},
        "plain": {"type": "float", "handler": 5},
        "file": {"type": "string", "handler": "FileBrowserHandler"},
        "same": {"type": "float"}},
      "userData": {"same": {"type": "string"}}}}})");
  // A fractional version is cut down to its whole part, not rounded: 2.9 gives 2.
  EXPECT_EQ(d->getVersion(), 2);

  // Whatever is not a known value type counts as a reference to plugins. For a list the element
  // type decides, so "floats" does not refer and "plugins" does. The comparison is exact: "Float"
  // with a capital is no value type and so refers, while an empty type does not. A handler that is
  // not a string, such as 5, falls back to "default".
  struct Case {
    const char *entry;
    bool isList, refers;
    const char *listType, *handler;
  } cases[] = {{"floats", true, false, "float", "default"},
               {"plugins", true, true, "Plugin", "default"},
               {"tex", false, true, "none", "default"},
               {"empty", false, false, "none", "default"},
               {"capital", false, true, "none", "default"},
               {"plain", false, false, "none", "default"},
               {"file", false, false, "none", "FileBrowserHandler"}};
  for (const Case &c : cases) {
    const ParamDescription *p = d->find("C", c.entry);
    ASSERT_NE(p, nullptr) << c.entry;
    EXPECT_EQ(p->isList, c.isList) << c.entry;
    EXPECT_EQ(p->refersToPlugins, c.refers) << c.entry;
    EXPECT_EQ(p->listType, c.listType) << c.entry;
    EXPECT_EQ(p->handler, c.handler) << c.entry;
    EXPECT_FALSE(p->isUserData) << c.entry;
  }
  // A user-data entry of a parameter's name replaces it under the shared key.
  const ParamDescription *same = d->find("C", "same");
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(same->isUserData);
  EXPECT_EQ(same->type, "string");
  EXPECT_EQ(d->find("C", "missing"), nullptr);
  // An unknown class gives null just like an unknown entry, so callers need only one check.
  EXPECT_EQ(d->find("D", "tex"), nullptr);

  for (const char *value : {"", "color", "acolor", "string", "vector", "integer", "bool", "float", "double",
                            "transform", "matrix", "componentMatrix", "componentTransform"})
    EXPECT_TRUE(isValueType(value)) << value;
  // Neither case nor blanks are adjusted: " float" is not a value type.
  for (const char *other : {"Float", "texture", "list", "BRDF", " float"}) EXPECT_FALSE(isValueType(other)) << other;
}

TEST(PluginDescriptions, BadEntriesAreLeftOutWithOneLineEach) {
  // These lines go to standard output and not to the debug output that DebugCapture holds, so they
  // need the capture of gtest.
  testing::internal::CaptureStdout();
  auto d = parse(R"({"version": 1, "plugins": {"B": {"params": {
        "notype": {"handler": "x"},
        "numbertype": {"type": 3},
        "nolisttype": {"type": "list"},
        "notanobject": 4,
        "good": {"type": "float"}}}, "Skipped": 7}})");
  const std::string out = testing::internal::GetCapturedStdout();
  // The lines come sorted by entry name, not in file order: "nolisttype" is third in the text but
  // reported first. An entry or a class that is not an object is passed over without a line.
  EXPECT_EQ(out, "B::nolisttype failed json parsing\nB::notype failed json parsing\n"
                 "B::numbertype failed json parsing\n");
  // A bad entry costs only itself; its valid neighbour in the same class is still described.
  EXPECT_NE(d->find("B", "good"), nullptr);
  EXPECT_EQ(d->find("B", "notype"), nullptr);
  EXPECT_EQ(d->find("B", "notanobject"), nullptr);
}

// A file is used as a whole or not at all. In every refused case the result is still an object,
// with version -1 and no classes.
TEST(PluginDescriptions, MalformedFiles) {
  // A root, "plugins" or "version" of the wrong kind gives the same message. Text after the closed
  // root is ignored, so that row keeps its version 4. 1e999 is beyond the range of a double and
  // gives no version.
  struct Case {
    const char *text;
    const char *message;
    int version;
  } cases[] = {
      {"[1, 2]", "!!!! Poorly formed KeloPlugins.json - it isn't an object? !!!!\r\n", -1},
      {R"({"version": 3, "plugins": []})", "!!!! Poorly formed KeloPlugins.json - it isn't an object? !!!!\r\n", -1},
      {R"({"version": "3", "plugins": {}})", "!!!! Poorly formed KeloPlugins.json - it isn't an object? !!!!\r\n", -1},
      {"{\"version\": 4, \"plugins\": {}} trailing", "", 4},
      {"{\"version\": 1e999}", "", -1},
  };
  for (const Case &c : cases) {
    // A new capture for each row keeps the messages of earlier rows out of the comparison.
    DebugCapture capture;
    auto d = parse(c.text);
    EXPECT_EQ(d->getVersion(), c.version) << c.text;
    // An empty message in the table means that the output is not compared, not that nothing was
    // printed.
    if (*c.message) {
      EXPECT_EQ(capture.text(), c.message) << c.text;
    }
  }
  // A syntax error, or a file cut anywhere before its root closes, describes no class:
  // what was parsed before it is not taken for the whole.
  const std::string whole = "{\"version\": 5, \"plugins\": {\"A\": {\"params\": {\"x\": {\"type\": \"float\"}}}}}";
  // Tries every cut, from the lone opening brace to the text that lacks only its last one. Most of
  // the longer cuts already contain the complete version 5, and it still must not be reported.
  for (size_t n = 1; n < whole.size(); ++n) {
    DebugCapture capture;
    auto d = parse(whole.substr(0, n));
    EXPECT_EQ(d->getVersion(), -1) << n;
    EXPECT_EQ(d->find("A", "x"), nullptr) << n;
    // Searches for the line instead of comparing the whole output, because a syntax error line can
    // stand before it, as in the case below.
    EXPECT_NE(
        capture.text().find("!!!! KeloPlugins.json is not a whole JSON document: no plugin is described !!!!\r\n"),
        std::string::npos)
        << n;
  }
  DebugCapture capture;
  auto d = parse(whole.substr(0, whole.size() - 1) + "\n, x]}");
  EXPECT_EQ(capture.text(),
            "syntax error at line 2 near: x]}\r\n!!!! KeloPlugins.json is not a whole JSON document: no "
            "plugin is described !!!!\r\n");
  EXPECT_EQ(d->getVersion(), -1);
  // The uncut text is accepted, which shows that the refusals above came from the cuts and not
  // from the text itself.
  EXPECT_EQ(parse(whole)->getVersion(), 5);
}

// Without a file there is still an object to ask. It answers -1, null and false, so callers need
// no separate path for this case.
TEST(PluginDescriptions, MissingFile) {
  DebugCapture capture;
  auto d = PluginDescriptions::fromFile("/nonexistent-kelo/KeloPlugins.json");
  EXPECT_EQ(d->getVersion(), -1);
  EXPECT_EQ(d->find("BRDFKeloMtl", "diffuse"), nullptr);
  std::string proto;
  EXPECT_FALSE(d->prototype("BRDFKeloMtl", proto));
  // The second line gives the path that was tried, exactly as it was passed in.
  EXPECT_EQ(capture.text(), "!!!! FAILED TO FIND KeloPlugins.json !!!!\r\n/nonexistent-kelo/KeloPlugins.json\r\n");
}

// The process's descriptions come from the folder of the code that reads them: here
// the test program's folder, which holds the test fixture.
TEST(PluginDescriptions, ReadFromTheLibrarysFolder) {
  EXPECT_EQ(PluginDescriptions::version(), 8);
  EXPECT_NE(findParamDescription("TestAll", "f"), nullptr);
  // Opens the file separately, to confirm that the descriptions read above do lie in the folder of
  // this module.
  std::ifstream in(getModuleDir() + "/KeloPlugins.json");
  EXPECT_TRUE(in.good());
}

// One reading of a plugin's version for every document reader; the test folder's
// descriptions have version 8.
TEST(PluginDescriptions, PluginVersionsArePlainWholeNumbers) {
  // A refusal has one of two reasons. Both texts begin with the quote that closes the version
  // quoted in front of them.
  const std::string newer = "\" -- expected to be no higher than 8\n";
  const std::string notWhole = "\" -- expected a whole number of 0 or more\n";
  // Blanks, tabs and line breaks around the digits are dropped, and leading zeros are allowed: "
  // 07\t" gives 7. Digits alone are judged by size however many there are, so even thirty of them
  // are "higher than 8" and not malformed. A sign, a decimal point or a second number makes the
  // text not whole, even for "8.0".
  const struct {
    std::string text;
    int32_t version;    // when read
    std::string reason; // when refused
  } cases[] = {
      {"8", 8, ""},
      {"0", 0, ""},
      {" 07\t", 7, ""},
      {"\r\n5\n", 5, ""},
      {"9", 0, "Invalid JSON version \"9" + newer},
      {"2147483648", 0, "Invalid JSON version \"2147483648" + newer},
      {" 99999999999999 ", 0, "Invalid JSON version \"99999999999999" + newer},
      {"999999999999999999999999999999", 0, "Invalid JSON version \"999999999999999999999999999999" + newer},
      {"99999999999999.0", 0, "Invalid JSON version \"99999999999999.0" + notWhole},
      {"8.0", 0, "Invalid JSON version \"8.0" + notWhole},
      {"-1", 0, "Invalid JSON version \"-1" + notWhole},
      {"+8", 0, "Invalid JSON version \"+8" + notWhole},
      {"8abc", 0, "Invalid JSON version \"8abc" + notWhole},
      {"8 8", 0, "Invalid JSON version \"8 8" + notWhole},
      {"", 0, "Invalid JSON version \"" + notWhole},
      {" ", 0, "Invalid JSON version \" " + notWhole},
      {"true", 0, "Invalid JSON version \"true" + notWhole},
  };
  for (const auto &c : cases) {
    // A value that no row can produce: finding -5 afterwards proves that a refused text leaves the
    // caller's variable unchanged.
    int32_t version = -5;
    std::string reason;
    const bool read = readPluginVersion(c.text, version, reason);
    // An empty reason in the table marks a row that must be accepted.
    EXPECT_EQ(read, c.reason.empty()) << c.text;
    EXPECT_EQ(version, read ? c.version : -5) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
}

TEST(PluginDescriptions, PrototypesCheckedWithPython) {
  std::string proto;
  ASSERT_TRUE(getPluginPrototype("Proto", proto));
  int status = -1;
  // The script insists on compact text without blanks, then prints the keys in the order they were
  // written. It also shows how defaults keep their JSON kind: 0.5 stays a number, the quote in x"y
  // survives the escaping, and a null arrives as None.
  const std::string out = kelocef_test::runPython(
      "import json, sys\n"
      "text = sys.stdin.read()\n"
      "assert ' ' not in text.replace('x\\\\\"y', '')\n"
      "v = json.loads(text, object_pairs_hook=list)\n"
      "print([k for k, _ in v])\n"
      "d = json.loads(text)\n"
      "print(repr(d['params']['half']), d['params']['name'], d['params']['nodefault'], d['type'])\n"
      "print(sorted(d['params']), d['userData'])\n",
      proto, &status);
  ASSERT_EQ(status, 0) << proto << out;
  EXPECT_EQ(out, "['class', 'params', 'type', 'userData']\n"
                 "0.5 x\"y None texture\n"
                 "['half', 'name', 'nodefault'] {'flag': '1'}\n");
  // A class described without parameters still has a prototype, with empty objects in place of the
  // absent parts.
  ASSERT_TRUE(getPluginPrototype("NoParams", proto));
  EXPECT_EQ(proto, R"({"class":"NoParams","params":{},"type":"other","userData":{}})");
  EXPECT_FALSE(getPluginPrototype("Undescribed", proto));
}

TEST(PluginFactory, NamesDefaultsAndNumbering) {
  Scene scene("factory");
  std::string name;
  // An empty name falls back to the class name, and a missing leading slash is added. If the name
  // is taken, a number is appended, so the second plugin becomes "/TestAll1" and the second "/m"
  // becomes "/m1". Callers must go on with the name handed back, not the one they asked for.
  ASSERT_TRUE(createPluginOfClass("TestAll", "", false, scene, name, false));
  EXPECT_EQ(name, "/TestAll");
  ASSERT_TRUE(createPluginOfClass("TestAll", "", false, scene, name, false));
  EXPECT_EQ(name, "/TestAll1");
  ASSERT_TRUE(createPluginOfClass("TestAll", "m", true, scene, name, false));
  EXPECT_EQ(name, "/m");
  ASSERT_TRUE(createPluginOfClass("TestAll", "/m", false, scene, name, false));
  EXPECT_EQ(name, "/m1");

  PluginRecord *m = scene.getPlugin("/m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, "material");
  // The third argument of the call that made "/m" arrives here as the plugin's flag.
  EXPECT_TRUE(m->noExport);
  // Defaults go through the same check as other writes. That is why an empty default is kept for a
  // reference but leaves no entry at all for a float.
  EXPECT_EQ(m->params.at("f"), "0.5");
  EXPECT_EQ(m->params.at("tex"), "");            // an empty reference is stored
  EXPECT_EQ(m->params.count("empty_float"), 0u); // an empty float is refused
  EXPECT_EQ(m->userData.at("ud_b"), "0");

  // Without entries, for readers that bring their own.
  ASSERT_TRUE(makePluginFromDescription("TestAll", "/bare", false, scene, name));
  EXPECT_TRUE(scene.getPlugin("/bare")->params.empty());
  EXPECT_FALSE(makePluginFromDescription("Undescribed", "/u", false, scene, name));
  EXPECT_FALSE(createPluginOfClass("Undescribed", "/u", false, scene, name, false));
  // A described class without "params" is made, but not with defaults.
  EXPECT_TRUE(makePluginFromDescription("NoParams", "", false, scene, name));
  EXPECT_FALSE(createPluginOfClass("NoParams", "", false, scene, name, false));

  // A prototype whose default is a number: the created plugin gets the empty text,
  // which its float parameter refuses.
  ASSERT_TRUE(createPluginOfClass("Proto", "/p", false, scene, name, false));
  EXPECT_EQ(scene.getPlugin("/p")->params.count("half"), 0u);
}

// Some classes are of little use alone, so creating them also makes a second plugin below their
// own name and enters it in the matching parameter.
TEST(PluginFactory, Companions) {
  Scene scene("companions");
  std::string name;
  ASSERT_TRUE(createPluginOfClass("MtlSingleBRDF", "/M", false, scene, name, false));
  EXPECT_EQ(name, "/M");
  ASSERT_NE(scene.getPlugin("/M/KeloBRDF"), nullptr);
  EXPECT_EQ(scene.getPlugin("/M")->params.at("brdf"), "/M/KeloBRDF");

  ASSERT_TRUE(createPluginOfClass("BRDFReflection", "/R", false, scene, name, false));
  EXPECT_EQ(scene.getPlugin("/R")->params.at("transparency_tex"), "/R/TexFresnel");
  EXPECT_EQ(scene.getPlugin("/R/TexFresnel")->className, "TexFresnel");

  // With the last argument true no companion is made, for callers that supply the connected
  // plugins themselves.
  ASSERT_TRUE(createPluginOfClass("MtlSingleBRDF", "/N", false, scene, name, true));
  EXPECT_EQ(scene.getPlugin("/N/KeloBRDF"), nullptr);

  // The identification colour stays inside 0..1 however large rand() gets.
  for (int i = 0; i < 50; ++i) {
    // The same name is requested each time, so from the second round on the plugin gets a numbered
    // one. The checks below therefore look it up by the returned name.
    ASSERT_TRUE(createPluginOfClass("MtlZELTRA", "/Z", false, scene, name, false));
    float rgb[3];
    ASSERT_TRUE(readColor(scene.getPlugin(name)->params.at("material_id_color"), rgb));
    for (float c : rgb) {
      EXPECT_GE(c, 0.0f);
      EXPECT_LE(c, 1.0f);
    }
    // This class holds its companion in a list, so the reference is wrapped in List(...) even
    // though there is just one.
    EXPECT_EQ(scene.getPlugin(name)->params.at("brdfs"), "List(" + name + "/KeloBRDF)");
  }
}

TEST(PluginFactory, ApplyPluginRenames) {
  Scene scene("renames");
  PluginRecord *p = scene.newPlugin("TestAll", "/P", "material", false);
  // A rename applies to the exact name and to names below it, which continue with a slash. "/A"
  // becomes "/B" and "/A/C" becomes "/B/C", but "/AB" only shares its first letters and stays.
  p->params["texlist"] = "List(/A,/AB,/A/C)";
  p->params["tex"] = "/A";
  p->params["s"] = "/A"; // a string does not refer to plugins
  p->userData["ud_ref"] = "/A/C";
  // The descriptions decide which entries are touched, in the user data as well as in the
  // parameters. That is how "s" keeps the same text that is changed in "tex".
  applyPluginRenames({{"/A", "/B"}}, scene);
  EXPECT_EQ(p->params["texlist"], "List(/B,/AB,/B/C)");
  EXPECT_EQ(p->params["tex"], "/B");
  EXPECT_EQ(p->params["s"], "/A");
  EXPECT_EQ(p->userData["ud_ref"], "/B/C");
}

// The descriptions that ship beside the library type both sides: this library and
// the stand-in renderer, which reads the same file.
TEST(ProjectDescriptions, CoverTheClassesTheLibraryWorksWith) {
  // Reads the file in the source tree and not the fixture beside the test program, which the
  // process-wide functions use.
  const std::string path = kelocef_test::sourceDir() + "/kelocef/kelocefapi/KeloPlugins.json";
  // Bad entries are reported on standard output and a bad document on the debug output. Both must
  // stay empty for the file to count as read in full.
  testing::internal::CaptureStdout();
  DebugCapture capture;
  auto d = PluginDescriptions::fromFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(capture.text(), "");
  EXPECT_GE(d->getVersion(), 8);

  for (const char *cls :
       {"BRDFKeloMtl", "MtlSingleBRDF", "MtlZELTRA", "BRDFReflection", "TexFresnel", "TexCombineColor", "TexAColorOp",
        "TexFloatToColor", "SettingsEnvironment", "SettingsOptions", "SettingsRTEngine", "SettingsJPEG",
        "SettingsKFBChannels", "BRDFSSS2Complex", "BRDFDiffuse", "BRDFGlassGlossy"})
    EXPECT_NE(d->paramsInfo(cls), nullptr) << cls;

  // Every frame parameter has the user data its frame is built from.
  int frames = 0;
  for (const char *cls : {"BRDFKeloMtl", "BRDFDiffuse", "BRDFSSS2Complex", "SettingsEnvironment"}) {
    for (const auto &entry : *d->paramsInfo(cls)) {
      const ParamDescription *p = d->find(cls, entry.first);
      ASSERT_NE(p, nullptr);
      if (p->handler != "ColorTexFrameHandler" && p->handler != "FloatTexFrameHandler") continue;
      ++frames;
      // Only the first suffix depends on the kind of frame. A colour frame x needs x_color, x_tex,
      // x_tex_mult and x_tex_on; a float frame has x_float in place of x_color.
      const char *value = p->handler == "ColorTexFrameHandler" ? "_color" : "_float";
      for (const char *suffix : {value, "_tex", "_tex_mult", "_tex_on"})
        EXPECT_NE(d->find(cls, entry.first + std::string(suffix)), nullptr) << cls << "::" << entry.first << suffix;
    }
  }
  EXPECT_GE(frames, 10);
  // The next three entries are those the factory fills with companions. They have to be described
  // as references, or as a list, to be able to take plugin names.
  EXPECT_EQ(d->find("MtlSingleBRDF", "brdf")->refersToPlugins, true);
  EXPECT_EQ(d->find("MtlZELTRA", "brdfs")->isList, true);
  EXPECT_EQ(d->find("BRDFReflection", "transparency_tex")->refersToPlugins, true);
  EXPECT_EQ(d->find("SettingsKFBChannels", "re_zdepth")->type, "bool");
  EXPECT_EQ(d->find("SettingsRTEngine", "undersampling")->type, "integer");
  EXPECT_EQ(d->find("BitmapBuffer", "file")->handler, "FileBrowserHandler");
}

} // namespace
