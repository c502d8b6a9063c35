// What a save killed outright between making its temporary file and renaming it leaves,
// and what the next save to the same target removes of it: a child process holds its save
// open (it waits on a pipe) and is killed with SIGKILL, or stays alive while the parent
// saves.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "utils/debug_output.h"
#include "utils/file_replacement.h"
#include "utils/pending_writes.h"
#include "utils/process_start.h"
#include "utils/save_leftovers.h"
#include "utils/tests/files_test_support.h"

using files_test::folderNames;
using files_test::readFile;
using files_test::TempDir;
using files_test::writeFile;

namespace {

// A child that makes a temporary with start (which answers its name, or empty), writes
// that name to the parent and then waits until the parent writes a byte or goes away;
// with a byte it finishes with finish(name) and exits.
class HeldSave {
public:
  HeldSave(const std::function<std::string()> &start, const std::function<int(const std::string &)> &finish) {
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0) std::abort();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      close(toParent[0]);
      close(toChild[1]);
      const std::string name = start();
      const std::string line = name + "\n";
      if (write(toParent[1], line.data(), line.size()) != ssize_t(line.size())) _exit(20);
      char go = 0;
      if (read(toChild[0], &go, 1) != 1) _exit(21);
      _exit(finish(name) & 0xff);
    }
    close(toParent[1]);
    close(toChild[0]);
    toChild_ = toChild[1];
    char c;
    while (read(toParent[0], &c, 1) == 1 && c != '\n') temporary_ += c;
    close(toParent[0]);
  }
  ~HeldSave() {
    if (pid_ > 0) kill9();
    if (toChild_ >= 0) close(toChild_);
  }

  const std::string &temporary() const { return temporary_; }
  void kill9() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets the child finish; its exit status.
  int finish() {
    if (write(toChild_, "g", 1) != 1) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  std::string temporary_;
};

// A save of target that writes text and waits before its commit.
HeldSave heldSave(const std::string &target, const std::string &text) {
  const auto replacement = std::make_shared<KUtils::FileReplacement>();
  return HeldSave(
      [=] {
        FILE *f = replacement->openFile(target.c_str());
        if (!f || std::fputs(text.c_str(), f) < 0 || std::fflush(f) != 0) return std::string();
        return replacement->temporary();
      },
      [=](const std::string &) { return replacement->commit(); });
}

// The debug lines written while body runs.
std::string debugLinesOf(const std::function<void()> &body) {
  std::string lines;
  KUtils::setDebugOutputHook([](const char *text, void *user) { *static_cast<std::string *>(user) += text; }, &lines);
  body();
  KUtils::setDebugOutputHook(nullptr, nullptr);
  return lines;
}

bool exists(const std::string &name) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0;
}

} // namespace

TEST(SaveLeftovers, TheNextSaveRemovesTheTemporaryOfAKilledSaverOnly) {
  TempDir dir;
  const std::string target = dir / "scene.kel";
  writeFile(target, "old");
  HeldSave killed = heldSave(target, "killed's half");
  ASSERT_FALSE(killed.temporary().empty());
  killed.kill9();
  // Before: what the killed saver leaves.
  ASSERT_TRUE(exists(killed.temporary()));
  EXPECT_EQ(readFile(target), "old");
  std::string lines = debugLinesOf([&] { EXPECT_EQ(KUtils::replaceFileContent(target.c_str(), "new", 3), 0); });
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(exists(killed.temporary()));
  EXPECT_NE(lines.find("removed " + killed.temporary()), std::string::npos) << lines;

  // A live writer's file stays through another save, and its own commit still works.
  HeldSave live = heldSave(target, "live's content");
  ASSERT_FALSE(live.temporary().empty());
  lines = debugLinesOf([&] { EXPECT_EQ(KUtils::replaceFileContent(target.c_str(), "newer", 5), 0); });
  EXPECT_EQ(readFile(target), "newer");
  EXPECT_TRUE(exists(live.temporary()));
  EXPECT_EQ(lines.find(live.temporary()), std::string::npos) << lines;
  EXPECT_EQ(live.finish(), 0);
  EXPECT_EQ(readFile(target), "live's content");
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"scene.kel"}));
}

TEST(SaveLeftovers, EveryRemovalIsOnTheDebugOutputAndNothingButTheTargetsOwnLeftovers) {
  TempDir dir;
  const std::string target = dir / "out.exr";
  writeFile(target, "old");
  writeFile(dir / "elsewhere.txt", "kept");
  // Names that are no temporary of this target, or no file of this user to remove.
  const std::vector<std::string> stay = {
      "out.exr.Ab12C.part",      // five characters
      "out.exr.Ab-2Cd.part",     // not letters and digits
      "out.exr.Ab12Cd.part.bak", // another ending
      "other.exr.Ab12Cd.part",   // another target's
      "out.exr.Lnk0Ab.part",     // a symbolic link
      "out.exr.Fifo0a.part",     // a pipe: neither removed nor waited for
      "out.exr.Dir00a.part",     // a folder
  };
  for (const std::string &name : stay) writeFile(dir / name, "x");
  ASSERT_EQ(unlink((dir / "out.exr.Lnk0Ab.part").c_str()), 0);
  ASSERT_EQ(symlink((dir / "elsewhere.txt").c_str(), (dir / "out.exr.Lnk0Ab.part").c_str()), 0);
  ASSERT_EQ(unlink((dir / "out.exr.Fifo0a.part").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "out.exr.Fifo0a.part").c_str(), 0600), 0);
  ASSERT_EQ(unlink((dir / "out.exr.Dir00a.part").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "out.exr.Dir00a.part").c_str(), 0700), 0);
  std::vector<std::string> expected = stay;
  // Another user's file of the right name: only root can make one.
  if (geteuid() == 0) {
    writeFile(dir / "out.exr.Other0.part", "theirs");
    ASSERT_EQ(chown((dir / "out.exr.Other0.part").c_str(), 65534, 65534), 0);
    expected.push_back("out.exr.Other0.part");
  }
  // Two leftovers of killed savers (one empty, one written), as a kill leaves them, and one of
  // another target that its writer gave up while the folder refused its removal (emptied,
  // writable by its owner only). Another target's temporary with content or other
  // permissions stays (above).
  writeFile(dir / "out.exr.Left01.part", "");
  writeFile(dir / "out.exr.Left02.part", "half");
  writeFile(dir / "gone.exr.Left03.part", "");
  chmod((dir / "gone.exr.Left03.part").c_str(), KUtils::kAbandonedTemporaryMode);
  writeFile(dir / "empty.exr.Left04.part", "");
  chmod((dir / "empty.exr.Left04.part").c_str(), 0600);
  expected.push_back("empty.exr.Left04.part");

  std::string lines = debugLinesOf([&] { EXPECT_EQ(KUtils::replaceFileContent(target.c_str(), "new", 3), 0); });
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(readFile(dir / "elsewhere.txt"), "kept");
  for (const std::string &name : expected) EXPECT_TRUE(exists(dir / name)) << name;
  for (const char *name : {"out.exr.Left01.part", "out.exr.Left02.part", "gone.exr.Left03.part"}) {
    EXPECT_FALSE(exists(dir / name)) << name;
    EXPECT_NE(lines.find("removed " + (dir / name)), std::string::npos) << lines;
  }
  EXPECT_EQ(KUtils::sweepSaveLeftovers(dir / "out.exr.", ".part"), std::vector<std::string>{});
}

TEST(SaveLeftovers, TheOldFileKeptAsideByASetIsHeldLikeATemporary) {
  // A set of files put in place together keeps each old file under a second name (a link,
  // or a copy) until the set is whole.
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "link");
    TempDir dir;
    const std::string target = dir / "frame.exr";
    writeFile(target, "old");
    auto keep = [=] {
      std::string kept;
      const int rc = copy ? KUtils::createPendingCopy(kept, target + ".", ".part", target.c_str())
                          : KUtils::createPendingLink(kept, target + ".", ".part", target.c_str());
      return rc == 0 ? kept : std::string();
    };
    auto drop = [](const std::string &kept) {
      unlink(kept.c_str());
      KUtils::forgetPendingFile(kept);
      return 0;
    };
    HeldSave live(keep, drop);
    ASSERT_FALSE(live.temporary().empty());
    EXPECT_EQ(readFile(live.temporary()), "old");
    EXPECT_EQ(KUtils::replaceFileContent(target.c_str(), "new", 3), 0);
    // A save meanwhile sees a file with a second name and writes into it, which the link
    // shows too; the copy keeps the old content.
    EXPECT_EQ(readFile(live.temporary()), copy ? "old" : "new");
    EXPECT_EQ(live.finish(), 0);

    HeldSave killed(keep, drop);
    ASSERT_FALSE(killed.temporary().empty());
    killed.kill9();
    ASSERT_TRUE(exists(killed.temporary()));
    EXPECT_EQ(KUtils::replaceFileContent(target.c_str(), "newer", 5), 0);
    EXPECT_FALSE(exists(killed.temporary()));
    EXPECT_EQ(readFile(target), "newer");
    EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"frame.exr"}));
  }
}

namespace {

// A copy into the target's own bytes, as a save of a file with other hard links makes it,
// stopped by the child itself (SIGSTOP) once the first piece of the new content is in the
// target; the parent then does with it what the case says.
class StoppedCopy {
public:
  StoppedCopy(const std::string &target, const std::string &content, bool program) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      if (program) KUtils::startProcess();
      KUtils::setCopyProgressHookForTests([](off_t) {
        static bool stopped = false;
        if (!stopped) raise(SIGSTOP);
        stopped = true;
      });
      _exit(KUtils::replaceFileContent(target.c_str(), content.data(), content.size()) & 0xff);
    }
    int status = 0;
    stopped_ = waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedCopy() {
    if (pid_ > 0) end(SIGKILL);
  }
  bool stopped() const { return stopped_; }
  // Sends sig, lets the child go on, and waits for its end; its wait status.
  int end(int sig) {
    kill(pid_, sig);
    kill(pid_, SIGCONT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

ino_t inodeOf(const std::string &name) {
  struct stat st {};
  return lstat(name.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The copying files of a folder (their names).
std::vector<std::string> copyingFiles(const std::string &folder) {
  std::vector<std::string> found;
  for (const std::string &name : folderNames(folder))
    if (KUtils::isSaveCopyingName(name.c_str())) found.push_back(name);
  return found;
}

} // namespace

TEST(SaveLeftovers, ACopyIntoALinkedTargetKilledHalfWayIsFinishedByTheNextSaveIntoTheFolder) {
  TempDir dir;
  const std::string target = dir / "out.exr", other = dir / "other.exr";
  const std::string old(300000, 'o');
  std::string content(200000, 'n');
  content[0] = 'N';
  writeFile(target, old);
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  {
    StoppedCopy copy(target, content, false);
    ASSERT_TRUE(copy.stopped());
    // Mid-copy: the target torn, and the whole new content under the name that says so.
    const std::vector<std::string> copying = copyingFiles(dir.path());
    ASSERT_EQ(copying.size(), 1u);
    ino_t inode = 0;
    EXPECT_TRUE(KUtils::isSaveCopyingName(copying[0].c_str(), &inode));
    EXPECT_EQ(inode, inodeOf(target));
    EXPECT_EQ(readFile(dir / copying[0]), content);
    const std::string torn = readFile(target);
    EXPECT_EQ(torn.compare(0, 65536, content, 0, 65536), 0);
    EXPECT_NE(torn, content);
    const int status = copy.end(SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_EQ(copyingFiles(dir.path()).size(), 1u);
  // A save of another file there finds it unlocked and finishes the copy.
  const std::string lines =
      debugLinesOf([&] { EXPECT_EQ(KUtils::replaceFileContent((dir / "notes.txt").c_str(), "x", 1), 0); });
  EXPECT_NE(lines.find("into its target"), std::string::npos) << lines;
  EXPECT_EQ(readFile(target), content);
  EXPECT_EQ(readFile(other), content);
  EXPECT_EQ(inodeOf(target), inodeOf(other));
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"out.exr", "other.exr", "notes.txt"}));
}

TEST(SaveLeftovers, AnEndingSignalDuringTheCopyWaitsForTheWholeContentAndLeavesNothing) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string target = dir / "out.exr", other = dir / "other.exr";
    const std::string content(200000, 'n');
    writeFile(target, std::string(300000, 'o'));
    ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
    StoppedCopy copy(target, content, true);
    ASSERT_TRUE(copy.stopped());
    const int status = copy.end(sig);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(readFile(target), content);
    EXPECT_EQ(readFile(other), content);
    EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"out.exr", "other.exr"}));
  }
}

TEST(SaveLeftovers, OnlyACopyingFileOfThisUsersSaveIsCopiedIntoTheFileItNames) {
  struct Case {
    const char *what;
    bool copied;
    // Changes the state a kill leaves (the copying file at copying, of the target at target).
    std::function<void(const std::string &dir, std::string &copying, const std::string &target)> change;
  };
  const std::string old = "old content, with its old tail", content = "new content";
  const std::vector<Case> cases = {
      {"left by a killed save", true, [](const std::string &, std::string &, const std::string &) {}},
      {"another user's", false,
       [](const std::string &, std::string &copying, const std::string &) {
         ASSERT_EQ(chown(copying.c_str(), 65534, 65534), 0);
       }},
      {"naming another inode", false,
       [](const std::string &dir, std::string &copying, const std::string &target) {
         const std::string renamed = dir + "/out.exr.Ab12Cd." + std::to_string(inodeOf(target) + 1) + ".copy";
         ASSERT_EQ(rename(copying.c_str(), renamed.c_str()), 0);
         copying = renamed;
       }},
      {"a symbolic link", false,
       [&](const std::string &dir, std::string &copying, const std::string &) {
         writeFile(dir + "/theirs.txt", content);
         ASSERT_EQ(unlink(copying.c_str()), 0);
         ASSERT_EQ(symlink((dir + "/theirs.txt").c_str(), copying.c_str()), 0);
       }},
      {"with a second name", false,
       [](const std::string &dir, std::string &copying, const std::string &) {
         ASSERT_EQ(link(copying.c_str(), (dir + "/kept.bak").c_str()), 0);
       }},
      {"with a temporary's permissions (renamed there by another)", false,
       [](const std::string &, std::string &copying, const std::string &) {
         ASSERT_EQ(chmod(copying.c_str(), 0644), 0);
       }},
      {"whose target's name is a link now", false,
       [](const std::string &dir, std::string &, const std::string &target) {
         ASSERT_EQ(unlink(target.c_str()), 0);
         ASSERT_EQ(symlink((dir + "/other.exr").c_str(), target.c_str()), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "another user's" && geteuid() != 0) continue;
    TempDir dir;
    const std::string target = dir / "out.exr", other = dir / "other.exr";
    writeFile(target, old);
    ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
    std::string copying = KUtils::saveCopyingName(dir / "out.exr.Ab12Cd.part", inodeOf(target));
    writeFile(copying, content);
    ASSERT_EQ(chmod(copying.c_str(), KUtils::kSaveCopyingMode), 0);
    c.change(dir.path(), copying, target);
    const std::set<std::string> before = folderNames(dir.path());
    EXPECT_EQ(KUtils::replaceFileContent((dir / "notes.txt").c_str(), "x", 1), 0);
    std::set<std::string> after = folderNames(dir.path());
    after.erase("notes.txt");
    if (c.copied) {
      EXPECT_EQ(readFile(other), content);
      EXPECT_EQ(after, (std::set<std::string>{"out.exr", "other.exr"}));
    } else {
      EXPECT_EQ(readFile(other), old);
      EXPECT_EQ(after, before);
      EXPECT_EQ(readFile(copying), content);
    }
  }

  // One that a live save holds (its lock) stays until that save is done with it.
  TempDir dir;
  const std::string target = dir / "out.exr";
  writeFile(target, old);
  ASSERT_EQ(link(target.c_str(), (dir / "other.exr").c_str()), 0);
  const std::string copying = KUtils::saveCopyingName(dir / "out.exr.Ab12Cd.part", inodeOf(target));
  writeFile(copying, content);
  ASSERT_EQ(chmod(copying.c_str(), KUtils::kSaveCopyingMode), 0);
  HeldSave live(
      [&] {
        const int fd = open(copying.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && KUtils::holdSaveTemporary(fd) ? copying : std::string();
      },
      [](const std::string &) { return 0; });
  ASSERT_EQ(live.temporary(), copying);
  EXPECT_EQ(KUtils::replaceFileContent((dir / "notes.txt").c_str(), "x", 1), 0);
  EXPECT_EQ(readFile(target), old);
  EXPECT_EQ(readFile(copying), content);
  // Once its holder is gone, the next save finishes it.
  live.kill9();
  EXPECT_EQ(KUtils::replaceFileContent((dir / "notes.txt").c_str(), "y", 1), 0);
  EXPECT_EQ(readFile(target), content);
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"out.exr", "other.exr", "notes.txt"}));
}
