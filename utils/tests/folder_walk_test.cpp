#include "utils/folder_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "utils/tests/files_test_support.h"

namespace {

using files_test::TempDir;
using files_test::writeFile;

bool endsWithKl(const std::string &name) { return name.size() > 3 && name.compare(name.size() - 3, 3, ".kl") == 0; }

// A tree with the traps of a real file system: a link back to its parent (as /proc's fd links
// and a link to "/" are), a link to a folder outside, a link to a file, a FIFO and a dangling link.
class FolderWalkTest : public testing::Test {
protected:
  void SetUp() override {
    for (const char *d : {"in", "in/b", "in/b/deep", "in/a", "outside"}) mkdir((tmp / d).c_str(), 0755);
    for (const char *f : {"in/z.kl", "in/m.kl", "in/x.txt", "in/a/1.kl", "in/b/2.kl", "in/b/deep/3.kl", "outside/o.kl"})
      writeFile(tmp / f, "x");
    symlink("..", (tmp / "in/b/up").c_str());
    symlink((tmp / "outside").c_str(), (tmp / "in/elsewhere").c_str());
    symlink((tmp / "outside/o.kl").c_str(), (tmp / "in/linked.kl").c_str());
    symlink((tmp / "missing.kl").c_str(), (tmp / "in/dangling.kl").c_str());
    mkfifo((tmp / "in/pipe.kl").c_str(), 0600);
  }
  TempDir tmp;
};

TEST_F(FolderWalkTest, ListsRegularFilesInNameOrderWithoutFollowingFolderLinks) {
  KUtils::FolderWalk walk;
  walk.take = endsWithKl;
  walk.recursive = true;
  std::vector<std::string> files;
  ASSERT_TRUE(walk.run(tmp / "in", files));
  const std::string in = tmp / "in";
  EXPECT_EQ(files, (std::vector<std::string>{in + "/linked.kl", in + "/m.kl", in + "/z.kl", in + "/a/1.kl",
                                             in + "/b/2.kl", in + "/b/deep/3.kl"}));
  EXPECT_EQ(walk.foldersRead.load(), 4);

  // The same set as find's regular files and links to regular files, which does not follow links.
  std::string found =
      files_test::run("find " + files_test::quote(in) + " -name '*.kl' \\( -type f -o -xtype f \\) | sort");
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  std::ostringstream mine;
  for (const std::string &f : sorted) mine << f << "\n";
  EXPECT_EQ(mine.str(), found);

  KUtils::FolderWalk flat;
  flat.take = endsWithKl;
  files.clear();
  ASSERT_TRUE(flat.run(in, files));
  EXPECT_EQ(files, (std::vector<std::string>{in + "/linked.kl", in + "/m.kl", in + "/z.kl"}));
}

TEST_F(FolderWalkTest, AStopEndsTheWalkAndAMissingRootIsNoFolder) {
  std::atomic<bool> stop{true};
  KUtils::FolderWalk walk;
  walk.recursive = true;
  walk.stop = &stop;
  std::vector<std::string> files;
  EXPECT_FALSE(walk.run(tmp / "in", files));
  EXPECT_TRUE(files.empty());
  stop = false;
  EXPECT_FALSE(walk.run(tmp / "nothing", files));
  EXPECT_FALSE(walk.run(tmp / "in/z.kl", files));
  EXPECT_TRUE(files.empty());
}

// A link to the root of the file system is not followed, however deep the walk would go.
TEST_F(FolderWalkTest, ALinkToTheRootEndsAtOnce) {
  symlink("/", (tmp / "in/a/root").c_str());
  KUtils::FolderWalk walk;
  walk.recursive = true;
  std::vector<std::string> files;
  ASSERT_TRUE(walk.run(tmp / "in", files));
  EXPECT_EQ(walk.foldersRead.load(), 4);
}

} // namespace
