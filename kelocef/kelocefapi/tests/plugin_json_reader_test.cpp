// Plugins read back from their JSON text into a scene, the texts written by Python's json:
// data versions, value texts of non-string members, names the rule cleans, updates that
// keep or replace, unique names for loads, and every error text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using kelocef_test::DebugCapture;
using kelocef_test::EventLog;
using kelocef_test::RaisedEvent;
using kelocef_test::runPython;

// The JSON text that Python writes for a Python expression.
std::string pythonJson(const std::string &expression) {
  // The expression is pasted into the program unquoted, so it must be Python source: True and
  // None, not true and null. An empty answer only records a failure and the test goes on with it.
  std::string text = runPython("import json, sys\nsys.stdout.write(json.dumps(" + expression + "))\n", "");
  EXPECT_FALSE(text.empty()) << expression;
  return text;
}

// gtest builds a new fixture for each test, so the scene starts empty and no plugin carries over.
// The event log is one shared instance and does carry over, which is why SetUp deals with it.
class JsonReader : public ::testing::Test {
protected:
  void SetUp() override {
    EventLog::instance().listenToSceneEvents();
    // The tests compare whole event lists or expect an empty one, so events left by an earlier
    // test would fail them.
    EventLog::instance().clear();
  }
  std::string param(const char *plugin, const char *name) {
    // The result of getParam is ignored: a missing entry shows as this marker, because a failed
    // lookup leaves the value as it was.
    std::string value = "<absent>";
    scene.getParam(plugin, name, value);
    return value;
  }
  KeloCef::Scene scene{"json"};
  // Holds the main plugin's name after a successful read and the error text after a failed one.
  // Calls reuse it, so check it before the next call.
  std::string out;
};

TEST_F(JsonReader, ValuesVersionsAndTheMainName) {
  const std::string json =
      pythonJson("[{'name': '/Tex', 'class': 'TestTex', 'version': 8, 'params': {'color': 'Color(0, 0, 1)'}},"
                 " {'name': '/Mat', 'class': 'TestAll', 'params': {'f': 0.5, 'i': 4, 's': True, 'tex': '/Tex',"
                 "  'd': 1e300, 'undescribed': 'x'}, 'userData': {'note': [1, 2], 'other': None}}]");
  ASSERT_TRUE(scene.loadJSON(json, out, false, true)) << out;
  EXPECT_EQ(out, "/Mat") << "the plugin no other refers to";
  EXPECT_EQ(param("/Mat", "f"), "0.5");
  EXPECT_EQ(param("/Mat", "i"), "4");
  EXPECT_EQ(param("/Mat", "b"), "1") << "the default";
  EXPECT_EQ(param("/Mat", "s"), "true");
  // The nearest double to 1e300 written with 17 significant digits, enough to read back as the
  // same number; 0.5 above needs no such tail.
  EXPECT_EQ(param("/Mat", "d"), "1.0000000000000001e+300");
  // A parameter that the class does not describe is dropped without failing the load.
  EXPECT_EQ(param("/Mat", "undescribed"), "<absent>");
  EXPECT_EQ(param("/Tex", "color"), "Color(0, 0, 1)");
  std::string note;
  ASSERT_TRUE(scene.getUserData("/Mat", "note", note));
  // A list has no single value text, so the word for its kind is stored and the numbers 1 and 2
  // are not; None becomes "null" in the same way.
  EXPECT_EQ(note, "array");
  ASSERT_TRUE(scene.getUserData("/Mat", "other", note));
  EXPECT_EQ(note, "null");
  // Two plugins were read but one event is raised, and it names the main plugin only.
  EXPECT_EQ(EventLog::instance().events(), (std::vector<RaisedEvent>{{"pluginUpdated", {"/Mat"}, false}}));
}

TEST_F(JsonReader, ValuesTheEntryRefusesRefuseTheText) {
  std::string first;
  // A plugin that is there before the failing reads: a count of 1 afterwards shows that they
  // neither added nor removed one.
  ASSERT_TRUE(scene.createPlugin("TestTex", "/Keep", first, false, false, true));
  // The columns are the text's fragment, the entry's name, the value as the error quotes it and
  // the type's name. True turns into the text "true", which the string entry "s" takes above but a
  // bool refuses. Python writes 1e10 as 10000000000.0; the error shows it without the fraction,
  // and it is refused for its size, being a whole number.
  const char *const cases[][4] = {
      {"'params': {'f': 'abc'}", "f", "abc", "float"},    {"'params': {'f': 'nan'}", "f", "nan", "float"},
      {"'params': {'f': ''}", "f", "", "float"},          {"'params': {'d': '1e999'}", "d", "1e999", "double"},
      {"'params': {'b': True}", "b", "true", "bool"},     {"'params': {'i': 1e10}", "i", "10000000000", "integer"},
      {"'userData': {'ud_b': 'x'}", "ud_b", "x", "bool"},
  };
  for (const auto &c : cases) {
    DebugCapture debug;
    // The faultless /Tex comes before the refused /Mat, so the count below also shows that a
    // failure in a later object discards the earlier ones.
    const std::string json = pythonJson(
        std::string("[{'name': '/Tex', 'class': 'TestTex'}, {'name': '/Mat', 'class': 'TestAll', ") + c[0] + "}]");
    EXPECT_FALSE(scene.loadJSON(json, out, false, true)) << json;
    EXPECT_EQ(out, std::string("Parameter \"") + c[1] + "\" of /Mat: \"" + c[2] + "\" is not a value of type " + c[3])
        << json;
    EXPECT_EQ(scene.plugins().size(), 1u) << json;
  }
  // Entries that no description names are dropped, as before.
  ASSERT_TRUE(
      scene.loadJSON(pythonJson("[{'name': '/Mat', 'class': 'TestAll', 'params': {'gone': 'x'}}]"), out, false, true))
      << out;
}

TEST_F(JsonReader, VersionsAboveTheDescriptionsAreRefused) {
  // The fixture's descriptions have version 8; a version is carried to the objects after
  // it, and a refused one is the read's answer.
  DebugCapture debug;
  EXPECT_FALSE(scene.loadJSON(pythonJson("[{'name': '/a', 'class': 'TestTex', 'version': 9},"
                                         " {'name': '/b', 'class': 'TestTex'}]"),
                              out, false, true));
  EXPECT_EQ(out, "Invalid JSON version \"9\" -- expected to be no higher than 8\n");
  // The debugger output ends the message with an extra "\r\n" after the message's own "\n"; the
  // out text has only the latter.
  EXPECT_NE(debug.text().find("Invalid JSON version \"9\" -- expected to be no higher than 8\n\r\n"), std::string::npos)
      << debug.text();
  // Versions that are not plain whole numbers, as numbers or texts.
  const std::pair<std::string, std::string> refused[] = {{"9.5", "9.5"}, {"8.5", "8.5"},   {"-1", "-1"},
                                                         {"'8x'", "8x"}, {"None", "null"}, {"[8]", "array"}};
  // 9.5 is above 8 and still gets the whole-number message, so that check comes before the
  // comparison with the highest version. The second member is the value as the error shows it:
  // None as "null", a list as "array".
  for (const auto &[version, shown] : refused) {
    // The first object's version is good, so the refusal comes from the second object's own
    // version, which replaces the one carried over.
    EXPECT_FALSE(scene.loadJSON(pythonJson("[{'name': '/a', 'class': 'TestTex', 'version': 8},"
                                           " {'name': '/b', 'class': 'TestTex', 'version': " +
                                           version + "}]"),
                                out, false, true));
    EXPECT_EQ(out, "Invalid JSON version \"" + shown + "\" -- expected a whole number of 0 or more\n") << version;
  }
  EXPECT_FALSE(scene.hasPlugin("/a")) << "a failed read leaves the target as it was";
  EXPECT_TRUE(EventLog::instance().events().empty());
  // A whole number as a JSON number or as a text reads.
  ASSERT_TRUE(scene.loadJSON(pythonJson("[{'name': '/a', 'class': 'TestTex', 'version': 8.0},"
                                        " {'name': '/b', 'class': 'TestTex', 'version': ' 8'}]"),
                             out, false, false))
      << out;
  // /b stands last, so it exists only if both the number 8.0 and the text with a leading space
  // were accepted.
  EXPECT_TRUE(scene.hasPlugin("/b"));
}

TEST_F(JsonReader, NamesTheRuleCleansAndTheirReferences) {
  // The reference is written with the uncleaned name. It has to be cleaned along with the plugin's
  // own name, or it would point to "/a:b", which no plugin bears.
  const std::string json = pythonJson("[{'name': '/a:b', 'class': 'TestTex'},"
                                      " {'name': '/m', 'class': 'TestAll', 'params': {'tex': '/a:b'}}]");
  ASSERT_TRUE(scene.loadJSON(json, out, false, false)) << out;
  EXPECT_TRUE(scene.hasPlugin("/a_b"));
  EXPECT_FALSE(scene.hasPlugin("/a:b"));
  EXPECT_EQ(param("/m", "tex"), "/a_b");
}

TEST_F(JsonReader, UpdatesKeepOrReplace) {
  ASSERT_TRUE(scene.loadJSON(pythonJson("{'name': '/A', 'class': 'TestTex', 'params': {'color': 'Color(1, 1, 0)',"
                                        " 'tex': '/T'}, 'userData': {'kept': 'yes'}}"),
                             out, false, false));
  // Only "color" changes; the other entries stay.
  ASSERT_TRUE(scene.updateJSON(pythonJson("{'name': '/A', 'class': 'TestTex', 'version': 8,"
                                          " 'params': {'color': 'Color(0, 0, 1)'}}"),
                               out, false, false, true))
      << out;
  EXPECT_EQ(out, "/A");
  EXPECT_EQ(param("/A", "color"), "Color(0, 0, 1)");
  EXPECT_EQ(param("/A", "tex"), "/T");
  std::string kept;
  EXPECT_TRUE(scene.getUserData("/A", "kept", kept));
  // Another class replaces the plugin by one holding only the text's entries.
  ASSERT_TRUE(
      scene.updateJSON(pythonJson("{'name': '/A', 'class': 'TestAll', 'params': {'i': 9}}"), out, false, false, false));
  EXPECT_EQ(scene.getPlugin("/A")->className, "TestAll");
  EXPECT_EQ(param("/A", "i"), "9");
  // Replacing fills in no defaults, unlike the creation of /B further down, where "color" gets
  // one.
  EXPECT_EQ(param("/A", "f"), "<absent>");
  EXPECT_FALSE(scene.getUserData("/A", "kept", kept));

  // A plugin the scene lacks: an error without create, a new plugin with it.
  EXPECT_FALSE(scene.updateJSON(pythonJson("{'name': '/B', 'class': 'TestTex'}"), out, false, false, false));
  EXPECT_EQ(out, "/B doesn't exist in the scene- we can't update it.");
  ASSERT_TRUE(scene.updateJSON(pythonJson("{'name': '/B', 'class': 'TestTex'}"), out, true, true, false));
  // The text says nothing about export, so this mark comes from the flags of the call.
  EXPECT_TRUE(scene.getPlugin("/B")->noExport);
  EXPECT_EQ(param("/B", "color"), "Color(1, 1, 1)") << "created with its defaults";
}

TEST_F(JsonReader, AReplacingUpdateClearsReferencesIntoWhatItReplaced) {
  // The list holds three cases: /A/x exists and goes with /A, /A/gone never existed but lies below
  // /A, and /Keep names no plugin in the scene at all.
  ASSERT_TRUE(scene.loadJSON(pythonJson("[{'name': '/A', 'class': 'TestTex'}, {'name': '/A/x', 'class': 'TestTex'},"
                                        " {'name': '/O', 'class': 'TestAll',"
                                        " 'params': {'texlist': 'List(/A/x,/A/gone,/Keep)'}}]"),
                             out, false, false))
      << out;
  // Another class replaces /A with its child; a dangling name in the loaded text is
  // kept as written, never linked to an unrelated plugin.
  ASSERT_TRUE(scene.updateJSON(pythonJson("{'name': '/A', 'class': 'TestAll', 'params': {'tex': '/Nowhere'}}"), out,
                               false, false, false))
      << out;
  EXPECT_FALSE(scene.hasPlugin("/A/x"));
  // References are cleared by their place below the replaced name, not for being dangling: /A/gone
  // goes, while /Keep stays although nothing bears that name.
  EXPECT_EQ(param("/O", "texlist"), "List(/Keep)");
  EXPECT_EQ(param("/A", "tex"), "/Nowhere");
}

TEST_F(JsonReader, LoadingATakenNameMakesAUniqueOne) {
  const std::string json = pythonJson("{'name': '/A', 'class': 'TestTex'}");
  ASSERT_TRUE(scene.loadJSON(json, out, false, true));
  ASSERT_TRUE(scene.loadJSON(json, out, false, true));
  EXPECT_EQ(out, "/A#1");
  EXPECT_TRUE(scene.hasPlugin("/A#1"));
  // The event of the second load carries the unique name the plugin ended up with, not the "/A"
  // written in the text.
  EXPECT_EQ(EventLog::instance().events().back(), (RaisedEvent{"pluginUpdated", {"/A#1"}, false}));
}

TEST_F(JsonReader, ErrorTexts) {
  struct Case {
    // A Python expression that pythonJson turns into JSON. The row "{}" lacks both members and
    // reports the name, so the name is checked before the class.
    const char *json;
    const char *out;
    // Looked for as a part of the captured output, so other output around it does not matter.
    const char *debug;
  } cases[] = {
      {"{'class': 'TestTex'}", "Invalid/Missing 'name' for parsePluginJson", ""},
      {"{'name': '/x'}", "Invalid/Missing 'class' for parsePluginJson", ""},
      {"{}", "Invalid/Missing 'name' for parsePluginJson", ""},
      {"{'name': '', 'class': 'TestTex'}", "Invalid/Missing 'name' for parsePluginJson", ""},
      {"{'name': 5, 'class': 'TestTex'}", "Invalid/Missing 'name' for parsePluginJson", ""},
      {"{'name': '/x', 'class': 'NoSuchClass'}", "Unable to create plugin /x of type NoSuchClass [parsePluginJson]",
       ""},
      {"[{'name': '/x', 'class': 'TestTex'}, 3]",
       "Failed to parse json, updatePluginFromJson expects an object, or a list of objects",
       "Failed to parse json, updatePluginFromJson expects an object, or a list of objects\r\n"},
      {"'just a text'", "Failed to parse json, updatePluginFromJson expects an object, or a list of objects",
       "Failed to parse json, updatePluginFromJson expects an object"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    DebugCapture debug;
    // Several rows in a row expect the same message. Without this reset, a read that left the text
    // alone would pass on the previous row's answer.
    out = "kept";
    EXPECT_FALSE(scene.loadJSON(pythonJson(c.json), out, false, true));
    EXPECT_EQ(out, c.out);
    EXPECT_NE(debug.text().find(c.debug), std::string::npos) << debug.text();
  }
  // A syntax error names the parser's complaint, in the out text and on the debugger
  // output; so does nesting beyond the parser's depth.
  DebugCapture debug;
  out = "kept";
  // Passed directly, since json.dumps cannot write broken JSON. The text ends where a value should
  // start, so nothing follows "near: " in the message.
  EXPECT_FALSE(scene.loadJSON("{\"name\": ", out, false, true));
  EXPECT_EQ(out, "Failed parsing json: syntax error at line 1 near: ");
  EXPECT_NE(debug.text().find("syntax error"), std::string::npos) << debug.text();
  // The brackets balance, so the syntax is right and only the nesting depth can make the parser
  // refuse it.
  EXPECT_FALSE(scene.loadJSON(std::string(5000, '[') + std::string(5000, ']'), out, false, true));
  // A search backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(out.rfind("Failed parsing json: ", 0), 0u) << out;
  // Also written by hand: Python holds 1e999 as infinity and would write the word Infinity instead
  // of the number.
  EXPECT_FALSE(scene.loadJSON("[1e999]", out, false, true)) << "a number beyond a double";
  // Covers all the reads above, among them the list whose first object was a valid /x before the 3
  // made it fail.
  EXPECT_TRUE(scene.plugins().empty());
  EXPECT_TRUE(EventLog::instance().events().empty());
}

TEST_F(JsonReader, WrittenEscapesReadBackThroughPython) {
  // Two layers of escapes: C++ leaves \n, \t, \x01 and \" for Python, which turns them into a
  // newline, a tab, the control character U+0001 and a quote before writing the JSON.
  ASSERT_TRUE(scene.loadJSON(pythonJson("{'name': '/A', 'class': 'TestAll', 'params': {'s': 'a\\nb\\tc\\x01d\\\"'}}"),
                             out, false, false));
  std::string json;
  ASSERT_TRUE(scene.getPluginJSON("/A", json));
  EXPECT_NE(json.find(R"("s":"a\nb\tc\u0001d\"")"), std::string::npos) << json;
  // The JSON goes to Python on its standard input. repr picks single quotes because the text holds
  // a double quote and no single one, and print adds the last newline.
  EXPECT_EQ(runPython("import json, sys\nprint(repr(json.loads(sys.stdin.read())['params']['s']))\n", json),
            "'a\\nb\\tc\\x01d\"'\n");
  // What was written reads back into another scene as the same plugin.
  KeloCef::Scene again("again");
  ASSERT_TRUE(again.loadJSON(json, out, false, false));
  std::string json2;
  ASSERT_TRUE(again.getPluginJSON("/A", json2));
  // Comparing the whole texts covers the name, the class and all written entries, not just "s".
  EXPECT_EQ(json2, json);
}

} // namespace
