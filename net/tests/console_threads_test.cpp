// Readers of the console ring while other threads write to it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/console.h"

namespace {

// Lines of different letters and lengths, so that an overwritten line shows.
std::string lineOf(int k) { return std::string(size_t(40 + k % 37), char('a' + k % 26)); }

} // namespace

TEST(BufConsoleThreads, ALineReadStaysWholeWhileWritersOverwriteTheRing) {
  PBufConsole ring(1024); // about a dozen lines: the writer wraps round it again and again
  ring.setFlags(0);
  for (int k = 0; k < 20; ++k) ring.write(lineOf(k).c_str(), int(lineOf(k).size()));
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::thread writer([&] {
    for (int k = 20; !stop.load(); ++k) {
      const std::string line = lineOf(k);
      ring.write(line.c_str(), int(line.size()));
      written.fetch_add(1);
    }
  });
  // The writer is stopped and joined however the test body ends, a failed assertion included.
  struct StopWriter {
    std::atomic<bool> &stop;
    std::thread &writer;
    ~StopWriter() {
      stop = true;
      writer.join();
    }
  } stopWriter{stop, writer};
  // Until the thread's next read, the text handed out is the line as it was
  // read, however often the ring went round since.
  auto waitForWriters = [&] {
    const long from = written.load();
    while (written.load() < from + 60) std::this_thread::yield();
  };
  // A writer may overtake an iterator between its making and its first step (the line it
  // stands at is overwritten, and the step answers null): such a read is asked again.
  auto firstStep = [&](auto makeIterator, auto step, ConsoleIterator &it) {
    for (;;) {
      it = makeIterator();
      if (const char *line = step(it)) return line;
    }
  };
  for (int round = 0; round < 50; ++round) {
    ConsoleIterator it;
    const char *line = firstStep([&] { return ring.end(); }, [&](ConsoleIterator &i) { return ring.prev(i); }, it);
    const std::string before = line;
    waitForWriters();
    EXPECT_EQ(std::string(line), before);

    line = firstStep([&] { return ring.begin(); }, [&](ConsoleIterator &i) { return ring.next(i); }, it);
    const std::string first = line;
    waitForWriters();
    EXPECT_EQ(std::string(line), first);
    // Walking on from an iterator the writers have overtaken stays inside the ring.
    for (int n = 0; n < 30 && (line = ring.next(it)); ++n) EXPECT_LT(std::string(line).size(), 512u);
  }
}
