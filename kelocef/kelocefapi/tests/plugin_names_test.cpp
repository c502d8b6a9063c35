// Plugin names: the name rule, unique names, roots, children and the reference rule.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/scene.h"

using namespace KeloCef;

namespace {

TEST(PluginNames, NameRule) {
  struct Case {
    std::string in;
    bool decodes;
    std::string out;
  } cases[] = {
      {"/a:b;c", true, "/a_b_c"},
      {"/q\"'x,y@z\\w", true, "/q__x_y_z_w"},
      {"/tab\there", true, "/tab_here"},
      {"/del\x7f", true, "/del_"},
      // The edges of both ranges: every control code up to U+001F and up to U+009F goes,
      // the space and "~" around them stay.
      {"/esc\x1b\x1f", true, "/esc__"},
      {"/sp ace~", true, "/sp ace~"},
      {"/apc\xc2\x9f", true, "/apc_"},
      {"/nel\xc2\x85x", true, "/nel_x"},        // U+0085 is one code point, one "_"
      {"/\xc2\xa0nbsp", true, "/\xc2\xa0nbsp"}, // U+00A0 is allowed again
      {"/\xc3\xa4", true, "/\xc3\xa4"},         // "ä" stays
      {"/a/b", true, "/a/b"},
      {"/emoji\xf0\x9f\x98\x80", true, "/emoji\xf0\x9f\x98\x80"},
      {std::string("/nul\0x", 6), true, "/nul_x"},
      {"/bad\xe9", false, ""},               // a lone Latin-1 byte
      {"/overlong\xc0\xaf", false, ""},      // an overlong "/"
      {"/surrogate\xed\xa0\x80", false, ""}, // UTF-16 surrogates are not UTF-8
      {"/cut\xe2\x82", false, ""},
  };
  for (const Case &c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(normalizePluginName(c.in, out), c.decodes) << c.in;
    EXPECT_EQ(out, c.decodes ? c.out : "untouched") << c.in;
  }
  EXPECT_TRUE(isValidPluginName("/a"));
  EXPECT_FALSE(isValidPluginName("/"));
  EXPECT_FALSE(isValidPluginName("mat"));
  EXPECT_FALSE(isValidPluginName(""));
}

TEST(PluginNames, NewPluginRefusesWhatTheRuleRefuses) {
  Scene scene("names");
  EXPECT_EQ(scene.newPlugin("C", "mat", "t", false), nullptr);
  EXPECT_EQ(scene.newPlugin("C", "/", "t", false), nullptr);
  EXPECT_EQ(scene.newPlugin("C", "/bad\xe9", "t", false), nullptr);
  EXPECT_TRUE(scene.plugins().empty());
  PluginRecord *stored = scene.newPlugin("C", "/a:b", "t", false);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->name, "/a_b");
  EXPECT_EQ(scene.newPlugin("C", "/a;b", "t", false), nullptr); // same normalised name
}

TEST(PluginNames, SuffixRule) {
  struct Case {
    const char *name;
    const char *stem;
    int number;
  } cases[] = {{"/Mat#3", "/Mat", 3}, {"/Mat12", "/Mat", 12}, {"/Mat#", "/Mat", -1},
               {"/Mat", "/Mat", -1},  {"123", "", -1},        {"/a#b7", "/a#b", 7}};
  for (const Case &c : cases) {
    int number = -1;
    EXPECT_EQ(splitNameNumber(c.name, number), c.stem) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
}

TEST(PluginNames, UniqueNames) {
  Scene scene("unique");
  std::string name;
  ASSERT_TRUE(scene.getUniqueName("/Mat", name));
  EXPECT_EQ(name, "/Mat");
  scene.newPlugin("C", "/Mat", "t", false);
  ASSERT_TRUE(scene.getUniqueName("/Mat", name));
  EXPECT_EQ(name, "/Mat#1");
  for (int i = 1; i <= 4; ++i) scene.newPlugin("C", "/Mat#" + std::to_string(i), "t", false);
  ASSERT_TRUE(scene.getUniqueName("/Mat", name));
  EXPECT_EQ(name, "/Mat#5");
  ASSERT_TRUE(scene.getUniqueName("/Mat#3", name));
  EXPECT_EQ(name, "/Mat#5");
  scene.newPlugin("C", "/Tex2", "t", false);
  ASSERT_TRUE(scene.getUniqueName("/Tex2", name));
  EXPECT_EQ(name, "/Tex#3"); // trailing digits count even without "#"
  ASSERT_TRUE(scene.getUniqueName("/x:y", name));
  EXPECT_EQ(name, "/x_y");
  name = "untouched";
  EXPECT_FALSE(scene.getUniqueName("Mat", name));
  EXPECT_FALSE(scene.getUniqueName("/", name));
  EXPECT_FALSE(scene.getUniqueName("/\xff", name));
  EXPECT_EQ(name, "untouched");
}

TEST(PluginNames, RootsChildrenAndReferences) {
  EXPECT_EQ(rootName("/Mat/KeloBRDF/diffuse"), "/Mat");
  EXPECT_EQ(rootName("/Mat"), "/Mat");
  EXPECT_EQ(rootName("/"), "");
  EXPECT_EQ(rootName(""), "");
  EXPECT_TRUE(isChildName("/a/b", "/a"));
  EXPECT_FALSE(isChildName("/ab", "/a"));
  EXPECT_FALSE(isChildName("/a", "/a"));

  struct Case {
    const char *value;
    const char *result;
    bool changed;
  } cases[] = {{"/A", "/B", true}, {"/A/x", "/B/x", true}, {"/AB", "/AB", false},
               {"", "", false},    {"/B", "/B", false},    {"/C/A", "/C/A", false}};
  for (const Case &c : cases) {
    std::string value = c.value;
    EXPECT_EQ(renameReference(value, "/A", "/B"), c.changed) << c.value;
    EXPECT_EQ(value, c.result) << c.value;
  }
}

} // namespace

// Many renames at once give what the single renames give one after the other in the
// map's order, on names of several levels, with renames of parents and children, of
// names into other keys, and of names to themselves.
TEST(PluginNames, RenamesInOrderAreTheSingleRenamesOneByOne) {
  const char *const pool[] = {"/a",    "/a:",   "/a_", "/a/b",  "/a:/b", "/a_/b",
                              "/a/b:", "/a/b_", "/b",  "/b:/c", "/b_/c", "/"};
  const int size = sizeof pool / sizeof *pool;
  std::mt19937 random(3);
  for (int round = 0; round < 2000; ++round) {
    std::map<std::string, std::string> renames;
    for (int i = static_cast<int>(random() % 5); i > 0; --i) renames[pool[random() % size]] = pool[random() % size];
    std::string value = pool[random() % size];
    if (random() % 2) value += "/x";
    std::string expected = value;
    bool changed = false;
    for (const auto &[from, to] : renames) changed |= KeloCef::renameReference(expected, from, to);
    std::string got = value;
    EXPECT_EQ(KeloCef::renameInOrder(got, renames), changed) << round << " " << value;
    EXPECT_EQ(got, expected) << round << " " << value;
  }
}
