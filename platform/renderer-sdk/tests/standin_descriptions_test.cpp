// Classes that the plugin descriptions file in KELO_PATH describes join the built-in ones, so
// that scenes described there can be pushed into the renderer. Its own process: the catalogue
// is read once, at its first use.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/renderer-sdk/tests/standin_library.h"

using standin::sdk;
using standin::take;
using standin::takeVector;

namespace {

// Gives these tests a suite name of their own; newRenderer and newPlugin come from the base
// fixture.
class StandinDescriptions : public standin::StandinTest {};

// Writes a descriptions file to a fresh directory, points KELO_PATH at it and then checks through
// the library's entry points which classes and properties were taken over.
TEST_F(StandinDescriptions, DescribedClassesJoinTheBuiltInOnes) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelosdk-desc-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
  buffer.push_back('\0');
  ASSERT_NE(mkdtemp(buffer.data()), nullptr);
  std::string dir = buffer.data();
  std::string file = dir + "/KeloPlugins.json";
  {
    std::ofstream out(file);
    // TestMtl covers the accepted parameter forms. The other three entries are a clash with a
    // built-in class, a class without params and a value that is no object. The enclosing block
    // closes the stream, so the text is on disk before the library reads it.
    out << R"json({"version": 3, "plugins": {
            "TestMtl": {"type": "material", "params": {
                "color": {"type": "color", "defaultValue": "Color(1, 0, 0)"},
                "weight": {"type": "float", "defaultValue": "0.5"},
                "tex": {"type": "Texture"},
                "layers": {"type": "list", "listType": "TextureFloat"},
                "names": {"type": "list", "listType": "string"},
                "odd": {"type": "float", "defaultValue": 3}},
              "userData": {"swatch_type": {"type": "string"}}},
            "Node": {"type": "geometry", "params": {"bogus": {"type": "integer"}}},
            "NoParams": {"type": "x"},
            "NotAnObject": 5}})json";
  }
  // Must come before newRenderer, the first call into the library here that could load the
  // catalogue.
  ASSERT_EQ(setenv("KELO_PATH", dir.c_str(), 1), 0);

  KeloRendererHandle h = newRenderer();
  int64_t mtl = newPlugin(h, "/M", "TestMtl");
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, mtl, "color")), "Color(1, 0, 0)");
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, mtl, "weight")), "0.5");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyTypeByID(h, mtl, "tex"), 11);
  // swatch_type stands under userData, not params, so it must not become a property and its type
  // reads as -1.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_getPropertyTypeByID(h, mtl, "swatch_type"), -1);
  int64_t layers = sdk().Kelo_KeloRenderer_getPropertyDefinitionFromClass(h, "TestMtl", "layers");
  EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyType(layers), 13);
  EXPECT_EQ(sdk().Kelo_PluginUtils_getPropertyElementsCount(layers), 0);
  EXPECT_STREQ(sdk().Kelo_PluginUtils_getPropertyDefaultValue(
                   sdk().Kelo_KeloRenderer_getPropertyDefinitionFromClass(h, "TestMtl", "odd")),
               "");
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, mtl, "tex", "/M", 1), 0);
  // The items go in without quotes and come back quoted below, so the list is parsed and written
  // anew rather than kept as the text passed in.
  EXPECT_EQ(sdk().Kelo_KeloRenderer_setPropertyValueByID(h, mtl, "names", "List(a, b)", 1), 0);
  EXPECT_EQ(take(sdk().Kelo_KeloRenderer_getPropertyValueByID(h, mtl, "names")), "List(\"a\", \"b\")");

  // Built-in classes keep their own properties; classes without parameters are not added.
  std::vector<std::string> node = takeVector(sdk().Kelo_KeloRenderer_getClassPropertyNames(h, "Node"));
  // The file's Node entry declares "bogus", so its absence shows that the built-in Node was
  // neither replaced nor extended.
  EXPECT_EQ(std::count(node.begin(), node.end(), "bogus"), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginClassExists(h, "NoParams"), 0);
  EXPECT_EQ(sdk().Kelo_KeloRenderer_pluginClassExists(h, "NotAnObject"), 0);

  // The file goes first because rmdir removes only empty directories.
  std::remove(file.c_str());
  rmdir(dir.c_str());
}

} // namespace
