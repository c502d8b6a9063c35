// A set of files put in place with a journal: a writer killed at any step (a child that ends
// with _exit, whose journal lock goes with it, as with SIGKILL) leaves a set that the next
// recovery makes wholly new, or wholly old where the writer was putting the old files back.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "utils/file_replacement.h"
#include "utils/file_set_journal.h"
#include "utils/pending_writes.h"
#include "utils/tests/files_test_support.h"

using files_test::readFile;
using files_test::TempDir;
using files_test::writeFile;
using KUtils::FileSetEntry;

namespace {

// Three files: a and b replace old ones (b has a second name, so its new content is copied
// into it and its old one kept as a copy), c is new.
struct SetOnDisk {
  explicit SetOnDisk(const TempDir &dir) : journal(dir / "set.journal"), second(dir / "b-second") {
    for (const char *n : {"a", "b", "c"}) {
      FileSetEntry e;
      e.target = dir / (std::string(n) + ".exr");
      e.temporary = e.target + ".NEW123.part";
      writeFile(e.temporary, std::string("new ") + n);
      if (*n != 'c') {
        writeFile(e.target, std::string("old ") + n);
        e.kept = e.target + ".OLD123.part";
      }
      entries.push_back(e);
    }
    EXPECT_EQ(link(entries[0].target.c_str(), entries[0].kept.c_str()), 0);
    EXPECT_EQ(link(entries[1].target.c_str(), second.c_str()), 0);
    writeFile(entries[1].kept, "old b");
    entries[1].copyInPlace = entries[1].keptIsCopy = true;
  }

  // What a writer does to put entry i in place, and to put it back.
  void putInPlace(size_t i) const {
    const FileSetEntry &e = entries[i];
    if (e.copyInPlace) {
      writeFile(e.target, readFile(e.temporary));
      ASSERT_EQ(unlink(e.temporary.c_str()), 0);
    } else {
      ASSERT_EQ(rename(e.temporary.c_str(), e.target.c_str()), 0);
    }
  }
  void putBack(size_t i) const {
    const FileSetEntry &e = entries[i];
    if (e.kept.empty())
      ASSERT_EQ(unlink(e.target.c_str()), 0);
    else if (e.keptIsCopy)
      writeFile(e.target, readFile(e.kept));
    else
      ASSERT_EQ(rename(e.kept.c_str(), e.target.c_str()), 0);
  }

  // "new", "old" or "mixed", from the targets (c missing is old).
  std::string state() const {
    std::set<std::string> seen;
    for (const FileSetEntry &e : entries) {
      const bool there = access(e.target.c_str(), F_OK) == 0;
      const std::string content = there ? readFile(e.target) : "";
      seen.insert(content.rfind("new ", 0) == 0 ? "new" : "old");
      if (there && content.rfind("old ", 0) != 0 && content.rfind("new ", 0) != 0) seen.insert("torn");
    }
    return seen.size() == 1 ? *seen.begin() : "mixed";
  }

  std::string journal, second;
  std::vector<FileSetEntry> entries;
};

// Runs steps in a child, which ends within them (_exit) without removing its journal.
void killedWriter(const std::function<void()> &steps) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    steps();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileSetJournal, AWriterKilledAtAnyStepLeavesASetTheRecoveryMakesWhole) {
  for (int back = 0; back < 2; ++back) {
    for (size_t placed = 0; placed <= 3; ++placed) {
      for (size_t putBack = 0; putBack <= (back ? placed : 0); ++putBack) {
        SCOPED_TRACE((back ? "back, " : "forward, ") + std::to_string(placed) + " placed, " + std::to_string(putBack) +
                     " put back");
        TempDir dir;
        const SetOnDisk set(dir);
        killedWriter([&] {
          KUtils::FileSetJournal journal;
          if (journal.begin(set.journal, set.entries) != 0) _exit(1);
          for (size_t i = 0; i < placed; ++i) set.putInPlace(i);
          if (back && journal.turnBack() != 0) _exit(1);
          for (size_t i = 0; i < putBack; ++i) set.putBack(i);
          _exit(0); // with the journal still in scope, as a kill leaves it
        });
        bool finished = false;
        ASSERT_EQ(KUtils::recoverFileSet(set.journal, &finished), 0);
        EXPECT_TRUE(finished);
        EXPECT_EQ(set.state(), back ? "old" : "new");
        EXPECT_EQ(readFile(set.second), readFile(set.entries[1].target)); // copied in place, not renamed
        // The journal, the waiting files and the old ones kept aside are gone.
        std::set<std::string> want = {"a.exr", "b.exr", "b-second"};
        if (!back) want.insert("c.exr");
        EXPECT_EQ(files_test::folderNames(dir.path()), want);
        // Nothing left to finish.
        EXPECT_EQ(KUtils::recoverFileSet(set.journal, &finished), 0);
        EXPECT_FALSE(finished);
      }
    }
  }
}

TEST(FileSetJournal, ACopyIntoATargetCutShortIsFinishedFromTheFileThatSaysSo) {
  TempDir dir;
  const SetOnDisk set(dir);
  const FileSetEntry &b = set.entries[1];
  struct stat target {};
  ASSERT_EQ(stat(b.target.c_str(), &target), 0);
  const std::string copying = KUtils::saveCopyingName(b.temporary, target.st_ino);
  killedWriter([&] {
    KUtils::FileSetJournal journal;
    if (journal.begin(set.journal, set.entries) != 0) _exit(1);
    set.putInPlace(0);
    // b's copy begun, as a writer makes it, and cut short: the target torn.
    if (rename(b.temporary.c_str(), copying.c_str()) != 0 || chmod(copying.c_str(), KUtils::kSaveCopyingMode) != 0)
      _exit(1);
    writeFile(b.target, "ned b");
    _exit(0);
  });
  bool finished = false;
  ASSERT_EQ(KUtils::recoverFileSet(set.journal, &finished), 0);
  EXPECT_TRUE(finished);
  EXPECT_EQ(set.state(), "new");
  EXPECT_EQ(readFile(b.target), "new b");
  EXPECT_EQ(readFile(set.second), "new b");
  EXPECT_EQ(files_test::folderNames(dir.path()), (std::set<std::string>{"a.exr", "b.exr", "b-second", "c.exr"}));
}

TEST(FileSetJournal, AWriterThatEndsRemovesItsJournal) {
  TempDir dir;
  const SetOnDisk set(dir);
  {
    KUtils::FileSetJournal journal;
    ASSERT_EQ(journal.begin(set.journal, set.entries), 0);
    EXPECT_EQ(access(set.journal.c_str(), F_OK), 0);
    for (size_t i = 0; i < 3; ++i) set.putInPlace(i);
  }
  EXPECT_EQ(access(set.journal.c_str(), F_OK), -1);
  EXPECT_EQ(set.state(), "new");
}

// A folder that refuses the journal's removal when the set is whole (its write permission
// taken away meanwhile) keeps it only until it lets it go. Run as nobody under root, which
// no permission stops.
TEST(FileSetJournal, AJournalTheFolderWouldNotLetGoIsRemovedOnceItMay) {
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(files_test::runUnprivileged([&] {
              const SetOnDisk set(dir);
              {
                KUtils::FileSetJournal journal;
                if (journal.begin(set.journal, set.entries) != 0) return 1;
                for (size_t i = 0; i < 3; ++i) set.putInPlace(i);
                chmod(dir.path().c_str(), 0555);
                journal.end();
                if (access(set.journal.c_str(), F_OK) != 0) return 2; // nothing refused: no case
                if (KUtils::retryStrandedRemovals() != 1) return 3;
                chmod(dir.path().c_str(), 0755);
              }
              if (KUtils::retryStrandedRemovals() != 0 || access(set.journal.c_str(), F_OK) == 0) return 4;
              return set.state() == "new" ? 0 : 5;
            }),
            0);
}

// A writer whose folder refuses every removal from the moment its journal is written (its
// write permission taken away) until it has ended leaves the journal, the new content's
// temporary and the old content's copy; the recovery still finds the content the journal
// names in them. Forward: the new content copied in place, the old file's copy no longer
// needed; back: the old content copied back in place after a failure. Run as nobody under
// root, which no permission stops.
TEST(FileSetJournal, TheFilesAJournalNamesKeepTheirContentWhenTheFolderRefusesTheirRemoval) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "back" : "forward");
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
    }
    const std::string target = dir / "b.exr", journalName = dir / "set.journal";
    EXPECT_EQ(files_test::runUnprivileged([&] {
                writeFile(target, "old b");
                FileSetEntry e;
                e.target = target;
                e.copyInPlace = e.keptIsCopy = true;
                if (KUtils::createPendingTemporary(e.temporary, target + ".", ".part") != 0) return 1;
                writeFile(e.temporary, "new b");
                if (KUtils::createPendingCopy(e.kept, target + ".", ".part", target.c_str()) != 0) return 2;
                KUtils::FileSetJournal journal;
                if (journal.begin(journalName, {e}) != 0) return 3;
                chmod(dir.path().c_str(), 0555);
                writeFile(target, "new b");
                if (back) {
                  if (journal.turnBack() != 0) return 4;
                  writeFile(target, "old b");
                }
                if (KUtils::removePendingFile(e.temporary) != EACCES) return 5; // nothing refused: no case
                journal.end();
                KUtils::removePendingFile(e.kept);
                return 0;
              }),
              0);
    chmod(dir.path().c_str(), 0755);
    // The recovery of the writer's user (the journal is not acted on for another).
    EXPECT_EQ(files_test::runUnprivileged([&] {
                bool finished = false;
                const int rc = KUtils::recoverFileSet(journalName, &finished);
                return rc != 0 ? 10 : !finished ? 11 : 0;
              }),
              0);
    EXPECT_EQ(readFile(target), back ? "old b" : "new b");
    EXPECT_EQ(files_test::folderNames(dir.path()), std::set<std::string>{"b.exr"});
  }
}

// A file at the journal's name that is no journal, or one that would rename anything but the
// temporaries of saves, is left as it is and refused.
TEST(FileSetJournal, WhatIsNoJournalIsLeftAndRefused) {
  TempDir dir;
  const std::string name = dir / "set.journal";
  writeFile(dir / "precious", "mine");
  const std::string header = std::string("kelo file set 1\nF\n");
  const std::string planted = dir / "precious" + std::string(1, '\0') + dir / "elsewhere" + std::string(1, '\0') +
                              std::string(1, '\0') + "RL" + std::string(1, '\0') + "1" + std::string(1, '\0') + "2" +
                              std::string(1, '\0') + "end" + std::string(1, '\0');
  for (const std::string &content : {std::string("not a journal"), header, header + planted,
                                     header.substr(0, 16) + "X\n" + "end" + std::string(1, '\0')}) {
    writeFile(name, content);
    bool finished = true;
    EXPECT_EQ(KUtils::recoverFileSet(name, &finished), EINVAL);
    EXPECT_FALSE(finished);
    EXPECT_EQ(readFile(name), content);
    EXPECT_EQ(readFile(dir / "precious"), "mine");
  }
}

// A journal that came with the files (unpacked from an archive, written by hand) is the
// user's own: it may still only put a save's temporary back over the target it belongs to,
// never a file of its choosing over another, and never through a link.
TEST(FileSetJournal, AJournalMovesOnlyTheTemporariesOfItsTargets) {
  TempDir dir, other;
  const std::string name = dir / "set.journal";
  writeFile(other / "precious", "mine");
  writeFile(dir / "o.exr.Abc123.part", "planted");
  ASSERT_EQ(symlink((other / "precious").c_str(), (dir / "link.exr").c_str()), 0);
  writeFile(dir / "link.exr.Abc123.part", "planted");
  const auto journal = [](const std::vector<std::string> &fields) {
    std::string content = "kelo file set 1\nB\n";
    for (const std::string &f : fields) content.append(f).push_back('\0');
    return content + "end" + std::string(1, '\0');
  };
  const std::vector<std::vector<std::string>> planted = {
      // a target outside the folder, the old content "kept" beside the journal
      {other / "precious", "o.exr.New123.part", dir / "o.exr.Abc123.part", "RL", "1", "2"},
      // a kept file of another target's name
      {other / "precious", other / "precious.New123.part", dir / "o.exr.Abc123.part", "RL", "1", "2"},
      // copied back through a link in the folder
      {dir / "link.exr", dir / "link.exr.New123.part", dir / "link.exr.Abc123.part", "CC", "1", "2"},
  };
  for (size_t i = 0; i < planted.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string content = journal(planted[i]);
    writeFile(name, content);
    bool finished = true;
    EXPECT_EQ(KUtils::recoverFileSet(name, &finished), EINVAL);
    EXPECT_FALSE(finished);
    EXPECT_EQ(readFile(name), content);
    EXPECT_EQ(readFile(other / "precious"), "mine");
  }
}

} // namespace
