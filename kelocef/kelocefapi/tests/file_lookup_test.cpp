// Finding files through search folders, re-pointing file values, and the small file
// utilities, on scratch trees whose names hold spaces and UTF-8.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "kelocef/kelocefapi/file_lookup.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

using namespace KeloCef;
using kelocef_test::EventLog;
using kelocef_test::RaisedEvent;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *pipe = popen(cmd.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A tree three levels deep, with names that need no escaping by us but would by a shell.
void makeTree(const TempDir &dir) {
  mkdir((dir / "sub one").c_str(), 0755);
  mkdir((dir / "sub one/d\xc3\xa9j\xc3\xa0").c_str(), 0755);
  mkdir((dir / "sub one/d\xc3\xa9j\xc3\xa0/third").c_str(), 0755);
  mkdir((dir / "z").c_str(), 0755);
  writeFile(dir / "top file.png", "a");
  writeFile(dir / "sub one/level two.jpg", "b");
  writeFile(dir / "sub one/d\xc3\xa9j\xc3\xa0/\xc3\xa4 three.exr", "c");
  writeFile(dir / "sub one/d\xc3\xa9j\xc3\xa0/third/four.tif", "d");
  writeFile(dir / "z/top file.png", "e");              // the same name again, later in name order
  symlink(dir.path().c_str(), (dir / "loop").c_str()); // a link to a folder is not descended
  mkfifo((dir / "fifo").c_str(), 0600);                // neither a file nor a folder
}

TEST(FileLookup, IndexAgreesWithFind) {
  TempDir dir;
  makeTree(dir);
  for (int depth = 1; depth <= 3; ++depth) {
    FileIndex index;
    indexFolder(dir.path(), index, depth);
    std::vector<std::string> ours;
    for (const auto &entry : index) ours.push_back(entry.second);
    // find lists every file; the index keeps one path per name, the later in name order.
    const std::string listed =
        run("find '" + dir.path() + "' -maxdepth " + std::to_string(depth) + " -type f | LC_ALL=C sort");
    std::vector<std::string> expected;
    size_t start = 0;
    while (start < listed.size()) {
      const size_t end = listed.find('\n', start);
      std::string path = listed.substr(start, end - start);
      start = end + 1;
      if (path != dir / "top file.png" || depth == 1) expected.push_back(path);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ours, expected) << "depth " << depth;
  }
  FileIndex index;
  indexFolder(dir.path(), index, 0);
  indexFolder("", index, 3);
  indexFolder(dir / "missing", index, 3);
  EXPECT_TRUE(index.empty());
}

TEST(FileLookup, FindFileThroughTheCacheAndTheSearchFolders) {
  TempDir dir, first, second;
  writeFile(dir / "here.png", "x");
  writeFile(second / "only in second.png", "y");
  mkdir((second / "deeper").c_str(), 0755);
  writeFile(second / "deeper/deep.png", "z");

  Scene scene("lookup");
  std::string path = "untouched";
  EXPECT_FALSE(scene.findFile("", path, 1));
  EXPECT_EQ(path, "untouched");

  // Found as named; the cached answer survives the file until it is asked again.
  ASSERT_TRUE(scene.findFile(dir / "here.png", path, 1));
  EXPECT_EQ(path, dir / "here.png");
  std::remove((dir / "here.png").c_str());
  EXPECT_FALSE(scene.findFile(dir / "here.png", path, 1));
  EXPECT_EQ(path, dir / "here.png");

  scene.addSearchPath(first.path());
  scene.addSearchPath(second.path());
  scene.addSearchPath(second.path());
  EXPECT_EQ(scene.getSearchPaths().size(), 2u);
  ASSERT_TRUE(scene.findFile("/old/machine/only in second.png", path, 1));
  EXPECT_EQ(path, second / "only in second.png");
  ASSERT_TRUE(scene.findFile("C:\\textures\\only in second.png", path, 1)); // Windows-authored names too
  EXPECT_EQ(path, second / "only in second.png");

  // Depth 1 does not reach a subfolder, depth 2 does; but a miss sticks in the cache.
  EXPECT_FALSE(scene.findFile("deep.png", path, 1));
  EXPECT_EQ(path, "deep.png");
  EXPECT_FALSE(scene.findFile("deep.png", path, 2));
  scene.clearSearchPaths();
  EXPECT_TRUE(scene.getSearchPaths().empty());
  scene.addSearchPath(second.path());
  ASSERT_TRUE(scene.findFile("deep.png", path, 2));
  EXPECT_EQ(path, second / "deeper/deep.png");

  // Cleared search folders find nothing that is not there as named.
  scene.clearSearchPaths();
  EXPECT_FALSE(scene.findFile("/old/machine/only in second.png", path, 1));

  // A plain container only tests the name itself.
  PluginContainer container;
  writeFile(dir / "plain.txt", "p");
  EXPECT_TRUE(container.findFile(dir / "plain.txt", path, 1));
  path = "untouched";
  EXPECT_FALSE(container.findFile("plain.txt", path, 1));
  EXPECT_EQ(path, "untouched");
}

TEST(FileLookup, SearchForFilesRepointsFileValues) {
  EventLog::instance().listenToSceneEvents();
  TempDir first, second;
  writeFile(first / "wood.png", "1");
  writeFile(second / "wood.png", "2");
  writeFile(second / "stone \xc3\xa4.png", "3");
  Scene scene("relink");
  scene.addSearchPath(first.path());
  scene.addSearchPath(second.path());
  scene.newPlugin("TestAll", "/Mat", "material", false)->params["file"] = "/elsewhere/wood.png";
  scene.newPlugin("TestTex", "/Mat/Tex", "texture", false)->params["file"] = "D:\\maps\\stone \xc3\xa4.png";
  scene.getPlugin("/Mat")->userData["ud_file"] = "missing.png";
  scene.getPlugin("/Mat")->params["s"] = "wood.png"; // not a file value
  scene.newPlugin("TestTex", "/Other", "texture", false)->params["file"] = "nowhere.png";

  // Of the same name in two folders, the folder later in the set's order wins.
  const std::string later = *scene.getSearchPaths().rbegin() + "/wood.png";
  EventLog::instance().clear();
  scene.searchForFiles(1, false);
  EXPECT_EQ(scene.getPlugin("/Mat")->params["file"], later);
  EXPECT_EQ(scene.getPlugin("/Mat/Tex")->params["file"], second / "stone \xc3\xa4.png");
  EXPECT_EQ(scene.getPlugin("/Mat")->userData["ud_file"], "missing.png");
  EXPECT_EQ(scene.getPlugin("/Mat")->params["s"], "wood.png");
  EXPECT_EQ(scene.getPlugin("/Other")->params["file"], "nowhere.png");
  EXPECT_TRUE(EventLog::instance().events().empty());

  // With notify, each changed plugin tells its root (also when the path stayed).
  scene.searchForFiles(1, true);
  EXPECT_EQ(EventLog::instance().events(),
            (std::vector<RaisedEvent>{{"pluginUpdated", {"/Mat"}, false}, {"pluginUpdated", {"/Mat"}, false}}));
}

TEST(FileLookup, LoadingAFileAddsItsFolderOnce) {
  TempDir dir;
  Scene scene("xml");
  std::string first;
  scene.loadXmlFromFile(dir / "a.klmat", first, false);
  scene.loadXmlFromFile(dir / "b.klmat", first, false);
  EXPECT_EQ(scene.getSearchPaths(), (std::set<std::string>{dir.path()}));
}

TEST(FileLookup, FileUtilities) {
  TempDir dir;
  EXPECT_EQ(fileNameWithExtension("/a/b/c.png"), "c.png");
  EXPECT_EQ(fileNameWithExtension("C:\\a\\c.png"), "c.png");
  EXPECT_EQ(fileNameWithExtension("c.png"), "c.png");
  EXPECT_EQ(folderOf("/a/b/c.png"), "/a/b");

  ASSERT_TRUE(makeFolders(dir / "x/y z/\xc3\xa4"));
  struct stat st {};
  EXPECT_EQ(stat((dir / "x/y z/\xc3\xa4").c_str(), &st), 0);
  EXPECT_TRUE(makeFolders(dir / "x/y z")); // exists already
  EXPECT_TRUE(makeFolders(dir.path() + "\\w\\v"));
  EXPECT_EQ(stat((dir / "w/v").c_str(), &st), 0);
  writeFile(dir / "file", "f");
  EXPECT_FALSE(makeFolders(dir / "file"));

  writeFile(dir / "from", "new content");
  writeFile(dir / "to", "old content that is longer");
  ASSERT_TRUE(copyFile(dir / "from", dir / "to"));
  std::ifstream to(dir / "to");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(to)), std::istreambuf_iterator<char>()), "new content");
  // Onto itself (also through another path): intact.
  ASSERT_TRUE(copyFile(dir / "from", dir.path() + "/./from"));
  std::ifstream self(dir / "from");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>()), "new content");
  EXPECT_FALSE(copyFile(dir / "missing", dir / "to2"));
}

TEST(FileLookup, TemporaryFolderFromTheEnvironment) {
  // The variables are restored afterwards; this test changes the process environment.
  std::map<std::string, const char *> saved;
  for (const char *name : {"TMPDIR", "TMP", "TEMP", "HOME"}) {
    const char *value = std::getenv(name);
    saved[name] = value ? strdup(value) : nullptr;
    unsetenv(name);
  }
  std::string out = "untouched";
  EXPECT_FALSE(getTempFolder(out));
  setenv("HOME", "/home/someone", 1);
  EXPECT_TRUE(getTempFolder(out));
  EXPECT_EQ(out, "/home/someone");
  setenv("TEMP", "/temp", 1);
  EXPECT_TRUE(getTempFolder(out));
  EXPECT_EQ(out, "/temp");
  setenv("TMP", "/tmp2", 1);
  setenv("TMPDIR", "/tmpdir", 1);
  EXPECT_TRUE(getTempFolder(out));
  EXPECT_EQ(out, "/tmpdir");
  EXPECT_FALSE(getEnvironmentVariable("KELO_SURELY_UNSET_VARIABLE", out));
  for (const auto &[name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value, 1);
      std::free(const_cast<char *>(value));
    } else {
      unsetenv(name.c_str());
    }
  }
}

} // namespace
