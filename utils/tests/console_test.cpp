#include "utils/console.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "files_test_support.h"

// The console cases run this test program again as a child, once with its
// standard output on a pipe and once on a terminal that script(1) provides,
// and compare the exact bytes the child wrote between two markers.

namespace {

struct Case {
  const char *id;
  bool colors;
  std::string text;
  std::string onTerminal;
  std::string onPipe;
};

const std::string kLong(3000, 'L');

const Case kCases[] = {
    {"red", true, "\x1b[0;31mred\x1b[0m plain", "\x1b[0;31mred\x1b[0m plain", "red plain"},
    {"all", true, "\x1b[0;32mg\x1b[0;33my\x1b[0;34mb\x1b[1;34mB\x1b[0;35mm",
     "\x1b[0;32mg\x1b[0;33my\x1b[0;34mb\x1b[1;34mB\x1b[0;35mm\x1b[0m", "gybBm"},
    {"unknown", true, "a\x1b[0;31;1mb\x1b[2mc", "abc", "abc"},
    {"to the next m", true, "a\x1b[2Jxyzm!", "a!", "a!"},
    {"open", true, "\x1b[0;32mgo", "\x1b[0;32mgo\x1b[0m", "go"},
    {"off", false, "\x1b[0;31mred\x1b[0m plain", "red plain", "red plain"},
    {"toolong", true, "x\x1b[" + std::string(70, '1') + "my", "kutils_cprint: Incorrect ESC length!\nx", "xy"},
    {"unfinished", true, "end\x1b[0;3", "end", "end"},
    {"utf8", true, "\x1b[0;35m\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\x1b[0m", "\x1b[0;35m\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\x1b[0m",
     "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
    {"long", true, "\x1b[0;31m" + kLong + "\x1b[0m", "\x1b[0;31m" + kLong + "\x1b[0m", kLong},
};

std::string self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

std::string between(const std::string &out, const std::string &id) {
  const std::string open = "<<" + id + "<<", close = ">>" + id + ">>";
  const size_t a = out.find(open);
  const size_t b = out.find(close);
  if (a == std::string::npos || b == std::string::npos || b < a) return "(markers missing)";
  std::string text = out.substr(a + open.size(), b - a - open.size());
  // The terminal turns every line feed into CR LF.
  std::string plain;
  for (char c : text)
    if (c != '\r') plain += c;
  return plain;
}

// How a program ends its standard output (finishStandardOutput), one case a child run:
// where standard output goes, what the child writes, the status it ends with and the
// status for a lost output; then what it must exit with and say on standard error.
struct FinishCase {
  const char *id;
  const char *output; // "closed", "full" (a full device) or "pipe"
  const char *writes; // "nothing", "printf", "printf+flush" or "cprint"
  int status;
  int lostStatus;
  int exitStatus;
  const char *said;
};

const char kNoSpace[] = "Cannot write the output: No space left on device\n";

const FinishCase kFinishCases[] = {
    {"nothing into no output", "closed", "nothing", 0, 1, 0, ""},
    {"a line into no output", "closed", "printf", 0, 1, 1, "Cannot write the output: Bad file descriptor\n"},
    {"lost at the end", "full", "printf", 0, 1, 1, kNoSpace},
    // The flush that failed emptied the buffer: the reason must come from that flush.
    {"lost at an earlier flush", "full", "printf+flush", 0, 1, 1, kNoSpace},
    {"lost by a direct write", "full", "cprint", 0, 1, 1, kNoSpace},
    {"a program's own status for a lost output", "full", "printf", 0, 4, 4, kNoSpace},
    {"a failure keeps its status", "full", "printf", 3, 1, 3, kNoSpace},
    {"written", "pipe", "printf+flush", 0, 1, 0, ""},
};

std::string childCommand(const char *extra = "") {
  return std::string("KELO_CONSOLE_CHILD=1 ") + extra + files_test::quote(self()) +
         " --gtest_filter=ConsoleChild.* --gtest_color=no";
}

} // namespace

// Not a test of its own: the body of the child runs described above.
TEST(ConsoleChild, Print) {
  if (!std::getenv("KELO_CONSOLE_CHILD")) GTEST_SKIP() << "runs only as a child of the console tests";
  for (const Case &c : kCases) {
    std::printf("<<%s<<", c.id);
    if (c.text.size() > 2000)
      kutils_cprint(c.colors, "%s", c.text.c_str());
    else
      kutils_cprintText(c.colors, c.text.c_str());
    std::printf(">>%s>>", c.id);
  }
  int columns = -1, rows = -1;
  const int ok = KUtils::getConsoleSize(&columns, &rows);
  std::printf("<<size<<%d %d %d %d>>size>>", ok, columns, rows, KUtils::getConsoleWidth());
  std::fflush(stdout);
}

// Not a test of its own: one case of the finishing test, in a child of its own (the
// reason of a lost write is kept for the whole process).
TEST(ConsoleChild, Finish) {
  const char *id = std::getenv("KELO_CONSOLE_FINISH");
  if (!id) GTEST_SKIP() << "runs only as a child of the finishing test";
  const FinishCase *c = nullptr;
  for (const FinishCase &f : kFinishCases)
    if (std::strcmp(f.id, id) == 0) c = &f;
  if (!c) _exit(125);
  // What the test framework printed so far goes to the pipe, not to the case's output.
  std::fflush(stdout);
  if (std::strcmp(c->output, "closed") == 0) ::close(STDOUT_FILENO);
  if (std::strcmp(c->output, "full") == 0) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0 || dup2(full, STDOUT_FILENO) != STDOUT_FILENO) _exit(125);
    ::close(full);
  }
  if (std::strncmp(c->writes, "printf", 6) == 0) std::printf("the report\n");
  if (std::strcmp(c->writes, "printf+flush") == 0) KUtils::flushStandardOutput();
  if (std::strcmp(c->writes, "cprint") == 0) kutils_cprintText(false, "the report\n");
  _exit(KUtils::finishStandardOutput(c->status, c->lostStatus));
}

TEST(Console, AnOutputThatCannotBeWrittenIsAFailureWithItsReason) {
  files_test::TempDir tmp;
  const std::string said = tmp / "stderr";
  for (const FinishCase &c : kFinishCases) {
    int status = -1;
    const std::string out =
        files_test::run("KELO_CONSOLE_FINISH=" + files_test::quote(c.id) + " " + files_test::quote(self()) +
                            " --gtest_filter=ConsoleChild.Finish --gtest_color=no 2>" + files_test::quote(said),
                        &status);
    EXPECT_EQ(status, c.exitStatus) << c.id;
    // The reason is named after the program that lost its output.
    const std::string program = std::filesystem::path(self()).filename().string();
    EXPECT_EQ(files_test::readFile(said), *c.said ? program + ": " + c.said : std::string()) << c.id;
    EXPECT_EQ(out.find("the report\n") != std::string::npos, std::strcmp(c.output, "pipe") == 0) << c.id;
  }
}

TEST(Console, ColoursOnlyOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is missing";
  int status = -1;
  const std::string onPipe = files_test::run(childCommand(), &status);
  ASSERT_EQ(status, 0) << onPipe;
  const std::string onTerminal = files_test::run(
      "script -qec " + files_test::quote("stty cols 123 rows 45; " + childCommand()) + " /dev/null </dev/null",
      &status);
  ASSERT_EQ(status, 0) << onTerminal;

  for (const Case &c : kCases) {
    EXPECT_EQ(between(onPipe, c.id), c.onPipe) << c.id;
    EXPECT_EQ(between(onTerminal, c.id), c.onTerminal) << c.id;
  }
  EXPECT_EQ(between(onPipe, "size"), "0 -1 -1 80");
  EXPECT_EQ(between(onTerminal, "size"), "1 123 45 123");
}

TEST(Console, NothingForEmptyTextAndNoCrashWithoutOutput) {
  // With standard output closed the call reports and returns.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDOUT_FILENO);
  kutils_cprintText(true, "\x1b[0;31mlost");
  kutils_cprint(false, "%s", "lost too");
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  ::close(saved);
  std::clearerr(stdout);

  // Empty or null texts print nothing at all.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int keep = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
  kutils_cprintText(true, "");
  kutils_cprintText(true, nullptr);
  kutils_cprint(true, "%s", "");
  kutils_cprintText(false, "!");
  std::fflush(stdout);
  dup2(keep, STDOUT_FILENO);
  ::close(keep);
  ::close(pipeFds[1]);
  char buf[16] = {};
  const ssize_t n = read(pipeFds[0], buf, sizeof buf);
  ::close(pipeFds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "!");
}
