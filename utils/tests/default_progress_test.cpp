/*
 * Checks, character by character, what a DefaultProgress reporter writes to standard output,
 * standard error, the debugger hook and its log file. The tests go through a subclass whose clock,
 * memory figure, wall time and terminal answer are plain fields, so a test moves time by adding to
 * a number. A typical test constructs the reporter with flags, calls init, runs its calls inside a
 * capture and compares the text. The debugger hook, TZ and TMPDIR are shared by the whole process,
 * so a test that changes one puts it back. The log opens during construction, so TMPDIR has to be
 * set before a reporter exists.
 */
#include "utils/default_progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/debug_output.h"
#include "utils/error_chain.h"

namespace {

using KUtils::DefaultProgress;

// A reporter with a clock, memory figure and wall time under the test's control.
class TestProgress : public DefaultProgress {
public:
  explicit TestProgress(int flags) : DefaultProgress(flags) {}
  // Milliseconds. The start is not zero, so a reporter that forgot to subtract the tick taken at
  // init would show one second too many.
  uint32_t tick = 1000;
  // A negative value plays the part of a failed measurement.
  int64_t memoryMB = 123;
  // Counts real measurements, which tells a cached figure from a fresh one even when both have the
  // same value.
  int measurements = 0;
  time_t wallTime = 0;
  // True by default because captured output is no terminal, and percentage lines would otherwise
  // be missing from the tests that expect them.
  bool terminal = true;

protected:
  bool consoleIsTerminal() override { return terminal; }
  uint32_t currentTick() override { return tick; }
  int64_t measureWorkingSetMB() override {
    ++measurements;
    return memoryMB;
  }
  int workingSetText(char *buffer, int size) override {
    if (memoryMB < 0) return 0;
    // snprintf returns the length the text needed, so a result equal to size already means that
    // the last character was lost to the terminator.
    return std::snprintf(buffer, size, "Working set: %lld MB", static_cast<long long>(memoryMB)) < size;
  }
  time_t currentTime() override { return wallTime; }
};

// Warnings and errors do not appear in the result, since they go to standard error; use
// captureConsole for those.
template <typename F> std::string captureStdout(F &&f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// What a call writes to standard output and to standard error.
struct Console {
  std::string out, err;
};

// The two streams are collected apart, so the order of a line in one relative to a line in the
// other cannot be checked here.
template <typename F> Console captureConsole(F &&f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Console c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

constexpr int kConverterFlags = 0x6C;

TEST(DefaultProgress, ConverterLineHasElapsedAndMemoryPrefixes) {
  TestProgress p(kConverterFlags);
  p.init(nullptr);
  p.tick += 3725500; // one hour, two minutes and 5.5 seconds later
  std::string debugText;
  KUtils::setDebugOutputHook([](const char *text, void *user) { *static_cast<std::string *>(user) += text; },
                             &debugText);
  std::string out = captureStdout([&] { p.info("Converting file \"%s\"\n", "a.ply"); });
  // The hook holds a pointer to the local debugText, so it must be removed before the test
  // returns.
  KUtils::setDebugOutputHook(nullptr, nullptr);
  // 3725500 ms are 3600000 + 2 * 60000 + 5500, which gives 1h 2m 5.5s.
  EXPECT_EQ(out, "[1h 2m 5.5s] [123 MB] Converting file \"a.ply\"\n");
  // The debugger output gets the same pieces.
  EXPECT_EQ(debugText, out);
}

TEST(DefaultProgress, DatePrefixUsesLocalDateAndTime) {
  const char *oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned. From here on oldTz just tells
  // whether the variable was set at all.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; changing the variable alone need not affect local time
  // conversion.
  tzset();
  TestProgress p(DefaultProgress::FLAG_STDOUT | DefaultProgress::FLAG_DATE);
  p.init(nullptr);
  p.wallTime = 1488877503; // 2017-03-07 09:05:03 UTC
  std::string out = captureConsole([&] { p.warning("disk %d", 2); }).err;
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // The day is written without a leading zero, while hour, minute and second have two digits.
  EXPECT_EQ(out, "[2017/Mar/7|09:05:03] warning: disk 2\n");
}

TEST(DefaultProgress, MemoryIsMeasuredAgainOnlyAfter300Ms) {
  TestProgress p(DefaultProgress::FLAG_STDOUT | DefaultProgress::FLAG_MEMORY);
  p.init(nullptr);
  std::string out = captureStdout([&] {
    p.info("a");
    // Changed before "b" is written, so that measuring too early would show 200 there.
    p.memoryMB = 200;
    p.tick += 300;
    p.info("b"); // still the cached figure
    p.tick += 1;
    p.info("c");
    p.memoryMB = -1; // a failed measurement writes no memory prefix
    p.tick += 301;
    p.info("d");
  });
  // The clock reads 1000 at "a", 1300 at "b", 1301 at "c" and 1602 at "d". Exactly 300 ms after
  // the first measurement is still too soon, 301 ms is enough, hence three measurements for four
  // lines.
  EXPECT_EQ(out, "[123 MB] a\n[123 MB] b\n[200 MB] c\nd\n");
  EXPECT_EQ(p.measurements, 3);
}

struct LevelCase {
  int verbose;
  const char *out; // standard output: information and debug messages
  const char *err; // standard error: warnings and errors
};

TEST(DefaultProgress, VerboseLevelsSelectMessages) {
  // Level 1 lets errors through, 2 adds warnings, 3 information and 4 debug messages, while 0
  // silences even errors. A level above 4 does not mean more output: 9 behaves like 3.
  const LevelCase cases[] = {
      {0, "", ""},
      {1, "", "error: E\nerror: [ctx] C\n"},
      {2, "", "warning: W\nerror: E\nerror: [ctx] C\n"},
      {3, "I\n", "warning: W\nerror: E\nerror: [ctx] C\n"},
      {4, "debug: D\nI\n", "warning: W\nerror: E\nerror: [ctx] C\n"},
      {9, "I\n", "warning: W\nerror: E\nerror: [ctx] C\n"},
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.verbose);
    TestProgress p(DefaultProgress::FLAG_STDOUT);
    p.init(nullptr);
    p.setVerboseLevel(c.verbose);
    // The code 3 does not show up in the expected text; just the context and the message do.
    KUtils::ErrorChain chain("ctx", 3, "C");
    const Console console = captureConsole([&] {
      p.debug("D");
      p.info("I");
      p.warning("W");
      p.error("E");
      p.error(chain);
    });
    EXPECT_EQ(console.out, c.out);
    EXPECT_EQ(console.err, c.err);
  }
  // Without setVerboseLevel debug messages are written; 40000 and above never.
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  std::string out = captureStdout([&] {
    p.log(0, 39999, "edge");
    p.log(0, 40000, "never");
    p.log(0, -5, "negative");
  });
  // Level 39999 gets the debug prefix and a negative level gets none. The refused message leaves
  // no empty line behind.
  EXPECT_EQ(out, "debug: edge\nnegative\n");
}

TEST(DefaultProgress, OnlyTheFirstLineOfAMessageIsWritten) {
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  std::string out = captureStdout([&] {
    p.info("first\nsecond");
    p.info("one\rtwo\nthree");
    // print takes finished text, not a format, so the %d without an argument stays as it is.
    p.print("plain %d text\nmore");
  });
  // A carriage return ends the message just as a newline does, and the reporter adds the line end
  // itself.
  EXPECT_EQ(out, "first\none\nplain %d text\n");
}

TEST(DefaultProgress, DisabledOutputWritesNothingUntilEnabledAgain) {
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  std::string out = captureStdout([&] {
    p.disableOutput();
    p.info("hidden 1");
    // Disabling is counted: two calls need two enableOutput calls, which is why "hidden 4" is
    // still suppressed. Suppressed text is dropped, not kept for later.
    p.disableOutput();
    p.info("hidden 2");
    p.writeText("hidden 3");
    p.enableOutput();
    p.info("hidden 4");
    p.enableOutput();
    p.info("shown");
    p.writeText("raw\n");
  });
  EXPECT_EQ(out, "shown\nraw\n");
}

TEST(DefaultProgress, IndentationComesAfterThePrefixes) {
  TestProgress p(DefaultProgress::FLAG_STDOUT | DefaultProgress::FLAG_ELAPSED);
  p.init(nullptr);
  const Console out = captureConsole([&] {
    p.indent();
    p.indent();
    p.warning("deep");
    p.unindent();
    p.info("less");
  });
  // Two levels give four blanks, placed after "warning: " and not at the start of the line.
  EXPECT_EQ(out.err, "[0h 0m 0.0s] warning:     deep\n");
  EXPECT_EQ(out.out, "[0h 0m 0.0s]   less\n");
}

TEST(DefaultProgress, ProgressLinesEveryTenPercent) {
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  p.init(nullptr);
  // Called outside the capture because setTask writes a line with the task's name.
  p.setTask("Reading");
  std::string out = captureStdout([&] {
    p.beginProgress();
    p.setTotal(200);
    // 41 calls produce ten lines: one step is 2.5 %, so a line is due at every fourth call, and
    // position 0 prints nothing.
    for (int i = 0; i <= 200; i += 5) p.setProgress(i);
  });
  std::string expected;
  for (int pos = 20; pos <= 200; pos += 20) {
    char line[64];
    // The width of four holds "10.0"; "100.0" simply takes five characters.
    std::snprintf(line, sizeof(line), "Reading... %04.1f %%\n", pos * 100.0 / 200);
    expected += line;
  }
  EXPECT_EQ(out, expected);
  // The position as it was passed in, not a percentage.
  EXPECT_EQ(p.getProgress(), 200);

  // A step of 25 %: a line at each quarter, none between.
  TestProgress quarters(DefaultProgress::FLAG_STDOUT);
  quarters.init(nullptr);
  quarters.setTask("Writing");
  quarters.setProgressStep(25);
  out = captureStdout([&] {
    quarters.beginProgress();
    quarters.setTotal(200);
    // A quarter of 200 is 50, so lines come at positions 50, 100, 150 and 200.
    for (int i = 0; i <= 200; i += 5) quarters.setProgress(i);
  });
  EXPECT_EQ(out, "Writing... 25.0 %\nWriting... 50.0 %\nWriting... 75.0 %\nWriting... 100.0 %\n");

  // No total: nothing is printed.
  TestProgress q(DefaultProgress::FLAG_STDOUT);
  out = captureStdout([&] {
    q.beginProgress();
    for (int i = 0; i < 100; ++i) q.setProgress(i);
  });
  EXPECT_EQ(out, "");
}

TEST(DefaultProgress, ProgressLineWithMemoryUse) {
  TestProgress p(DefaultProgress::FLAG_STDOUT | DefaultProgress::FLAG_MEMORY);
  p.init(nullptr);
  // Set after init with the clock standing still, and the first line already shows 7: the first
  // measurement belongs to the first line, not to init.
  p.memoryMB = 7;
  std::string out = captureStdout([&] {
    p.setTask("Voxels");
    p.setTotal(10);
    p.setProgress(1);
  });
  // The prefix comes from measureWorkingSetMB and the text in parentheses from workingSetText, so
  // both overrides have a part in this line.
  EXPECT_EQ(out, "[7 MB] Voxels\n[7 MB] Voxels... 10.0 % (Memory usage Working set: 7 MB)\n");
}

// In a pipe or a log file the percentages are noise: the task's line and its end stay, and
// the debugger output still gets every line.
TEST(DefaultProgress, ProgressPercentagesOnlyOnATerminal) {
  TestProgress p(DefaultProgress::FLAG_STDOUT | DefaultProgress::FLAG_DEBUG_OUTPUT);
  p.terminal = false;
  p.init(nullptr);
  std::string debugText;
  KUtils::setDebugOutputHook([](const char *text, void *user) { *static_cast<std::string *>(user) += text; },
                             &debugText);
  std::string out = captureStdout([&] {
    p.setTask("Voxels");
    p.beginProgress();
    p.setTotal(10);
    for (int i = 0; i <= 10; ++i) p.setProgress(i);
    p.endProgress();
  });
  KUtils::setDebugOutputHook(nullptr, nullptr);
  // On a terminal ten percentage lines would stand between these two.
  EXPECT_EQ(out, "Voxels\nVoxels... done" + std::string(60, ' ') + "\n");
  EXPECT_EQ(debugText, out);
}

// Errors and warnings reach standard error, so that a listing redirected from standard
// output still shows them; what was printed before them is flushed first.
TEST(DefaultProgress, ErrorsAndWarningsGoToStandardError) {
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  const Console console = captureConsole([&] {
    p.info("listing");
    p.warning("odd");
    p.error("broken");
    // A chain is written as one error line, with its context in brackets.
    p.error(KUtils::ErrorChain("reader", 2, "bad face"));
    p.writeText("raw\n");
  });
  EXPECT_EQ(console.out, "listing\nraw\n");
  EXPECT_EQ(console.err, "warning: odd\nerror: broken\nerror: [reader] bad face\n");
}

TEST(DefaultProgress, EndProgressPrintsDoneAndSixtyBlanks) {
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  p.setTask("Reading voxel");
  // endProgress works without a beginProgress before it; the task name alone is enough.
  std::string out = captureStdout([&] { p.endProgress(); });
  EXPECT_EQ(out, "Reading voxel... done" + std::string(60, ' ') + "\n");
  EXPECT_EQ(p.getProgress(), 0);
}

TEST(DefaultProgress, TaskNameKeeps511Characters) {
  TestProgress p(0);
  std::string longName(700, 't');
  p.setTask(longName.c_str());
  // Names are cut at the end and get no mark, unlike long messages.
  EXPECT_EQ(std::string(p.getTaskName()), longName.substr(0, 511));
}

TEST(DefaultProgress, LongMessagesAreCutAndMarkedNotLost) {
  TestProgress p(DefaultProgress::FLAG_STDOUT);
  std::string path(600, 'p');
  std::string out = captureConsole([&] { p.error("Cannot open \"%s\": No space left on device", path.c_str()); }).err;
  // Both ends stay: the start of the message and the reason after the long name.
  const std::string whole = "Cannot open \"" + path + "\": No space left on device";
  // The whole message has 13 + 600 + 26 = 639 characters. 254 from each end plus three dots make
  // 511, and the "error: " prefix is not counted in that.
  std::string expected = "error: " + whole.substr(0, 254) + "..." + whole.substr(whole.size() - 254) + "\n";
  EXPECT_EQ(out, expected);

  // Exactly 511 characters still fit unchanged.
  std::string fits(511, 'f');
  out = captureStdout([&] { p.info("%s", fits.c_str()); });
  EXPECT_EQ(out, fits + "\n");

  // log itself keeps the first 511 characters, behind any indentation.
  p.indent();
  out = captureStdout([&] { p.log(0, 20000, "%s", path.c_str()); });
  EXPECT_EQ(out, "  " + path.substr(0, 511) + "\n");

  // Every level is two blanks, however deep; the 528-byte line then leaves
  // the message what remains.
  struct Case {
    int levels;
    size_t blanks;
    // 528 bytes hold 527 characters and the terminator. Eight levels just fit, 16 + 511 = 527; ten
    // leave 527 - 20 = 507; 300 would need 600 blanks, are held to 527 and leave no room for text.
    size_t kept;
  } cases[] = {{8, 16, 511}, {10, 20, 507}, {20, 40, 487}, {300, 527, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.levels);
    TestProgress deep(DefaultProgress::FLAG_STDOUT);
    for (int i = 0; i < c.levels; ++i) deep.indent();
    out = captureStdout([&] { deep.log(0, 20000, "%s", path.c_str()); });
    EXPECT_EQ(out, std::string(c.blanks, ' ') + path.substr(0, c.kept) + "\n");
  }
}

TEST(DefaultProgress, AbortCodeAndTrivialOperations) {
  DefaultProgress p(0);
  EXPECT_EQ(p.getAbortCode(), 0);
  p.setAbortCode(5);
  EXPECT_EQ(p.getAbortCode(), 5);
  // isAborted hands back the code itself, not just 0 or 1.
  EXPECT_EQ(p.isAborted(), 5);
  EXPECT_EQ(p.needsMessageLoop(), 0);
  EXPECT_EQ(p.open(), 0);
  EXPECT_EQ(p.close(), 1);
  EXPECT_EQ(p.spare3(), &p);
  EXPECT_EQ(p.init(nullptr), 1);
}

// Points TMPDIR at a fresh folder for one test, so that the user's own log is neither read nor
// emptied.
class LogFileTest : public testing::Test {
protected:
  void SetUp() override {
    const char *old = std::getenv("TMPDIR");
    std::string pattern = std::string(old && *old ? old : "/tmp") + "/kelo-progress-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Kept apart from oldTmp, since a variable set to the empty string must be restored as set,
    // not removed.
    hadTmp = old != nullptr;
    if (old) oldTmp = old;
    setenv("TMPDIR", dir.c_str(), 1);
    privateDir = dir + "/kelo-" + std::to_string(geteuid());
    logPath = privateDir + "/qgllog.txt";
  }
  void TearDown() override {
    if (hadTmp)
      setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A missing file also reads as empty text, so an empty result alone does not prove that the file
  // exists.
  static std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, privateDir, logPath, oldTmp;
  bool hadTmp = false;
};

TEST_F(LogFileTest, LogGoesToAPrivateFolderOfTheUser) {
  {
    // The inner block destroys the reporter before the log is read.
    TestProgress p(DefaultProgress::FLAG_LOG_FILE);
    ASSERT_TRUE(p.hasLogFile());
    p.info("hello %d", 1);
    p.error(KUtils::ErrorChain("KUtils::reader", 2, "bad %s", "face"));
    p.writeText("raw");
  }
  EXPECT_EQ(readFile(logPath), "hello 1\nerror: [KUtils::reader] bad face\nraw");
  struct stat st;
  ASSERT_EQ(stat(privateDir.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(logPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second reporter empties the log again.
  { TestProgress p(DefaultProgress::FLAG_LOG_FILE); }
  EXPECT_EQ(readFile(logPath), "");
  // Without the flag no log is opened.
  TestProgress none(0);
  EXPECT_FALSE(none.hasLogFile());
}

TEST_F(LogFileTest, APlantedLinkIsNotFollowed) {
  // The folder exists beforehand with the expected mode, so the link is the one thing that can
  // make opening the log fail.
  ASSERT_EQ(mkdir(privateDir.c_str(), 0700), 0);
  std::string victim = dir + "/victim.txt";
  { std::ofstream(victim) << "keep me"; }
  ASSERT_EQ(symlink(victim.c_str(), logPath.c_str()), 0);
  TestProgress p(DefaultProgress::FLAG_LOG_FILE);
  EXPECT_FALSE(p.hasLogFile());
  p.info("ignored");
  // Neither emptied on opening nor appended to by the message.
  EXPECT_EQ(readFile(victim), "keep me");
}

} // namespace
