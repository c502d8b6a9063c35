/*
 * Checks a folder that exists only as long as its object: a test makes one in an inner block,
 * fills it, and looks at the disk once the block has ended. The second test points TMPDIR
 * elsewhere to steer where folders are made, so the old value has to be put back for whatever runs
 * later in the same process.
 */
#include "utils/scratch_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool exists(const std::string &path) {
  struct stat st;
  // lstat looks at a link itself, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs("scratch", f);
  std::fclose(f);
}

} // namespace

// Everything in the folder goes with it, also sub-folders; a link inside is removed, never
// followed, so what it points at stays.
TEST(ScratchFolder, RemovesItsWholeTreeButNothingItLinksTo) {
  KUtils::ScratchFolder outside("kelo-scratch-test-outside");
  ASSERT_FALSE(outside.path().empty());
  const std::string kept = outside.file("kept.txt");
  writeFile(kept);

  std::string folder;
  {
    KUtils::ScratchFolder scratch("kelo-scratch-test");
    // Copied out, since the object is gone when the path is checked below.
    folder = scratch.path();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.rfind("kelo-scratch-test-"), folder.find_last_of('/') + 1);
    writeFile(scratch.file("a.bin"));
    ASSERT_EQ(mkdir(scratch.file("sub").c_str(), 0700), 0);
    writeFile(scratch.file("sub/b.bin"));
    ASSERT_EQ(symlink(outside.path().c_str(), scratch.file("link").c_str()), 0);
    EXPECT_TRUE(exists(scratch.file("sub/b.bin")));
  }
  EXPECT_FALSE(exists(folder));
  EXPECT_TRUE(exists(kept));
}

TEST(ScratchFolder, FollowsTmpdirAndSaysWhenItHasNoFolder) {
  const char *old = getenv("TMPDIR");
  // A copy, as setenv may overwrite or free the text getenv returned.
  const std::string saved = old ? old : "";
  KUtils::ScratchFolder parent("kelo-scratch-test-parent");
  setenv("TMPDIR", parent.path().c_str(), 1);
  {
    KUtils::ScratchFolder inside("inner");
    EXPECT_EQ(inside.path().rfind(parent.path() + "/inner-", 0), 0u) << inside.path();
  }
  setenv("TMPDIR", (parent.path() + "/missing").c_str(), 1);
  {
    KUtils::ScratchFolder none("inner");
    EXPECT_TRUE(none.path().empty());
    EXPECT_TRUE(none.file("x").empty());
  }
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}
