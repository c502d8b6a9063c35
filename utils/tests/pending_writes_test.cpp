// What a process ended by a signal or an abort leaves behind: each case runs in a child
// process that is started as a program (or, for the library cases, is not), enters its
// files and ends; the parent looks at the folder.

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "utils/pending_writes.h"
#include "utils/process_start.h"
#include "utils/tests/files_test_support.h"

using files_test::folderNames;
using files_test::readFile;
using files_test::TempDir;
using files_test::writeFile;

namespace {

// The child's wait status: body runs in a forked child that exits with its result.
int statusOfChild(const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body() & 0xff);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

bool endedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// A file with committed content "old", opened for an append that writes "appended".
int startAppend(const std::string &name) {
  writeFile(name, "old");
  const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || lseek(fd, 0, SEEK_END) != 3 || write(fd, "appended", 8) != 8) std::abort();
  return fd;
}

} // namespace

TEST(PendingWrites, AnEndingSignalOrAnAbortUndoesEveryKindOfEntry) {
  const std::vector<std::pair<int, std::function<void()>>> ends = {
      {SIGINT, [] { raise(SIGINT); }},
      {SIGTERM, [] { kill(getpid(), SIGTERM); }},
      {SIGHUP, [] { raise(SIGHUP); }},
      {SIGQUIT, [] { raise(SIGQUIT); }},
      {SIGPIPE, [] { raise(SIGPIPE); }},
      {SIGABRT, [] { std::abort(); }},
      // An exception nobody catches: std::terminate, then abort.
      {SIGABRT, [] { std::thread([] { throw std::bad_alloc(); }).join(); }},
  };
  for (const auto &[sig, end] : ends) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    writeFile(dir / "done.png", "x"); // written over its placeholder: kept
    const int status = statusOfChild([&] {
      KUtils::startProcess();
      std::string temp;
      if (KUtils::createPendingTemporary(temp, dir / "out.exr.", ".part") != 0) return 10;
      writeFile(temp, "half");
      if (KUtils::createPendingPlaceholder(dir / "reserved.png", 0644) != 0) return 11;
      if (KUtils::createPendingPlaceholder(dir / "taken.png", 0644) != 0) return 12;
      std::string finished;
      if (KUtils::createPendingTemporary(finished, dir / "taken.png.", ".part") != 0) return 13;
      writeFile(finished, "image");
      if (rename(finished.c_str(), (dir / "taken.png").c_str()) != 0) return 14;
      KUtils::forgetPendingFile(finished);
      const int fd = startAppend(dir / "grown.klmesh");
      KUtils::PendingAppend append(fd, 3);
      if (write(fd, "more", 4) != 4) return 15;
      end();
      return 16;
    });
    EXPECT_TRUE(endedBy(status, sig)) << status;
    EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"done.png", "grown.klmesh", "taken.png"}));
    EXPECT_EQ(readFile(dir / "grown.klmesh"), "old");
    EXPECT_EQ(readFile(dir / "taken.png"), "image");
  }
}

TEST(PendingWrites, WhatIsForgottenOrCommittedStays) {
  TempDir dir;
  const int status = statusOfChild([&] {
    KUtils::startProcess();
    std::string temp;
    if (KUtils::createPendingTemporary(temp, dir / "a.", ".part") != 0) return 10;
    writeFile(temp, "new");
    if (rename(temp.c_str(), (dir / "a").c_str()) != 0) return 11;
    KUtils::forgetPendingFile(temp);
    // A placeholder that its writer removed, and a new empty file of the same name
    // made by someone else: not ours any more.
    if (KUtils::createPendingPlaceholder(dir / "b", 0644) != 0) return 12;
    if (unlink((dir / "b").c_str()) != 0) return 13;
    KUtils::forgetPendingFile(dir / "b");
    writeFile(dir / "b", "");
    // An append whose header was committed keeps what it added.
    const int fd = startAppend(dir / "c");
    {
      KUtils::PendingAppend append(fd, 3);
      KUtils::PendingAppend::Commit commit(&append);
      if (pwrite(fd, "O", 1, 0) != 1) return 14;
    }
    raise(SIGTERM);
    return 15;
  });
  EXPECT_TRUE(endedBy(status, SIGTERM)) << status;
  EXPECT_EQ(readFile(dir / "a"), "new");
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(readFile(dir / "c"), "Oldappended");
}

TEST(PendingWrites, AWriteHeldAgainstTheEndIsFinishedBeforeTheProcessEnds) {
  // A new content copied over a file's own bytes must not stop half way: the handler
  // waits for the hold, then removes the temporary and ends the process.
  TempDir dir;
  writeFile(dir / "target", "old content");
  const int status = statusOfChild([&] {
    KUtils::startProcess();
    std::string temp;
    if (KUtils::createPendingTemporary(temp, dir / "target.", ".part") != 0) return 10;
    std::atomic<bool> held{false};
    std::thread copier([&] {
      KUtils::EndingHold hold;
      held = true;
      // Long enough that a handler which did not wait would end the process first.
      usleep(200 * 1000);
      writeFile(dir / "target", "new content");
    });
    while (!held) sched_yield();
    kill(getpid(), SIGTERM); // the copier has the signal blocked: it comes to this thread
    copier.join();
    return 11;
  });
  EXPECT_TRUE(endedBy(status, SIGTERM)) << status;
  EXPECT_EQ(readFile(dir / "target"), "new content");
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"target"}));
}

TEST(PendingWrites, ASignalWhileOtherThreadsMakeAndDropEntriesLeavesNoneOfThem) {
  // Workers keep making temporaries and placeholders and dropping them again (as saves
  // that fail do), or writing over a placeholder (as saves that succeed do), while the
  // process is ended from outside. Whatever the moment: no temporary and no empty
  // placeholder is left; only finished files may be.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const int status = statusOfChild([&]() -> int {
      KUtils::startProcess();
      std::atomic<int> made{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < 6; ++t)
        workers.emplace_back([&, t] {
          for (int i = 0;; ++i) {
            const std::string base = dir / ("w" + std::to_string(t) + "-" + std::to_string(i));
            std::string temp;
            if (KUtils::createPendingTemporary(temp, base + ".", ".part") != 0) continue;
            if (KUtils::createPendingPlaceholder(base + ".png", 0644) != 0) continue;
            // Opened as made, never made again (a process that ends may have removed it).
            const int fd = open(temp.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0 && write(fd, "finished", 8) != 8) std::abort();
            if (fd >= 0) close(fd);
            if (i % 2 == 0) {
              // A save that fails (its temporary gone) removes what reserved its name.
              if (rename(temp.c_str(), (base + ".png").c_str()) != 0) unlink((base + ".png").c_str());
            } else {
              unlink(temp.c_str());
              unlink((base + ".png").c_str());
              KUtils::forgetPendingFile(base + ".png");
            }
            KUtils::forgetPendingFile(temp);
            if (i % 2 == 0) KUtils::forgetPendingFile(base + ".png");
            made.fetch_add(1);
          }
        });
      while (made.load() < 200 * (round + 1)) std::this_thread::yield();
      kill(getpid(), SIGTERM);
      for (;;) pause();
    });
    EXPECT_TRUE(endedBy(status, SIGTERM)) << status;
    for (const std::string &name : folderNames(dir.path())) {
      EXPECT_EQ(name.find(".part"), std::string::npos) << name;
      EXPECT_EQ(readFile(dir / name), "finished") << name;
    }
  }
}

TEST(PendingWrites, MoreFilesAtOnceThanTheTableFirstHeldAreAllUndone) {
  // Far more temporaries and placeholders at once than the table's first chunk holds: made
  // by threads while a signal ends the process (the table grows under the handler that
  // reads it), or all stranded first by a folder that refused their removal. None is left.
  constexpr int kThreads = 4;
  constexpr int kEach = 100; // temporaries of a thread; as many placeholders
  for (const bool stranded : {false, true}) {
    SCOPED_TRACE(stranded ? "stranded" : "made while the signal comes");
    TempDir dir;
    const std::string folder = dir / "out";
    chmod(dir.path().c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    // A folder refuses its owner only when the owner is not root.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    const int status = statusOfChild([&]() -> int {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
      KUtils::startProcess();
      std::atomic<int> made{0};
      std::atomic<int> failed{0};
      std::vector<std::string> names[kThreads];
      std::vector<std::thread> workers;
      for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            const std::string base = folder + "/w" + std::to_string(t) + "-" + std::to_string(i);
            std::string temp;
            if (KUtils::createPendingTemporary(temp, base + ".", ".part") != 0 ||
                KUtils::createPendingPlaceholder(base + ".png", 0644) != 0)
              failed.fetch_add(1);
            names[t].push_back(temp);
            made.fetch_add(1);
          }
        });
      if (!stranded) {
        while (made.load() < kThreads * kEach / 2) std::this_thread::yield();
        kill(getpid(), SIGTERM);
        for (;;) pause();
      }
      for (std::thread &w : workers) w.join();
      if (failed.load() != 0) return 21;
      if (chmod(folder.c_str(), 0555) != 0) return 22;
      for (const std::vector<std::string> &made : names)
        for (const std::string &temp : made)
          if (KUtils::removePendingFile(temp) != EACCES) return 23;
      chmod(folder.c_str(), 0755);
      raise(SIGTERM);
      return 24;
    });
    EXPECT_TRUE(endedBy(status, SIGTERM)) << status;
    EXPECT_EQ(folderNames(folder), std::set<std::string>());
  }
}

TEST(PendingWrites, ALibraryKeepsTheHostsSignalsAndFailsAWritePastTheSizeLimit) {
  // No startProcess: the process is a host that loaded us.
  TempDir dir;
  const int status = statusOfChild([&] {
    const auto disposition = [](int sig) {
      struct sigaction now {};
      sigaction(sig, nullptr, &now);
      return now.sa_handler;
    };
    if (disposition(SIGXFSZ) != SIG_DFL || disposition(SIGINT) != SIG_DFL) return 10;
    const struct rlimit cap = {100, 100};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) return 11;
    std::string temp;
    if (KUtils::createPendingTemporary(temp, dir / "x.", ".part") != 0) return 12;
    // Only while the file is written: a write past the limit fails with its reason.
    if (disposition(SIGXFSZ) != SIG_IGN || disposition(SIGINT) != SIG_DFL) return 13;
    const int fd = open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string big(200, 'x');
    errno = 0;
    const ssize_t n = write(fd, big.data(), big.size());
    const ssize_t more = write(fd, big.data(), big.size());
    const int code = errno;
    close(fd);
    unlink(temp.c_str());
    KUtils::forgetPendingFile(temp);
    if (n != 100 || more != -1 || code != EFBIG) return 14;
    return disposition(SIGXFSZ) == SIG_DFL ? 0 : 15;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(folderNames(dir.path()).empty());
}

TEST(PendingWrites, AProgramStartsWithItsStandardDescriptorsOpenAndKeepsWhatItInherited) {
  TempDir dir;
  const int status = statusOfChild([&] {
    signal(SIGHUP, SIG_IGN); // as nohup starts it
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    KUtils::startProcess();
    const int fd = open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 3) return 10;
    for (int std = 0; std <= 2; ++std) {
      struct stat st {};
      if (fstat(std, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return 11 + std;
    }
    // Still unusable for what they are for, as while they were closed.
    char byte = 0;
    errno = 0;
    if (read(STDIN_FILENO, &byte, 1) != -1 || errno != EBADF) return 14;
    errno = 0;
    if (write(STDOUT_FILENO, "x", 1) != -1 || errno != EBADF) return 15;
    struct sigaction hup {};
    struct sigaction xfsz {};
    struct sigaction term {};
    sigaction(SIGHUP, nullptr, &hup);
    sigaction(SIGXFSZ, nullptr, &xfsz);
    sigaction(SIGTERM, nullptr, &term);
    if (hup.sa_handler != SIG_IGN || xfsz.sa_handler != SIG_IGN) return 20;
    return term.sa_handler != SIG_DFL && term.sa_handler != SIG_IGN ? 0 : 21;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
