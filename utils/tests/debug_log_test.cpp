/*
 * Checks that numbered debug logs are kept in a folder private to the user, named kelo- plus the
 * effective user id, under TMPDIR. The fixture moves TMPDIR to a scratch folder before each test
 * and restores it afterwards, since the environment is shared by the whole process. Tests then put
 * a folder, a link or a file in the place the library will use, make the log calls, and look at
 * file contents, modes and the messages on the debug output.
 */
#include "utils/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "files_test_support.h"
#include "utils/debug_output.h"
#include "utils/path_utils.h"
#include "utils/system_info.h"

using files_test::TempDir;

namespace {

// Points the temporary folder at a scratch folder for one test.
class DebugLogTest : public ::testing::Test {
protected:
  // Only the path of the private folder is worked out here. The folder itself is not created, so
  // that a test can first put something else under that name.
  void SetUp() override {
    const char *old = std::getenv("TMPDIR");
    // Kept apart from the value so that a TMPDIR set to an empty text is restored as empty and not
    // removed. The value is copied because setenv may invalidate the pointer getenv returned.
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    // A temporary folder whose name has blanks and non-ASCII letters.
    temp_ = tmp_ / "t mp \xC3\xA9";
    ASSERT_EQ(mkdir(temp_.c_str(), 0755), 0);
    setenv("TMPDIR", temp_.c_str(), 1);
    folder_ = temp_ + "/kelo-" + std::to_string(geteuid());
  }
  void TearDown() override {
    if (hadOld_)
      setenv("TMPDIR", old_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    // The hook holds a pointer to a string local to a test body, so it must not stay set after the
    // test.
    KUtils::setDebugOutputHook(nullptr, nullptr);
  }

  TempDir tmp_;
  std::string temp_;
  std::string folder_;
  bool hadOld_ = false;
  std::string old_;
};

void collect(const char *text, void *user) { *static_cast<std::string *>(user) += text; }

} // namespace

TEST_F(DebugLogTest, LogsLiveInAPrivateFolder) {
  KUtils::debugLog(3, "first %d, ", 1); // without createDebugLog before
  // The second call appends to the same file, and no line end is added between the two texts.
  KUtils::debugLog(3, "second %s", "line\n");
  const std::string name = folder_ + "/kelo_dbg_log_3";
  EXPECT_EQ(files_test::readFile(name), "first 1, second line\n");

  struct stat st;
  // lstat does not follow links, so a link to a suitable folder or file would not pass these
  // checks.
  ASSERT_EQ(lstat(folder_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Creating a log that already exists empties it, so the next check sees only the long text.
  KUtils::createDebugLog(3);
  EXPECT_EQ(files_test::readFile(name), "");
  KUtils::debugLog(3, "%s", std::string(3000, 'x').c_str()); // cut at 1023
  EXPECT_EQ(files_test::readFile(name), std::string(1023, 'x'));

  KUtils::createDebugLog(-7);
  EXPECT_TRUE(files_test::readFile(folder_ + "/kelo_dbg_log_-7").empty());
  char buf[512];
  EXPECT_EQ(KUtils::getDebugLogName(12, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), folder_ + "/kelo_dbg_log_12");
  // Eight bytes cannot hold the path. The call returns 0 and clears the buffer, which still held
  // the previous name, instead of leaving a cut path.
  EXPECT_EQ(KUtils::getDebugLogName(12, buf, 8), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(DebugLogTest, PlantedLinksAreNeverFollowed) {
  // A link in place of the log inside our folder.
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  const std::string victim = tmp_ / "victim";
  files_test::writeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (folder_ + "/kelo_dbg_log_1").c_str()), 0);
  KUtils::createDebugLog(1);
  // Both calls are tried because creating a log empties it and logging appends to it. The
  // unchanged text shows that neither went through the link.
  KUtils::debugLog(1, "overwrite");
  EXPECT_EQ(files_test::readFile(victim), "precious");
}

TEST_F(DebugLogTest, AFolderThatIsNotOursIsRefused) {
  // Someone planted a link under our folder's name: no log, a line on the debug output.
  const std::string elsewhere = tmp_ / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), folder_.c_str()), 0);
  std::string debug;
  KUtils::setDebugOutputHook(collect, &debug);
  KUtils::debugLog(2, "secret");
  KUtils::setDebugOutputHook(nullptr, nullptr);
  EXPECT_FALSE(KUtils::fileExists((elsewhere + "/kelo_dbg_log_2").c_str()));
  EXPECT_NE(debug.find("not a folder of this user"), std::string::npos) << debug;
  // Filled beforehand to show that a refusal clears the caller's buffer.
  char buf[256] = "stale";
  EXPECT_EQ(KUtils::getPrivateTempFolder(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(DebugLogTest, AnOpenFolderOfOursIsClosedAgain) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask, for example to 0755 with 022, so chmod sets
  // the open mode exactly. Unlike a link or a file, a real folder of this user is accepted and its
  // mode is tightened.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  char buf[256];
  EXPECT_EQ(KUtils::getPrivateTempFolder(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), folder_);
  struct stat st;
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DebugLogTest, UnwritableTemporaryFolderReportsToTheDebugSink) {
  // The sink of KELO_DEBUG_OUTPUT receives the reason; the log call does nothing.
  const std::string sink = tmp_ / "debug output.txt";
  setenv("KELO_DEBUG_OUTPUT", sink.c_str(), 1);
  // The changed variable takes effect with this call, so it is repeated after the variable is
  // removed.
  KUtils::reloadDebugOutputSink();
  // A temporary folder whose private folder's name is taken by a file (a missing TMPDIR
  // would fall back to /tmp).
  const std::string blocked = tmp_ / "blocked";
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
  const std::string taken = blocked + "/kelo-" + std::to_string(geteuid());
  std::fclose(std::fopen(taken.c_str(), "w"));
  setenv("TMPDIR", blocked.c_str(), 1);
  KUtils::debugLog(4, "lost");
  unsetenv("KELO_DEBUG_OUTPUT");
  KUtils::reloadDebugOutputSink();
  const std::string text = files_test::readFile(sink);
  EXPECT_NE(text.find("[KUtils::getPrivateTempFolder] " + taken + " is not a folder of this user"), std::string::npos)
      << text;
  // The file that occupies the folder's name must not receive the log text.
  EXPECT_EQ(files_test::readFile(taken), "");
}
