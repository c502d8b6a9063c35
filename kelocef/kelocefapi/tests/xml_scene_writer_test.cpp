// Plugins written as material and option documents: the layout checked with xmllint and
// read by Python's xml.etree as a second reader, write-then-read round trips of each value
// form, files that cannot be written, and option sets saved and loaded again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using kelocef_test::EventLog;
using kelocef_test::RaisedEvent;
using kelocef_test::TempDir;

std::string run(const std::string &command) { return kelocef_test::runCommand(command); }

// Error output is merged into the result, so a query that fails shows xmllint's message in the
// failed comparison instead of an empty string. One trailing newline is dropped so that values can
// be compared exactly. The expression is put between single quotes for the shell, so it must use
// double quotes for its own strings.
std::string xpath(const std::string &file, const std::string &expression) {
  std::string out = run("xmllint --xpath '" + expression + "' '" + file + "' 2>&1");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class XmlWriter : public ::testing::Test {
protected:
  // The event log is one instance shared by the tests, so it is emptied here; a test that compares
  // the whole list would otherwise also see events raised before it.
  void SetUp() override {
    EventLog::instance().listenToSceneEvents();
    EventLog::instance().clear();
  }
  // Looks the plugin up under the name that createPlugin gives back in made, not under the one
  // asked for. The tests keep the returned pointer while they create further plugins, so they rely
  // on a record staying where it is.
  KeloCef::PluginRecord *make(const char *cls, const char *name) {
    std::string made;
    EXPECT_TRUE(scene.createPlugin(cls, name, made, false, false, true));
    return scene.getPlugin(made);
  }
  KeloCef::Scene scene{"writer"};
  TempDir dir;
};

TEST_F(XmlWriter, LayoutOfAMaterialDocument) {
  KeloCef::PluginRecord *mat = make("TestAll", "/Mat");
  make("TestTex", "/Mat/Tex");
  make("TestTex", "/Mat/Other");
  // These two references, one plain and one inside a list, are what brings the textures into the
  // document: saveKLmat is given only the name /Mat.
  mat->params["tex"] = "/Mat/Tex";
  mat->params["texlist"] = "List(/Mat/Other)";
  mat->params["s"] = "a & <b> \"c\"";
  // The name is set among the ordinary parameters but is expected to be left out of the document,
  // while ud_b, set as user data, is expected to be written with a mark.
  mat->params["undescribed"] = "x";
  mat->userData["ud_b"] = "1";
  make("MtlZELTRA", "/Z");
  const std::string file = dir / "m.klmat";
  ASSERT_TRUE(scene.saveKLmat("/Mat", file, "preview text", ""));
  // The exit status is echoed after any messages, so the text is exactly 0 and a newline only when
  // xmllint accepts the file and prints nothing.
  EXPECT_EQ(run("xmllint --noout '" + file + "' 2>&1; echo $?"), "0\n");
  // The three are /Mat and the two textures it refers to. /Z is in the scene too, but nothing
  // reached from /Mat names it, so it stays out.
  EXPECT_EQ(xpath(file, "count(/klmat/Asset)"), "3");
  EXPECT_EQ(xpath(file, "string(/klmat/Asset[3]/@url)"), "/Mat") << "the referrer after what it refers to";
  // Joining the two urls pins their order as well: /Mat/Other comes first and /Mat/Tex second,
  // although the test created them the other way round.
  EXPECT_EQ(xpath(file, "string(/klmat/Asset[1]/@url)") + xpath(file, "string(/klmat/Asset[2]/@url)"),
            "/Mat/Other/Mat/Tex");
  EXPECT_EQ(xpath(file, "count(//preview)"), "1");
  EXPECT_EQ(xpath(file, "string(/klmat/Asset[3]/preview)"), "preview text");
  EXPECT_EQ(xpath(file, "string(/klmat/Asset[3]/@layout)"), "") << "a class outside the table";
  EXPECT_EQ(xpath(file, "count(/klmat/Asset[3]/@layout)"), "1") << "the attribute is there, empty";
  EXPECT_EQ(xpath(file, "string(//parameter[@name=\"ud_b\"]/@isUserData)"), "1");
  // Ordinary parameters are expected to lack the attribute altogether, not to carry it with the
  // value 0.
  EXPECT_EQ(xpath(file, "count(//parameter[@name=\"f\"]/@isUserData)"), "0");
  EXPECT_EQ(xpath(file, "count(//parameter[@name=\"undescribed\"])"), "0");
  EXPECT_EQ(xpath(file, "string(//keloplugin/@version)"), "8");
  // One tab per level, one element per line.
  EXPECT_NE(run("cat '" + file + "'")
                .find("\n\t<Asset renderer=\"kelo\" url=\"/Mat/Other\" type=\"texture\" "
                      "layout=\"\">\n\t\t<plugin>\n\t\t\t<keloplugin"),
            std::string::npos);
  // Python's xml.etree as a second reader of the value texts.
  const std::string texts =
      kelocef_test::runPython("import sys, xml.etree.ElementTree as ET\n"
                              "root = ET.parse(sys.argv[1] if len(sys.argv) > 1 else '" +
                                  file +
                                  "').getroot()\n"
                                  "text = lambda e: (e.text or '').strip() or None\n"
                                  "for p in root.find('Asset[@url=\"/Mat\"]').iter('parameter'):\n"
                                  "    if p.get('name') in ('s', 'tex', 'c', 'texlist'):\n"
                                  "        v = p.find('value')\n"
                                  "        print(p.get('name'), p.get('type'), p.get('listType'), repr(text(v)), "
                                  "[(e.tag, text(e)) for e in v.iter() if e is not v])\n",
                              "");
  // The test never set c, yet it is written, with red 1. The text of s comes back with its
  // ampersand, angle brackets and quotes intact, which shows that they were escaped. The None
  // entries are elements holding nothing but layout whitespace, which the script strips.
  EXPECT_EQ(texts, "c color none None [('r', '1'), ('g', '0'), ('b', '0')]\n"
                   "s string none 'a & <b> \"c\"' []\n"
                   "tex Texture none '/Mat/Tex' []\n"
                   "texlist list Texture None [('list', None), ('entry', '/Mat/Other')]\n");

  // The second material checks the opposite cases: a class that does have a layout name, and an
  // empty preview text, which must give no preview element at all.
  ASSERT_TRUE(scene.saveKLmat("/Z", dir / "z.klmat", "", ""));
  EXPECT_EQ(xpath(dir / "z.klmat", "string(/klmat/Asset/@layout)"), "defklmat");
  EXPECT_EQ(xpath(dir / "z.klmat", "count(//preview)"), "0");

  EXPECT_FALSE(scene.saveKLmat("/Mat", dir / "missing/folder/m.klmat", "", "")) << "cannot be written";
  EXPECT_FALSE(scene.saveKLmat("/Nobody", dir / "n.klmat", "", ""));
  // The listing shows that neither failed save left anything behind: no n.klmat, and no folder
  // named missing made on the way.
  EXPECT_EQ(run("ls '" + dir.path() + "'"), "m.klmat\nz.klmat\n") << "no file for a missing plugin";
}

// A plugin that two others refer to (a diamond), and two that refer to each other (a
// cycle): each is one Asset, after what it refers to, and the document reads back whole.
// The plugins' JSON of the same closure names each once too.
TEST_F(XmlWriter, APluginReferencedTwiceIsWrittenOnce) {
  KeloCef::PluginRecord *mat = make("TestAll", "/Mat");
  KeloCef::PluginRecord *left = make("TestAll", "/Mat/Left");
  KeloCef::PluginRecord *right = make("TestAll", "/Mat/Right");
  make("TestTex", "/Mat/Shared");
  // The diamond: /Mat reaches /Mat/Shared directly, through Left and through Right, three paths in
  // all. The count of 4 below is /Mat, Left, Right and Shared, so the repeated visits must add
  // nothing.
  mat->params["texlist"] = "List(/Mat/Left,/Mat/Right,/Mat/Shared)";
  left->params["tex"] = "/Mat/Shared";
  right->params["tex"] = "/Mat/Shared";
  const std::string diamond = dir / "diamond.klmat";
  ASSERT_TRUE(scene.saveKLmat("/Mat", diamond, "", ""));
  EXPECT_EQ(xpath(diamond, "count(/klmat/Asset)"), "4");
  EXPECT_EQ(xpath(diamond, "count(/klmat/Asset[@url=\"/Mat/Shared\"])"), "1");

  KeloCef::PluginRecord *a = make("TestAll", "/Mat/A");
  KeloCef::PluginRecord *b = make("TestAll", "/Mat/B");
  // Adds the cycle to the diamond: /Mat refers to A, A to B, and B back to A. A walk that did not
  // remember the plugins it had visited would not end here. The closure grows from 4 to 6.
  mat->params["tex"] = "/Mat/A";
  a->params["tex"] = "/Mat/B";
  b->params["tex"] = "/Mat/A";
  const std::string file = dir / "cycle.klmat";
  ASSERT_TRUE(scene.saveKLmat("/Mat", file, "", ""));
  EXPECT_EQ(xpath(file, "count(/klmat/Asset)"), "6");
  for (const char *name : {"/Mat", "/Mat/Left", "/Mat/Right", "/Mat/Shared", "/Mat/A", "/Mat/B"})
    EXPECT_EQ(xpath(file, std::string("count(/klmat/Asset[@url=\"") + name + "\"])"), "1") << name;
  // Only the orders that can be met are checked: the root comes last, and Shared comes before
  // Left. A and B refer to each other, so no order puts both after what they refer to, and theirs
  // is left open.
  EXPECT_EQ(xpath(file, "string(/klmat/Asset[6]/@url)"), "/Mat");
  EXPECT_EQ(xpath(file, "count(/klmat/Asset[@url=\"/Mat/Left\"]/preceding-sibling::Asset[@url=\"/Mat/Shared\"])"), "1");

  // Reading into an empty scene means that the six plugins and the reference can only have come
  // from the file.
  KeloCef::Scene target("target");
  std::string out;
  ASSERT_TRUE(target.loadXmlFromFile(file, out, false));
  EXPECT_EQ(target.plugins().size(), 6u);
  std::string value;
  ASSERT_TRUE(target.getParam("/Mat/Right", "tex", value));
  EXPECT_EQ(value, "/Mat/Shared");

  std::string json;
  ASSERT_TRUE(scene.getPluginFullJSONString("/Mat", json));
  size_t named = 0;
  const std::string entry = "\"name\":\"/Mat/Shared\"";
  // The search resumes one character after each match, so a second entry for the same plugin would
  // be counted.
  for (size_t at = json.find(entry); at != std::string::npos; at = json.find(entry, at + 1)) ++named;
  EXPECT_EQ(named, 1u) << json;
}

TEST_F(XmlWriter, ValuesReadBackAsWritten) {
  struct Case {
    const char *name, *written, *read;
  } cases[] = {
      {"ac", "AColor(1, 0, 0, 0.5)", "AColor(1, 0, 0, 0.5)"},
      {"ac", "Color(0.25, 0, 1)", "AColor(0.25, 0, 1, 1)"},
      {"act", "AColor(1, 0, 0, 0.5)", "Color(1, 0, 0)"},
      {"tex", "Color(0.5, 0.5, 0.5)", "Color(0.5, 0.5, 0.5)"},
      {"tex", "/Mat/Tex", "/Mat/Tex"},
      {"v", "Vector(0.1, 1, 2)", "Vector(0.1, 1, 2)"},
      {"v", "Vector(1.23456789, 1e-5, 1234567)", "Vector(1.23457, 1e-05, 1.23457e+06)"},
      {"v", "Vector(1, 2)", "Vector(0, 0, 0)"}, // too few numbers: an empty value, the default stays
      {"t", "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(4, 5, 6))",
       "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)),Vector(4, 5, 6))"},
      {"ct", "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(4, 5, 6))", "default"},
      {"refs", "List(/A, /B)", "List(/A,/B)"},
      {"floats", "List(1.50, 2)", "List(1.50,2)"},
      {"ud", "free text", "free text"},
  };
  // Both scenes are made anew for each case, so a value from an earlier case cannot pass for the
  // one under test. The file name is reused, and each save replaces the previous content.
  for (const Case &c : cases) {
    KeloCef::Scene source("source");
    std::string made;
    ASSERT_TRUE(source.createPlugin("TestXml", "/M", made, false, false, true));
    KeloCef::PluginRecord *m = source.getPlugin("/M");
    (std::string(c.name) == "ud" ? m->userData : m->params)[c.name] = c.written;
    const std::string file = dir / "v.klmat";
    ASSERT_TRUE(source.saveKLmat("/M", file, "", ""));
    KeloCef::Scene target("target");
    std::string out;
    ASSERT_TRUE(target.loadXmlFromFile(file, out, false)) << c.written;
    // The results of the getters are not checked; the string starts empty, and the comparison with
    // the expected text decides.
    std::string value;
    if (std::string(c.name) == "ud")
      target.getUserData("/M", c.name, value);
    else
      target.getParam("/M", c.name, value);
    EXPECT_EQ(value, c.read) << c.name << " " << c.written;
  }
}

TEST_F(XmlWriter, OptionSetsSavedAndLoaded) {
  // One plugin for each of the three option types, plus a texture that must neither be saved nor
  // be touched by a load.
  make("SettingsKFBChannels", "/SettingsKFBChannels")->userData["re_gi"] = "1";
  make("TestFilter", "/Filter")->params["size"] = "2.5";
  make("TestChannel", "/Channel");
  make("TestTex", "/NotAnOption");
  const std::string file = dir / "o.klopt";
  ASSERT_TRUE(scene.saveKLopt(file));
  EXPECT_EQ(xpath(file, "count(/klopt/Asset)"), "3");
  EXPECT_EQ(xpath(file, "string(/klopt/Asset[3]/@url)"), "/Channel") << "settings, filters, then channels";

  // A missing file purges nothing; nor does one that reads but is damaged halfway or
  // holds an Asset that cannot be made: the option plugins stay as they were.
  const std::string text = kelocef_test::readFile(file);
  std::string unknownClass = text;
  // The 13 characters are TestChannel with its two quotes. The channel is the last Asset in the
  // file, so the bad class is met only after the settings and filter Assets, when a load that
  // replaced plugins as it read would already have changed the scene.
  unknownClass.replace(unknownClass.find("\"TestChannel\""), 13, "\"NoSuchClass\"");
  const std::pair<const char *, std::string> damaged[] = {
      {"cut.klopt", text.substr(0, text.size() / 2)},
      {"unknown.klopt", unknownClass},
      {"empty.klopt", ""},
  };
  EXPECT_FALSE(scene.loadKLopt(dir / "missing.klopt", true));
  for (const auto &[name, content] : damaged) {
    kelocef_test::writeFile(dir / name, content);
    EXPECT_FALSE(scene.loadKLopt(dir / name, true)) << name;
  }
  // The four are the three option plugins and the texture.
  EXPECT_EQ(scene.plugins().size(), 4u);
  EXPECT_EQ(scene.getPlugin("/SettingsKFBChannels")->userData["re_gi"], "1");
  // Nothing has been logged since SetUp cleared the log: neither the creations above nor the
  // failed loads raise a listened event.
  EXPECT_TRUE(EventLog::instance().events().empty());

  // Two differences from the file for the load to undo: the size must return from 9 to 2.5, and
  // /Extra, which the file does not hold, must go.
  scene.getPlugin("/Filter")->params["size"] = "9";
  make("TestFilter", "/Extra");
  ASSERT_TRUE(scene.loadKLopt(file, true));
  EXPECT_EQ(scene.getPlugin("/Filter")->params["size"], "2.5");
  EXPECT_FALSE(scene.hasPlugin("/Extra"));
  EXPECT_TRUE(scene.hasPlugin("/NotAnOption"));
  // The purges come first, one event for each type in the order settings, filters, channels, with
  // the names sorted within a type. The updates follow in name order, not in file order, so
  // /Channel leads. /Extra is purged but has no update.
  EXPECT_EQ(EventLog::instance().events(),
            (std::vector<RaisedEvent>{{"assetsPurged", {"settings", "/SettingsKFBChannels"}, false},
                                      {"assetsPurged", {"image_filter", "/Extra", "/Filter"}, false},
                                      {"assetsPurged", {"render_channel", "/Channel"}, false},
                                      {"pluginUpdated", {"/Channel"}, false},
                                      {"pluginUpdated", {"/Filter"}, false},
                                      {"pluginUpdated", {"/SettingsKFBChannels"}, false}}));
}

// An option load is one change to the scene: the handlers of its events, which run once
// the load is done, find the new options in the scene (the old ones went and the new ones
// came under one hold of the lock).
TEST_F(XmlWriter, HandlersOfAnOptionLoadSeeTheLoadDone) {
  make("TestFilter", "/Filter");
  make("TestChannel", "/Channel");
  const std::string file = dir / "o.klopt";
  ASSERT_TRUE(scene.saveKLopt(file));

  // The handlers stay registered after this test ends, so what they use must outlive it; a
  // captured local or fixture member would dangle. The static initialiser also registers them once
  // only, even if the test is repeated in one process.
  static KeloCef::Scene *watched = nullptr;
  static std::vector<std::string> seen;
  static const bool registered = [] {
    for (const char *event : {"assetsPurged", "pluginUpdated"})
      KeloCef::registerEventHandler(event, [event](const std::vector<std::string> &, bool) {
        // Outside the watched load the handlers do nothing, so events raised by other tests are
        // ignored.
        if (watched == nullptr) return;
        std::string options;
        for (const char *type : {"image_filter", "render_channel"}) {
          // A new list for each type keeps the filter from being named again among the channels.
          KeloCef::PluginList found;
          watched->findPluginsByType(type, found);
          for (const KeloCef::PluginRecord *plugin : found) options += plugin->name + " ";
        }
        seen.push_back(std::string(event) + ": " + options);
      });
    return true;
  }();
  ASSERT_TRUE(registered);
  watched = &scene;
  seen.clear();
  const bool loaded = scene.loadKLopt(file, true);
  // Cleared before the assertion, because a failing ASSERT_TRUE leaves the function at once and
  // would keep a pointer to a scene that is about to be destroyed.
  watched = nullptr;
  ASSERT_TRUE(loaded);
  // Four events: one purge for each of the two types present, and one update for each plugin. No
  // settings plugin exists, so there is no purge event for that type. Even the first purge event
  // finds both new plugins.
  EXPECT_EQ(seen, (std::vector<std::string>{"assetsPurged: /Filter /Channel ", "assetsPurged: /Filter /Channel ",
                                            "pluginUpdated: /Filter /Channel ", "pluginUpdated: /Filter /Channel "}));
}

} // namespace
