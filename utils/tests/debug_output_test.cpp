#include "utils/debug_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "utils/tests/stream_test_files.h"

using namespace KUtils;

namespace {

void collect(const char *text, void *user) { static_cast<std::string *>(user)->append(text).append("|"); }

// Sends fd 2 into a file while alive, so that what reaches stderr can be read back.
class StderrCapture {
public:
  explicit StderrCapture(const std::string &file) : name(file) {
    fflush(stderr);
    saved = dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    const auto bytes = streamtest::readFile(name);
    return std::string(bytes.begin(), bytes.end());
  }

private:
  void restore() {
    if (saved >= 0) {
      fflush(stderr);
      dup2(saved, 2);
      ::close(saved);
      saved = -1;
    }
  }
  std::string name;
  int saved = -1;
};

} // namespace

TEST(DebugOutputTest, HookSeesEveryMessageAsFormatted) {
  std::string got;
  setDebugOutputHook(collect, &got);
  debugPrintf("[%s] value %d\n", "ctx", 42);
  debugPrintf("no line end");
  debugOutput("raw text");
  debugOutput(nullptr);
  // Long messages are cut at 4095 characters.
  const std::string longText(5000, 'z');
  debugPrintf("%s", longText.c_str());
  setDebugOutputHook(nullptr, nullptr);
  EXPECT_EQ(got, "[ctx] value 42\n|no line end|raw text|" + std::string(4095, 'z') + "|");
}

TEST(DebugOutputTest, SinkFollowsTheEnvironment) {
  streamtest::ScratchDir dir;
  const std::string logFile = dir.file("debug log.txt");
  const std::string errFile = dir.file("stderr.txt");

  struct Case {
    const char *what;
    const char *setting; // nullptr: unset
    bool toFile;
    bool toStderr;
  } cases[] = {
      {"unset is silent", nullptr, false, false},
      {"empty is silent", "", false, false},
      {"stderr", "stderr", false, true},
      {"a file path", "FILE", true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(logFile.c_str());
    if (!c.setting)
      unsetenv("KELO_DEBUG_OUTPUT");
    else
      setenv("KELO_DEBUG_OUTPUT", std::string(c.setting) == "FILE" ? logFile.c_str() : c.setting, 1);
    std::string err;
    {
      StderrCapture capture(errFile);
      reloadDebugOutputSink();
      debugPrintf("line %d\r\n", 1);
      debugOutput("second");
      err = capture.text();
    }
    const auto logged = streamtest::readFile(logFile);
    EXPECT_EQ(std::string(logged.begin(), logged.end()), c.toFile ? "line 1\r\nsecond" : "");
    EXPECT_EQ(err, c.toStderr ? "line 1\r\nsecond" : "");
  }
  // An existing log is appended to, and only its owner may read it.
  setenv("KELO_DEBUG_OUTPUT", logFile.c_str(), 1);
  reloadDebugOutputSink();
  debugOutput("+more");
  const auto logged = streamtest::readFile(logFile);
  EXPECT_EQ(std::string(logged.begin(), logged.end()), "line 1\r\nsecond+more");
  unlink(logFile.c_str());
  reloadDebugOutputSink();
  debugOutput("fresh");
  struct stat st;
  ASSERT_EQ(stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A path that cannot be opened leaves the sink silent instead of failing.
  setenv("KELO_DEBUG_OUTPUT", dir.file("no/such/folder/log").c_str(), 1);
  reloadDebugOutputSink();
  debugOutput("lost");
  unsetenv("KELO_DEBUG_OUTPUT");
  reloadDebugOutputSink();
}

// A pipe as the sink never holds the program or ends it: nobody reading it gives no sink at
// all, a reader that lags behind loses lines rather than the program waiting, and a reader
// that goes away leaves the sink silent, without SIGPIPE.
TEST(DebugOutputTest, APipeAsTheSinkNeverBlocksNorEndsTheProgram) {
  streamtest::ScratchDir dir;
  const std::string fifo = dir.file("debug.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KELO_DEBUG_OUTPUT", fifo.c_str(), 1);
  // Nobody reads: the open does not wait, and the lines go nowhere.
  reloadDebugOutputSink();
  debugOutput("nobody reads this\n");

  // A reader that reads nothing while the pipe fills: every line after the pipe's room is
  // dropped, and the writes return.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  reloadDebugOutputSink();
  const std::string line(1000, 'x');
  for (int i = 0; i < 1000; ++i) debugOutput((line + "\n").c_str()); // about 1 MB into a 64 KiB pipe
  char buffer[4096];
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  EXPECT_GT(got, 0);

  // The reader goes away: the next line fails with EPIPE, which neither kills the process
  // nor leaves SIGPIPE pending for later.
  ::close(reader);
  debugOutput("after the reader left\n");
  debugOutput("and once more\n");
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  unsetenv("KELO_DEBUG_OUTPUT");
  reloadDebugOutputSink();
}
