/*
 * Checks PFileStream, and the KUtils helpers that open regular files, against what the file system
 * itself reports. A test makes files in the fixture's scratch folder, drives a stream over them,
 * then compares content, size and position with preadAt, readFile and statSize, which do not go
 * through the stream. Calls return 0 or an error number, and byte counts come back through a
 * pointer, so both are checked. Permission cases run in a child that has given up root, and leaks
 * are found by counting open descriptors before and after.
 */
#include "utils/file_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "utils/file_replacement.h"
#include "utils/tests/files_test_support.h"
#include "utils/tests/stream_test_files.h"

using namespace streamtest;

namespace {

// Runs f with the rights of an ordinary user: as root, permission bits would not stop
// anything, so a child process drops to "nobody" first. Answers f's result (0-255).
int asUnprivileged(const std::function<int()> &f) {
  // Without root, f runs in this very process and its result comes back whole. Under root it runs
  // in a fork, so only the low eight bits return and changes f makes to captured variables are
  // lost.
  if (geteuid() != 0) return f();
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // 254 marks a failed drop, so f should not use it as a result.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(254);
    // _exit skips the destructors and exit handlers inherited from the parent, so the child does
    // not tear down the test's own objects.
    _exit(f() & 0xFF);
  }
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child ended by a signal. No exit status can be
  // mistaken for it, as those are 0 to 255.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Counts the entries of /proc/self/fd. The number includes "." and ".." and the descriptor opendir
// itself holds, so only the difference between two calls means anything.
int openDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

class FileStreamTest : public ::testing::Test {
protected:
  // gtest builds a new fixture object for each test, so tests do not share this folder object.
  ScratchDir dir;
};

} // namespace

// Seeks and reads at random places and compares each result with preadAt. The seeds are fixed, so
// a failing offset comes up again on the next run.
TEST_F(FileStreamTest, RandomReadsMatchPread) {
  const std::string name = dir.file("large.bin");
  const auto data = randomBytes(6 * 1024 * 1024 + 123, 1);
  writeFile(name, data);

  PFileStream s;
  ASSERT_EQ(s.open(name.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(s.isOpen(), 1);
  EXPECT_EQ(s.size(), static_cast<int64_t>(data.size()));

  std::mt19937 rng(7);
  std::vector<unsigned char> buf(100000);
  for (int i = 0; i < 400; ++i) {
    // Reaches up to 49 bytes past the end, where the seek must still succeed and the read must
    // give 0 bytes. Reads that start just before the end come back short.
    const int64_t offset = rng() % (data.size() + 50);
    const int length = static_cast<int>(rng() % buf.size());
    ASSERT_EQ(s.seek(offset), 0);
    EXPECT_EQ(s.tell(), offset);
    int got = -1;
    ASSERT_EQ(s.read(buf.data(), length, &got), 0);
    const auto expect = preadAt(name, offset, static_cast<size_t>(length));
    ASSERT_EQ(got, static_cast<int>(expect.size())) << "offset " << offset;
    ASSERT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin())) << "offset " << offset;
    EXPECT_EQ(s.tell(), offset + got);
  }

  // Relative and end-relative moves land where the system says.
  ASSERT_EQ(s.seekFromEnd(-10), 0);
  // With 6291579 bytes, -10 from the end lands at 6291569 and a further -5 at 6291564. The read of
  // 100 below then gets the 15 bytes left, and only after it does eof answer non-zero.
  EXPECT_EQ(s.tell(), static_cast<int64_t>(data.size()) - 10);
  EXPECT_EQ(s.eof(), 0);
  ASSERT_EQ(s.seekCurrent(-5), 0);
  EXPECT_EQ(s.tell(), static_cast<int64_t>(data.size()) - 15);
  int got = 0;
  ASSERT_EQ(s.read(buf.data(), 100, &got), 0);
  EXPECT_EQ(got, 15);
  EXPECT_NE(s.eof(), 0);
  // Reading at the end succeeds with nothing.
  ASSERT_EQ(s.read(buf.data(), 100, &got), 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 0);
}

// Applies the same random writes to the file and to a vector in memory, then compares the two.
// Mode 2 keeps the content already there, so bytes no write touched are checked as well.
TEST_F(FileStreamTest, RandomWritesMatchPread) {
  const std::string name = dir.file("written.bin");
  auto model = randomBytes(1024 * 1024, 2);
  writeFile(name, model);

  PFileStream s;
  ASSERT_EQ(s.open(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, 2), 0);
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    // Up to 999 bytes past the present end, so some writes leave a gap. The file and the model
    // grow together from round to round.
    const int64_t offset = rng() % (model.size() + 1000);
    const auto chunk = randomBytes(rng() % 20000, 100 + i);
    ASSERT_EQ(s.seek(offset), 0);
    int put = -1;
    ASSERT_EQ(s.write(chunk.data(), static_cast<int>(chunk.size()), &put), 0);
    ASSERT_EQ(put, static_cast<int>(chunk.size()));
    if (offset + chunk.size() > model.size())
      model.resize(offset + chunk.size(), 0); // a gap past the end reads as zeros
    std::copy(chunk.begin(), chunk.end(), model.begin() + offset);
  }
  EXPECT_EQ(s.flush(), 0);
  EXPECT_EQ(s.size(), static_cast<int64_t>(model.size()));
  ASSERT_EQ(s.close(), 0);
  // Asks for 10 bytes more than the model holds: a file that had grown too long would give a
  // longer vector and fail the comparison.
  EXPECT_EQ(preadAt(name, 0, model.size() + 10), model);
}

TEST_F(FileStreamTest, DispositionsOfOpenAndCreate) {
  const std::string existing = dir.file("existing.txt");
  const std::vector<unsigned char> hello = {'h', 'e', 'l', 'l', 'o'};
  // One call of open: whether the file is there beforehand, the access and mode passed, the value
  // open must return and the size the file must have afterwards.
  struct Case {
    const char *what;
    bool exists;
    unsigned access;
    unsigned mode;
    int result;
    int64_t sizeAfter; // -1: the file must not exist
  } cases[] = {
      {"open existing, missing", false, GENERIC_READ, 0, ENOENT, -1},
      {"mode 1 is open existing too", false, GENERIC_READ, 1, ENOENT, -1},
      {"open existing keeps content", true, GENERIC_READ, 0, 0, 5},
      {"open always creates", false, GENERIC_READ | GENERIC_WRITE, 2, 0, 0},
      {"open always keeps content", true, GENERIC_READ | GENERIC_WRITE, 2, 0, 5},
      {"create always truncates", true, GENERIC_WRITE, 3, 0, 0},
      {"create always creates", false, GENERIC_WRITE, 3, 0, 0},
      {"sequential hint is only a hint", true, GENERIC_READ, 4, 0, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a missing file, whatever the one before left behind. The result is
    // ignored because the file may not exist yet.
    unlink(existing.c_str());
    if (c.exists) writeFile(existing, hello);
    PFileStream s;
    EXPECT_EQ(s.open(existing.c_str(), c.access, FILE_SHARE_READ, c.mode), c.result);
    EXPECT_EQ(s.isOpen(), c.result == 0 ? 1 : 0);
    // Measured while the stream is still open, so creating and emptying must have happened in open
    // itself, not in close.
    EXPECT_EQ(statSize(existing), c.sizeAfter);
  }

  // create: mode 1 appends, anything else empties.
  writeFile(existing, hello);
  {
    PFileStream s;
    ASSERT_EQ(s.create(existing.c_str(), 1), 0);
    // Appending starts at the old end: 5 bytes of "hello", then 6 of " world", make the 11
    // expected below. That exact length also shows that writeString adds neither a terminator nor
    // a length.
    EXPECT_EQ(s.tell(), 5);
    ASSERT_EQ(s.writeString(" world"), 0);
  }
  EXPECT_EQ(readFile(existing), (std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
  {
    PFileStream s;
    ASSERT_EQ(s.create(existing.c_str(), 0), 0);
    EXPECT_EQ(s.size(), 0);
  }
  EXPECT_EQ(statSize(existing), 0);
  const std::string fresh = dir.file("fresh.txt");
  PFileStream s;
  ASSERT_EQ(s.create(fresh.c_str(), 1), 0);
  EXPECT_EQ(statSize(fresh), 0);
}

TEST_F(FileStreamTest, NamesWithSpacesAndUtf8) {
  const std::string folder = dir.file("folder with spaces");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The emoji is spelled as its four UTF-8 bytes. The dot after \x80 ends the escape; a hex digit
  // in that place would be read as part of it.
  for (const char *leaf : {"plain name.bin", "Ünïcødé ファイル.bin", "emoji \xF0\x9F\x98\x80.bin"}) {
    SCOPED_TRACE(leaf);
    const std::string name = folder + "/" + leaf;
    const auto data = randomBytes(5000, 3);
    {
      PFileStream s;
      ASSERT_EQ(s.open(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, 3), 0);
      int put = 0;
      ASSERT_EQ(s.write(data.data(), static_cast<int>(data.size()), &put), 0);
      EXPECT_STREQ(s.getFileName(), name.c_str());
    }
    // The system sees the very bytes of the name.
    EXPECT_EQ(readFile(name), data);
    PFileStream r;
    // fileSize takes a name and works on a stream that has not been opened.
    EXPECT_EQ(r.fileSize(name.c_str()), 5000);
    ASSERT_EQ(r.open(name.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
    EXPECT_EQ(r.size(), 5000);
  }
}

// One stream goes through all the cases, so a failed open must leave it closed and fit for the
// next one.
TEST_F(FileStreamTest, BadTargetsReturnTheSystemError) {
  PFileStream s;
  int count = -1;
  char buf[64] = {};

  // A folder where a file is expected, for reading and for writing.
  EXPECT_EQ(s.open(dir.path().c_str(), GENERIC_READ, FILE_SHARE_READ, 0), EISDIR);
  EXPECT_EQ(s.isOpen(), 0);
  EXPECT_EQ(s.open(dir.path().c_str(), GENERIC_WRITE, FILE_SHARE_READ, 2), EISDIR);
  EXPECT_EQ(s.create(dir.path().c_str(), 0), EISDIR);
  EXPECT_EQ(s.isOpen(), 0);

  // A pipe or a device is no file to create or extend: refused at once (a pipe is
  // never waited on) and left as it is.
  const std::vector<std::string> others = files_test::nonRegularTargets(dir.path());
  for (const std::string &other : others) {
    for (unsigned mode : {0u, 1u}) {
      // Both ways of creating are tried, as mode 1 would append to the target and mode 0 would
      // empty it.
      EXPECT_EQ(s.create(other.c_str(), mode), KUtils::kNotRegularFile) << other << " mode " << mode;
      EXPECT_EQ(s.isOpen(), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << other;
  }

  // Nor is it an input: a pipe would wait for a writer, /dev/zero would never end.
  std::vector<std::string> inputs = others;
  // Reached through a link in the scratch folder, so the check has to look at what the link leads
  // to.
  inputs.push_back(dir.file("zero"));
  ASSERT_EQ(symlink("/dev/zero", inputs.back().c_str()), 0);
  for (const std::string &other : inputs) {
    EXPECT_EQ(s.open(other.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), KUtils::kNotRegularFile) << other;
    EXPECT_EQ(s.isOpen(), 0);
    int fd = 0;
    // fd starts at 0, a valid descriptor number, so the -1 below proves that the failing call set
    // it.
    EXPECT_EQ(KUtils::openRegularInput(other.c_str(), fd), KUtils::kNotRegularFile) << other;
    EXPECT_EQ(fd, -1);
    std::string content;
    EXPECT_EQ(KUtils::readRegularFile(other.c_str(), content), KUtils::kNotRegularFile) << other;
  }
  EXPECT_EQ(KUtils::fileOpenErrorText(KUtils::kNotRegularFile), "not a regular file");
  int fd = 0;
  EXPECT_EQ(KUtils::openRegularInput(dir.path().c_str(), fd), EISDIR);
  EXPECT_EQ(KUtils::openRegularInput(dir.file("missing").c_str(), fd), ENOENT);
  // A regular file opens for reading, and its descriptor is in blocking mode again.
  writeFile(dir.file("plain"), {'a', 'b'});
  ASSERT_EQ(KUtils::openRegularInput(dir.file("plain").c_str(), fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // The descriptor belongs to the caller once openRegularInput succeeds, so the test closes it.
  close(fd);
  ASSERT_EQ(s.open(dir.file("plain").c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(s.size(), 2);
  ASSERT_EQ(s.close(), 0);

  // A missing folder on the way.
  EXPECT_EQ(s.open(dir.file("no/such/file").c_str(), GENERIC_WRITE, FILE_SHARE_READ, 3), ENOENT);

  // A full disk is an error, never a success.
  ASSERT_EQ(s.open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(s.write(buf, sizeof buf, &count), ENOSPC);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(s.writeCountedString("abc", 3, &count), ENOSPC);
  ASSERT_EQ(s.close(), 0);

  // A read-only target and a read-only folder.
  const std::string lockedDir = dir.file("locked");
  ASSERT_EQ(mkdir(lockedDir.c_str(), 0755), 0);
  const std::string readOnly = lockedDir + "/read-only.txt";
  writeFile(readOnly, {'x'});
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  // Taken away only after the file inside has been written, as a folder without write permission
  // accepts no new names.
  ASSERT_EQ(chmod(lockedDir.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string inLocked = lockedDir + "/new.txt";
  // An ordinary user must be able to reach the folder at all (a private TMPDIR of root
  // would refuse everything for another reason).
  const int readable = asUnprivileged([&] {
    PFileStream t;
    return t.open(readOnly.c_str(), GENERIC_READ, FILE_SHARE_READ, 0);
  });
  if (readable == 0) {
    EXPECT_EQ(asUnprivileged([&] {
                PFileStream t;
                // Adding 1000 for an open stream makes a wrongly open one fail the comparison too.
                // EACCES is 13 on Linux, so it would give 1013, which the child's exit status cuts
                // to 245: still not 13.
                return t.open(readOnly.c_str(), GENERIC_WRITE, FILE_SHARE_READ, 2) + 1000 * t.isOpen();
              }),
              EACCES);
    EXPECT_EQ(asUnprivileged([&] {
                PFileStream t;
                return t.create(readOnly.c_str(), 1) + 1000 * t.isOpen();
              }),
              EACCES);
    EXPECT_EQ(asUnprivileged([&] {
                PFileStream t;
                return t.open(inLocked.c_str(), GENERIC_WRITE, FILE_SHARE_READ, 3);
              }),
              EACCES);
    EXPECT_EQ(statSize(inLocked), -1);
  } else {
    fprintf(stderr, "read-only cases skipped: the scratch folder is out of reach of other users\n");
  }
  // Write permission comes back so that an ordinary user can remove what the folder holds.
  chmod(lockedDir.c_str(), 0755);

  // A file opened only for writing cannot be read.
  const std::string writeOnly = dir.file("write-only.bin");
  ASSERT_EQ(s.open(writeOnly.c_str(), GENERIC_WRITE, FILE_SHARE_READ, 3), 0);
  EXPECT_EQ(s.read(buf, 10, &count), EBADF);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(s.close(), 0);

  // A file whose bytes cannot be read: the first page of our own address space.
  ASSERT_EQ(s.open("/proc/self/mem", GENERIC_READ, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(s.read(buf, 10, &count), EIO);
  ASSERT_EQ(s.close(), 0);

  // A truncated file gives a short count, not an error.
  const std::string shortFile = dir.file("short.bin");
  writeFile(shortFile, randomBytes(10, 4));
  ASSERT_EQ(s.open(shortFile.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  // 40 bytes are asked for and the file has 10. The caller must look at the count, since the
  // result is 0 either way.
  EXPECT_EQ(s.read(buf, 40, &count), 0);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(s.seek(-1), EINVAL);
  EXPECT_EQ(s.read(buf, -1, &count), EINVAL);
  ASSERT_EQ(s.close(), 0);
}

// On a closed stream, read, write, seek, close and setEndOfFile return EBADF, while size, tell and
// flush return -1. For size and tell that cannot be confused with a real length or position.
TEST_F(FileStreamTest, ClosedOrNamelessStreamTouchesNothing) {
  PFileStream s;
  char buf[8];
  int count = -1;
  // No stored name: a failure, and nothing is created.
  EXPECT_NE(s.open(), 0);
  EXPECT_EQ(s.isOpen(), 0);
  EXPECT_EQ(s.read(buf, 8, &count), EBADF);
  EXPECT_EQ(s.write(buf, 8, &count), EBADF);
  EXPECT_EQ(s.seek(0), EBADF);
  EXPECT_EQ(s.close(), EBADF);
  EXPECT_EQ(s.size(), -1);
  EXPECT_EQ(s.tell(), -1);
  EXPECT_EQ(s.flush(), -1);
  EXPECT_EQ(s.setEndOfFile(), EBADF);
  EXPECT_EQ(s.isOpen(), 0);

  EXPECT_EQ(s.fileSize(dir.file("missing").c_str()), -1);
  EXPECT_EQ(s.fileSize(nullptr), -1);
}

TEST_F(FileStreamTest, ReopenAndCutAtPosition) {
  const std::string name = dir.file("reopen.bin");
  const auto data = randomBytes(1000, 5);
  writeFile(name, data);
  // Taken before the first open, so one open stream must show as before + 1 and a closed one as
  // before.
  const int before = openDescriptors();
  PFileStream s;
  ASSERT_EQ(s.open(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, 0), 0);
  // Opening again while open replaces the handle instead of leaking it.
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.isOpen(), 1);
  EXPECT_EQ(openDescriptors(), before + 1);
  ASSERT_EQ(s.seek(600), 0);
  EXPECT_EQ(s.setEndOfFile(), 0);
  EXPECT_EQ(s.size(), 600);
  ASSERT_EQ(s.close(), 0);
  EXPECT_EQ(openDescriptors(), before);
  // 2000 bytes are asked for, so anything left beyond the cut at 600 would show.
  EXPECT_EQ(preadAt(name, 0, 2000), std::vector<unsigned char>(data.begin(), data.begin() + 600));
  // The stored name and values open it again.
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.size(), 600);
  EXPECT_EQ(s.fileSize(name.c_str()), 600);
  // A folder answers 0, unlike a missing file, which answers -1.
  EXPECT_EQ(s.fileSize(dir.path().c_str()), 0);
}

// A counted string is a two-byte length, low byte first, followed by that many bytes. The length
// is kept modulo 65536, and only that many bytes of a longer string are written.
TEST_F(FileStreamTest, CountedStringsOnDisk) {
  const std::string name = dir.file("counted.bin");
  std::string big(70000, 'q');
  // A first byte unlike the rest shows whether the text starts right after its length.
  big[0] = 'A';
  {
    PFileStream s;
    ASSERT_EQ(s.create(name.c_str(), 0), 0);
    int count = -1;
    ASSERT_EQ(s.writeCountedString("", 0, &count), 0);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(s.writeCountedString(big.c_str(), static_cast<int>(big.size()), &count), 0);
    EXPECT_EQ(count, 4464 + 2); // 70000 mod 65536
  }
  const auto bytes = readFile(name);
  // 2 bytes for the empty string's length, 2 for the second length and 4464 of text: 4468 in all.
  ASSERT_EQ(bytes.size(), 2u + 2u + 4464u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0x70); // 4464 = 0x1170, little-endian
  EXPECT_EQ(bytes[3], 0x11);
  EXPECT_EQ(bytes[4], 'A');

  PFileStream s;
  ASSERT_EQ(s.open(name.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  // Large enough for any length two bytes can state, at most 65535.
  std::vector<char> buffer(65536);
  // Starts at 99 so that the 0 expected for the empty string must have been written by the call.
  uint16_t length = 99;
  int count = -1;
  ASSERT_EQ(s.readCountedString(buffer.data(), &length, &count), 0);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(s.readCountedString(buffer.data(), &length, &count), 0);
  EXPECT_EQ(length, 4464);
  EXPECT_EQ(count, 4466);
  EXPECT_EQ(std::string(buffer.data(), 4464), big.substr(0, 4464));
}
