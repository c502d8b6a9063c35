// The container's values: the validation rule, typed reads and writes, and the JSON
// text of plugins.

#include <gtest/gtest.h>

#include "kelocef/kelocefapi/plugin_json.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

using namespace KeloCef;

namespace {

// Each test starts from one plugin, "/P" of class TestAll, in a scene of its own. gtest builds a
// new fixture object for every test, so entries that one test writes cannot reach the next.
class Container : public testing::Test {
protected:
  void SetUp() override {
    plugin = scene.newPlugin("TestAll", "/P", "material", false);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the pointer
    // without checking it again.
    ASSERT_NE(plugin, nullptr);
  }
  Scene scene{"container"};
  PluginRecord *plugin = nullptr;
};

TEST_F(Container, ValidationRule) {
  // The flag is the expected answer of both the write and the read after it. Number entries take
  // text that begins with a number: "12abc" passes and "abc" does not, and the blank before " -5"
  // does no harm. 2147483648 is one more than a signed 32-bit integer holds. An empty text is
  // refused for "f" but accepted for the string, the texture and the texture list.
  struct Case {
    const char *entry;
    const char *value;
    bool stored;
  } params[] = {
      {"undescribed", "1", false}, {"f", "", false},     {"f", "0.5", true},      {"f", "12abc", true},
      {"f", "abc", false},         {"d", "1e3", true},   {"s", "", true},         {"tex", "", true},
      {"texlist", "", true},       {"b", "true", false}, {"b", "1", true},        {"b", "2", true},
      {"i", "2147483648", false},  {"i", " -5", true},   {"c", "anything", true},
  };
  for (const Case &c : params) {
    // Several rows share an entry, so the value of the row before must go first. Otherwise the
    // refused "abc" would still find the stored "12abc", and the read would succeed.
    plugin->params.erase(c.entry);
    EXPECT_EQ(scene.setParam("/P", c.entry, c.value), c.stored) << c.entry << "=" << c.value;
    std::string back;
    EXPECT_EQ(scene.getParam("/P", c.entry, back), c.stored) << c.entry;
    if (c.stored) {
      // The rule only accepts or refuses. The text comes back exactly as given, with the tail of
      // "12abc" and the blank of " -5".
      EXPECT_EQ(back, c.value);
    }
  }
  // User data takes undescribed keys; described ones follow the same rule.
  EXPECT_TRUE(scene.setUserData("/P", "undescribed", "1"));
  std::string value;
  EXPECT_TRUE(scene.getUserData("/P", "undescribed", value));
  EXPECT_EQ(value, "1");
  EXPECT_FALSE(scene.setUserData("/P", "ud_b", "true"));
  EXPECT_FALSE(scene.setUserData("/P", "ud_b", ""));
  EXPECT_TRUE(scene.setUserData("/P", "ud_ref", ""));
  EXPECT_FALSE(scene.setParam("/Missing", "f", "1"));
  EXPECT_FALSE(scene.getParam("/P", "F", value)); // names are case-sensitive

  // "2" is stored for a bool, but does not read as one.
  ASSERT_TRUE(scene.setParam("/P", "b", "2"));
  bool flag = false;
  EXPECT_FALSE(plugin->getBool("b", flag));
}

// The order matters here: the writes come first, and the reads further down parse the texts that
// they left behind.
TEST_F(Container, TypedReadsAndWrites) {
  // Parameters: only existing entries are replaced.
  EXPECT_FALSE(plugin->setFloat("f", 2.5f));
  // The entries are put straight into the map so that the setters find something to replace. The
  // old text plays no part: "c" starts empty and still takes a colour.
  plugin->params["f"] = "1";
  plugin->params["i"] = "1";
  plugin->params["c"] = "";
  plugin->params["v"] = "";
  plugin->params["m"] = "";
  plugin->params["t"] = "";
  plugin->params["strings"] = "";
  plugin->params["tex"] = "";
  ASSERT_TRUE(plugin->setFloat("f", 2.5f));
  EXPECT_EQ(plugin->params["f"], "2.5");
  ASSERT_TRUE(plugin->setInt("f", 7)); // integers go into floats as well
  EXPECT_EQ(plugin->params["f"], "7");
  // The conversion works in one direction only: a float entry takes an integer, but an integer
  // entry refuses a float. A bool fits into an integer entry and is written as "1".
  EXPECT_FALSE(plugin->setFloat("i", 1.5f));
  ASSERT_TRUE(plugin->setBool("i", true));
  EXPECT_EQ(plugin->params["i"], "1");
  const float rgb[3] = {0.25f, 0.5f, 1};
  ASSERT_TRUE(plugin->setColor("c", rgb));
  EXPECT_EQ(plugin->params["c"], "Color(0.25, 0.5, 1)");
  // A colour and a vector are both three floats, so only the described type tells them apart. The
  // getters make the same distinction below.
  EXPECT_FALSE(plugin->setVector("c", rgb));
  ASSERT_TRUE(plugin->setVector("v", rgb));
  EXPECT_EQ(plugin->params["v"], "Vector(0.25, 0.5, 1)");
  // The nine matrix values come first, vector by vector, and the offset follows at indices 9 to
  // 11. That is why 4, 5, 6 end up in the last Vector and tr[9] reads back as 4.
  const float t[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 4, 5, 6};
  ASSERT_TRUE(plugin->setMatrix("m", t));
  ASSERT_TRUE(plugin->setTransform("t", t));
  EXPECT_EQ(plugin->params["t"],
            "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(4, 5, 6))");
  // Empty elements are dropped on writing, so three inputs become a list of two, and two are read
  // back.
  ASSERT_TRUE(plugin->setList("strings", {"a", "", "b"}));
  EXPECT_EQ(plugin->params["strings"], "List(a,b)");
  EXPECT_FALSE(plugin->setList("floats", {"1"})); // a list of plain numbers is not a text list
  ASSERT_TRUE(plugin->setString("tex", "/Tex"));
  EXPECT_FALSE(plugin->setString("f", "1"));
  // The last argument selects the user data. Unlike the scene's setUserData, this typed setter
  // refuses a key without a description even there.
  EXPECT_FALSE(plugin->setFloat("undescribed", 1, true));

  // User data: created when absent.
  ASSERT_TRUE(plugin->setBool("ud_b", true, true));
  EXPECT_EQ(plugin->userData["ud_b"], "1");

  float f = 0, c[3], m[9], tr[12];
  int32_t i = 0;
  bool b = false;
  std::string s;
  std::vector<std::string> list;
  EXPECT_TRUE(plugin->getFloat("f", f));
  // The value is 7 and not 2.5 because setInt was the last to write the entry.
  EXPECT_EQ(f, 7);
  EXPECT_TRUE(plugin->getInt("i", i));
  EXPECT_TRUE(plugin->getBool("i", b));
  EXPECT_TRUE(plugin->getColor("c", c));
  EXPECT_FALSE(plugin->getVector("c", c));
  EXPECT_TRUE(plugin->getMatrix("m", m));
  EXPECT_TRUE(plugin->getTransform("t", tr));
  EXPECT_EQ(tr[9], 4);
  EXPECT_TRUE(plugin->getString("tex", s));
  EXPECT_EQ(s, "/Tex");
  EXPECT_TRUE(plugin->getList("strings", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(plugin->getBool("ud_b", b, true));
  EXPECT_FALSE(plugin->getFloat("d", f)); // absent
  EXPECT_TRUE(plugin->getValueText("f", s));

  // Reading needs the complete form: a vector of two numbers fails, and so does the transform
  // without its offset below.
  plugin->params["v"] = "Vector(1, 2)";
  EXPECT_FALSE(plugin->getVector("v", c));
  // A colour entry may also hold the four-part form. The reader fills the three floats of the
  // caller's array and leaves out the fourth number.
  plugin->params["c"] = "AColor(0.1, 0.2, 0.3, 0.4)";
  ASSERT_TRUE(plugin->getColor("c", c));
  EXPECT_FLOAT_EQ(c[2], 0.3f);
  plugin->params["t"] = "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)))";
  EXPECT_FALSE(plugin->getTransform("t", tr));
}

TEST_F(Container, NoExportAndLookups) {
  // Starts as true so that the false expected below can only have come from the call.
  bool flag = true;
  EXPECT_TRUE(scene.getNoExport("/P", flag));
  EXPECT_FALSE(flag);
  EXPECT_TRUE(scene.setNoExport("/P", true));
  EXPECT_TRUE(scene.getNoExport("/P", flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(scene.setNoExport("/Q", true));
  EXPECT_TRUE(scene.hasPlugin("/P"));
  // "/T2" is made before "/T1" on purpose: finding "/T1" first shows that the result is ordered by
  // name and not by creation.
  scene.newPlugin("TestTex", "/T2", "texture", false);
  scene.newPlugin("TestTex", "/T1", "texture", false);
  PluginList found;
  scene.findPluginsByType("texture", found);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->name, "/T1");
  // Emptied so that the size checked next counts the matches of the second search alone.
  found.clear();
  scene.findPluginsByClass("TestAll", found);
  ASSERT_EQ(found.size(), 1u);
  std::string views;
  scene.getViewsJSON(views);
  EXPECT_EQ(views, "[]");
  EXPECT_EQ(scene.getView("any"), nullptr);
}

// Escapes are compared byte for byte; order and values through Python's json module.
TEST_F(Container, PluginJSON) {
  // The explicit length of 16 counts every byte, the two of the UTF-8 letter included. It has to
  // change along with the text. "s" is stored before "a", yet "a" is written first below.
  plugin->params["s"] = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa4", 16);
  plugin->params["a"] = "1";
  plugin->userData["z"] = "";
  std::string json;
  ASSERT_TRUE(scene.getPluginJSON("/P", json));
  EXPECT_EQ(json, "{\"name\":\"/P\",\"class\":\"TestAll\",\"type\":\"material\",\"version\":8,\"params\":{"
                  "\"a\":\"1\",\"s\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa4\"},"
                  "\"userData\":{\"z\":\"\"}}");
  EXPECT_FALSE(scene.getPluginJSON("/missing", json));

  int status = -1;
  // Reading objects as lists of pairs shows the keys in the order they were written. The hex
  // output compares the decoded string with the 16 original bytes without any console encoding in
  // between.
  const std::string out =
      kelocef_test::runPython("import json, sys\n"
                              "v = json.loads(sys.stdin.buffer.read().decode('utf-8'), object_pairs_hook=list)\n"
                              "print([k for k, _ in v])\n"
                              "print(dict(v)['version'], [k for k, _ in dict(v)['params']])\n"
                              "print(dict(dict(v)['params'])['s'].encode('utf-8').hex())\n",
                              json, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "['name', 'class', 'type', 'version', 'params', 'userData']\n"
                 "8 ['a', 's']\n"
                 "7122625c732f08090a0c0d011f7fc3a4\n");
}

TEST_F(Container, SeveralPluginsAsJSON) {
  Scene empty("empty");
  // The old content shows that the call replaces the string and does not append to it.
  std::string json = "x";
  empty.getPluginsJSON(json);
  EXPECT_EQ(json, "{}");
  empty.getPluginsJSONByType("texture", json);
  EXPECT_EQ(json, "{}");

  scene.newPlugin("TestTex", "/T", "texture", false);
  scene.getPluginsJSONByType("texture", json);
  EXPECT_EQ(json, "{\"/T\":{\"name\":\"/T\",\"class\":\"TestTex\",\"type\":\"texture\",\"version\":8,"
                  "\"params\":{},\"userData\":{}}}");
  scene.getPluginsJSONByClass("TestAll", json);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(json.rfind("{\"/P\":{\"name\":\"/P\"", 0), 0u);
  scene.getPluginsJSON(json);
  int status = -1;
  const std::string out = kelocef_test::runPython("import json, sys\n"
                                                  "v = json.loads(sys.stdin.read(), object_pairs_hook=list)\n"
                                                  "print([k for k, _ in v])\n",
                                                  json, &status);
  EXPECT_EQ(out, "['/P', '/T']\n");

  // The whole closure as an array, in descending name order.
  plugin->params["tex"] = "/T";
  ASSERT_TRUE(scene.getPluginFullJSONString("/P", json));
  // "/T" is included because "tex" of "/P" names it, and it stands first because of the descending
  // order.
  EXPECT_EQ(json.rfind("[{\"name\":\"/T\"", 0), 0u);
  EXPECT_NE(json.find("},{\"name\":\"/P\""), std::string::npos);
  ASSERT_TRUE(scene.getPluginFullJSONString("/T", json));
  EXPECT_EQ(json.front(), '[');
  // Inside one plugin a closing brace and comma are followed by a quoted key, so this sequence
  // could only come from a second element.
  EXPECT_EQ(json.find("},{"), std::string::npos); // one element
  json = "untouched";
  EXPECT_FALSE(scene.getPluginFullJSONString("/missing", json));
  EXPECT_EQ(json, "untouched");
  std::map<std::string, std::string> full;
  scene.getPluginFullJSON("/P", full);
  EXPECT_EQ(full.size(), 2u);
}

TEST_F(Container, SlotsOfTheXmlWritersWriteNothingYet) {
  std::string out;
  EXPECT_FALSE(scene.loadXml("<x/>", false));
  EXPECT_FALSE(scene.updateXml("<x/>", out, false));
  EXPECT_FALSE(scene.saveKLmat("/P", "/nonexistent/x.klmat", "", "./maps"));
  EXPECT_FALSE(scene.saveKLopt("/nonexistent/x.klopt"));
  EXPECT_FALSE(scene.loadKLopt("/nonexistent/x.klopt", false));
  // The refused loads above must leave the plugins already in the scene alone.
  EXPECT_TRUE(scene.hasPlugin("/P"));
}

} // namespace
