// The files a scene names: the found list, a material packed with its "maps" folder
// (copies checked with sha256sum, colliding names kept apart) and ZIP archives made by
// the real 7z, listed with zipinfo, for names a shell would have taken apart.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/scene_file_packing.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/module_dir.h"

namespace {

using kelocef_test::DebugCapture;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

std::string run(const std::string &command) { return kelocef_test::runCommand(command); }

std::string sha256(const std::string &path) { return run("sha256sum < '" + path + "'"); }

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class Packing : public ::testing::Test {
protected:
  KeloCef::PluginRecord *make(const char *cls, const char *name) {
    std::string made;
    EXPECT_TRUE(scene.createPlugin(cls, name, made, false, false, true));
    return scene.getPlugin(made);
  }
  KeloCef::Scene scene{"packing"};
  TempDir dir;
};

TEST_F(Packing, FoundFilesAndMaterialsWithTheirMaps) {
  run("mkdir -p '" + dir.path() + "/a' '" + dir.path() + "/b' '" + dir.path() + "/out'");
  writeFile(dir / "a/wood.png", "first wood");
  writeFile(dir / "b/wood.png", "second wood");
  writeFile(dir / "a/stone.png", "stone");
  KeloCef::PluginRecord *mat = make("TestAll", "/Mat");
  KeloCef::PluginRecord *tex = make("TestTex", "/Mat/Tex");
  mat->params["tex"] = "/Mat/Tex";
  mat->params["file"] = dir / "a/wood.png";
  mat->params["s"] = dir / "a/stone.png";
  mat->userData["ud_file"] = dir / "a/wood.png"; // the same file twice: one copy
  tex->params["file"] = dir / "b/wood.png";
  make("TestTex", "/Elsewhere")->params["file"] = dir / "missing.png";

  std::vector<std::string> found = {"stale"};
  KeloCef::findFiles(scene, found, nullptr);
  EXPECT_EQ(found, (std::vector<std::string>{dir / "a/stone.png", dir / "a/wood.png", dir / "b/wood.png"}));

  const std::string file = dir / "out/m.klmat";
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Mat", file, nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "stone.png\nwood.png\nwood_1.png\n");
  EXPECT_EQ(sha256(dir / "out/maps/stone.png"), sha256(dir / "a/stone.png"));
  EXPECT_EQ(sha256(dir / "out/maps/wood.png"), sha256(dir / "a/wood.png"));
  EXPECT_EQ(sha256(dir / "out/maps/wood_1.png"), sha256(dir / "b/wood.png"));
  // Each written value names its own copy.
  const std::string values =
      kelocef_test::runPython("import sys, xml.etree.ElementTree as ET\n"
                              "root = ET.parse('" +
                                  file +
                                  "').getroot()\n"
                                  "for a in root.iter('Asset'):\n"
                                  "    for p in a.iter('parameter'):\n"
                                  "        if p.get('name') in ('file', 'ud_file', 's'):\n"
                                  "            print(a.get('url'), p.get('name'), p.find('value').text)\n",
                              "");
  EXPECT_EQ(values, "/Mat/Tex file ./maps/wood_1.png\n"
                    "/Mat file ./maps/wood.png\n"
                    "/Mat s " +
                        dir / "a/stone.png" +
                        "\n"
                        "/Mat ud_file ./maps/wood.png\n");
  // Packed again into the same place: the copies are the targets themselves.
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Mat", file, nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "stone.png\nwood.png\nwood_1.png\n");

  // No file found: no maps folder, the material is written all the same.
  make("TestTex", "/Plain");
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Plain", dir / "plain/p.klmat", nullptr) == false)
      << "the folder of the file must exist";
  run("mkdir '" + dir.path() + "/plain'");
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Plain", dir / "plain/p.klmat", nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/plain'"), "p.klmat\n");
  EXPECT_FALSE(KeloCef::packMaterial(scene, "/", dir / "plain/x.klmat", nullptr)) << "a name of one byte";
}

TEST_F(Packing, ArchivesWithTheRealArchiver) {
  if (run("command -v 7z").empty()) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  const std::vector<std::string> names = {"plain.png",    "with blank.png",     "quote\"d.png",
                                          "-leading.png", "$(touch pwned).png", "semi;colon.png"};
  std::vector<std::string> files;
  for (const std::string &name : names) {
    writeFile(dir / name, name);
    files.push_back(dir / name);
  }
  writeFile(dir / "extra.txt", "extra");
  struct Case {
    std::string given, made;
  } cases[] = {{"pack", "pack.zip"}, {"pack.ZIP", "pack.ZIP.zip"}, {"kept.zip", "kept.zip"}};
  for (const Case &c : cases) {
    KeloCef::packScene(scene, "7z", dir / c.given, dir / "extra.txt", files);
    ASSERT_TRUE(exists(dir / c.made)) << c.made;
    EXPECT_EQ(run("zipinfo -1 '" + (dir / c.made) + "' | sort"),
              "$(touch pwned).png\n-leading.png\nextra.txt\nplain.png\nquote\"d.png\nsemi;colon.png\nwith "
              "blank.png\n");
  }
  EXPECT_FALSE(exists(dir / "pwned"));

  // An empty list packs the scene's found files.
  make("TestTex", "/T")->params["file"] = dir / "plain.png";
  KeloCef::packScene(scene, "7z", dir / "scene", "", {});
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "scene.zip") + "'"), "plain.png\n");

  // Relative operands are taken against the working folder.
  const std::string cwd = getCurrentDir();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  KeloCef::packScene(scene, "7z", dir / "relative", "", {"with blank.png"});
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "relative.zip") + "'"), "with blank.png\n");

  // Two files of one name from different folders (and one path given twice): the
  // archiver refuses duplicate names, so the later file goes in as a renamed copy.
  run("mkdir -p '" + dir.path() + "/a' '" + dir.path() + "/b' '" + dir.path() + "/c'");
  for (const char *folder : {"a", "b", "c"}) writeFile(dir / (std::string(folder) + "/wood.png"), folder);
  writeFile(dir / "wood_1.png", "taken");
  ASSERT_TRUE(KeloCef::packScene(
      scene, "7z", dir / "woods", "",
      {dir / "a/wood.png", dir / "b/wood.png", dir / "a/wood.png", dir / "wood_1.png", dir / "c/wood.png"}));
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "woods.zip") + "' | sort"), "wood.png\nwood_1.png\nwood_1_1.png\nwood_2.png\n");
  std::string contents;
  for (const char *name : {"wood.png", "wood_1.png", "wood_1_1.png", "wood_2.png"})
    contents += run("unzip -p '" + (dir / "woods.zip") + "' " + name) + ",";
  EXPECT_EQ(contents, "a,b,taken,c,");
  EXPECT_EQ(run("ls '" + dir.path() + "/a' '" + dir.path() + "/b'"),
            dir.path() + "/a:\nwood.png\n\n" + dir.path() + "/b:\nwood.png\n")
      << "the files themselves are left as they were";

  DebugCapture capture;
  EXPECT_FALSE(KeloCef::packScene(scene, dir / "no-such-archiver", dir / "none", "", files));
  EXPECT_FALSE(exists(dir / "none.zip"));
  EXPECT_NE(capture.text().find("packScene: the archiver"), std::string::npos) << capture.text();
  // An archiver that runs and fails is a failure too.
  EXPECT_FALSE(KeloCef::packScene(scene, "false", dir / "none", "", files));
  EXPECT_FALSE(KeloCef::packScene(scene, "", dir / "none", "", files));
  EXPECT_FALSE(KeloCef::packScene(scene, "7z", "", "", files));
  EXPECT_FALSE(exists(dir / "none.zip"));
}

} // namespace
