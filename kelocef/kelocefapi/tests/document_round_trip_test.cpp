// Every class of the descriptions the library ships with (this program's folder holds
// them), every described parameter and user-data entry set to a value other than its
// default, saved as a material (.klmat) and as a render-option set (.klopt) and read
// back into a scene of its own: every value comes back as it was. Some classes
// describe one name both as a parameter and as user data; both must survive.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using KeloCef::ParamDescription;
using KeloCef::PluginDescriptions;
using kelocef_test::TempDir;

const char kReferenced[] = "/RoundTripTarget";

// A value of the entry's kind that differs from what it holds.
std::string otherValue(const ParamDescription &d, const std::string &current) {
  const auto pick = [&current](const std::string &a, const std::string &b) { return current == a ? b : a; };
  if (d.isList) {
    if (d.refersToPlugins) return std::string("List(") + kReferenced + ")";
    if (d.listType == "integer") return pick("List(1,2,3)", "List(4,5)");
    if (d.listType == "float" || d.listType == "double") return pick("List(0.25,0.5)", "List(1.5)");
    return pick("List(one,two)", "List(three)");
  }
  if (d.type == "bool") return pick("1", "0");
  if (d.type == "integer") return pick("7", "9");
  if (d.type == "float" || d.type == "double") return pick("0.375", "0.625");
  if (d.type == "color") return pick("Color(0.25, 0.5, 0.75)", "Color(0.5, 0.25, 1)");
  if (d.type == "acolor") return pick("AColor(0.25, 0.5, 0.75, 0.5)", "AColor(0.5, 0.25, 1, 1)");
  if (d.type == "vector") return pick("Vector(1, 2, 3)", "Vector(4, 5, 6)");
  if (d.type == "matrix")
    return pick("Matrix(Vector(2, 0, 0), Vector(0, 3, 0), Vector(0, 0, 4))",
                "Matrix(Vector(1, 0, 0), Vector(0, 5, 0), Vector(0, 0, 1))");
  if (d.type == "transform")
    return pick("Transform(Matrix(Vector(2, 0, 0), Vector(0, 3, 0), Vector(0, 0, 4)), Vector(1, 2, 3))",
                "Transform(Matrix(Vector(1, 0, 0), Vector(0, 5, 0), Vector(0, 0, 1)), Vector(4, 5, 6))");
  if (d.type == "string") return pick("/round/trip/value.png", "/round/trip/other.png");
  if (d.refersToPlugins) return pick(kReferenced, "");
  return pick("something", "something else");
}

// Spaces apart, the texts the reader builds are those the scene holds.
std::string withoutSpaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

struct Entry {
  std::string className, plugin, name;
  bool userData;
};

class DocumentRoundTrip : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GE(PluginDescriptions::version(), 0) << "no descriptions beside the program";
    std::string text;
    ASSERT_TRUE(KeloCef::pluginDescriptionsText(text));
    picojson::value root;
    ASSERT_TRUE(picojson::parse(root, text).empty());
    all = root.get("plugins").get<picojson::object>();
    for (const auto &[className, info] : all) {
      if (!info.is<picojson::object>()) continue;
      classes.push_back(className);
      if (info.contains("type") && info.get("type").is<std::string>())
        types[className] = info.get("type").get<std::string>();
      if (texture.empty() && types[className] == "texture") texture = className;
    }
    ASSERT_FALSE(classes.empty());
  }

  // Makes the plugin (without companions) and gives each described entry another
  // value; the entries it set are added to the list.
  void makeWithOtherValues(KeloCef::Scene &scene, const std::string &className, const std::string &name,
                           std::vector<Entry> &entries) {
    std::string made;
    ASSERT_TRUE(scene.createPlugin(className, name, made, false, false, true)) << className;
    ASSERT_EQ(made, name);
    const picojson::object &info = all.at(className).get<picojson::object>();
    for (const bool userData : {false, true}) {
      const char *member = userData ? "userData" : "params";
      if (!info.count(member) || !info.at(member).is<picojson::object>()) continue;
      for (const auto &[entry, unused] : info.at(member).get<picojson::object>()) {
        const ParamDescription *d = KeloCef::findParamDescription(className, entry);
        if (d == nullptr) continue; // an entry the loader refused
        KeloCef::PluginRecord *plugin = scene.getPlugin(name);
        std::string current;
        plugin->getValueText(entry, current, userData);
        const std::string value = otherValue(*d, current);
        const bool set = userData ? scene.setUserData(name, entry, value) : scene.setParam(name, entry, value);
        ASSERT_TRUE(set) << className << "::" << entry << " = " << value;
        entries.push_back({className, name, entry, userData});
      }
    }
    KeloCef::applyFrameHandlers(scene, name);
  }

  static void expectSame(KeloCef::Scene &saved, KeloCef::Scene &loaded, const std::vector<Entry> &entries,
                         const char *document) {
    for (const Entry &e : entries) {
      // A class of older releases that every read converts to its successor.
      if (e.className == "TexFresnelZELTRA") {
        ASSERT_NE(loaded.getPlugin(e.plugin), nullptr);
        EXPECT_EQ(loaded.getPlugin(e.plugin)->className, "TexFresnel");
        continue;
      }
      std::string before, after;
      ASSERT_TRUE(saved.getPlugin(e.plugin)->getValueText(e.name, before, e.userData));
      KeloCef::PluginRecord *plugin = loaded.getPlugin(e.plugin);
      ASSERT_NE(plugin, nullptr) << document << ": " << e.plugin;
      const bool present = plugin->getValueText(e.name, after, e.userData);
      EXPECT_TRUE(present && withoutSpaces(after) == withoutSpaces(before))
          << document << ": " << e.className << (e.userData ? " user data " : " parameter ") << e.name << " was \""
          << before << "\", came back " << (present ? "\"" + after + "\"" : std::string("absent"));
    }
  }

  picojson::object all;
  std::vector<std::string> classes;
  std::map<std::string, std::string> types;
  std::string texture; // a texture class
  TempDir dir;
};

TEST_F(DocumentRoundTrip, EveryClassThroughAMaterialFile) {
  for (const std::string &className : classes) {
    SCOPED_TRACE(className);
    KeloCef::Scene scene("saved");
    // The plugin that the reference values name, saved with the material.
    std::string made;
    ASSERT_TRUE(scene.createPlugin(texture, kReferenced, made, false, false, true));
    std::vector<Entry> entries;
    makeWithOtherValues(scene, className, "/Saved", entries);
    const std::string path = dir / (className + ".klmat");
    ASSERT_TRUE(scene.saveKLmat("/Saved", path, "", ""));
    KeloCef::Scene loaded("loaded");
    std::string mainName;
    ASSERT_TRUE(loaded.loadXmlFromFile(path, mainName, false)) << mainName;
    expectSame(scene, loaded, entries, "klmat");
  }
}

TEST_F(DocumentRoundTrip, EveryOptionClassThroughAnOptionFile) {
  KeloCef::Scene scene("saved");
  std::vector<Entry> entries;
  int options = 0;
  for (const std::string &className : classes) {
    const std::string &type = types[className];
    if (type != "settings" && type != "image_filter" && type != "render_channel") continue;
    makeWithOtherValues(scene, className, "/" + className, entries);
    ++options;
  }
  ASSERT_GT(options, 0);
  const std::string path = dir / "options.klopt";
  ASSERT_TRUE(scene.saveKLopt(path));
  KeloCef::Scene loaded("loaded");
  ASSERT_TRUE(loaded.loadKLopt(path, false));
  expectSame(scene, loaded, entries, "klopt");
}

} // namespace
