/*
 * Exercises the debug output and Event from several threads at once. In the first test the threads
 * write to one file sink, which is read back and parsed once they have all been joined. In the
 * second, threads block on an auto-reset and then on a manual-reset Event, and counters show how
 * many each set lets through. The sink belongs to the whole process, so it is switched only before
 * the threads start and after they end.
 */
#include "utils/debug_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/event.h"
#include "utils/tests/stream_test_files.h"

using namespace KUtils;

TEST(DebugOutputThreadsTest, LinesOfManyThreadsStayWhole) {
  streamtest::ScratchDir dir;
  const std::string logFile = dir.file("threads.log");
  setenv("KELO_DEBUG_OUTPUT", logFile.c_str(), 1);
  reloadDebugOutputSink();
  const int threads = 8, lines = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < lines; ++i)
        debugPrintf("thread %d line %d %s\n", t, i, std::string(100 + (i % 50), 'a' + t).c_str());
    });
  for (auto &th : pool) th.join();
  unsetenv("KELO_DEBUG_OUTPUT");
  reloadDebugOutputSink();

  const auto bytes = streamtest::readFile(logFile);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest[256] = {};
    ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d %255s", &t, &i, rest), 3) << line;
    EXPECT_EQ(std::string(rest), std::string(100 + (i % 50), 'a' + t)) << line;
    seen.insert({t, i});
  }
  // Pairs are kept in a set, so a lost line shows as fewer than 2400.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

TEST(EventThreadsTest, AutoResetLetsOneWaiterThrough) {
  Event autoEvent(false);
  EXPECT_FALSE(autoEvent.wait(0));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (autoEvent.wait(-1)) ++woken;
    });
  for (int i = 1; i <= 4; ++i) {
    // The next set waits until the previous one has woken a thread. Two sets in a row could merge
    // into one wake-up, leaving a waiter blocked and the join hanging.
    autoEvent.set();
    while (woken.load() < i) std::this_thread::yield();
    EXPECT_EQ(woken.load(), i);
  }
  for (auto &w : waiters) w.join();
  EXPECT_FALSE(autoEvent.isSet());

  Event manual(true);
  EXPECT_FALSE(manual.wait(10));
  std::vector<std::thread> all;
  std::atomic<int> through{0};
  for (int i = 0; i < 4; ++i)
    all.emplace_back([&] {
      if (manual.wait(-1)) ++through;
    });
  // One set is enough for all four, including threads that start waiting later, because the event
  // stays set until reset.
  manual.set();
  for (auto &w : all) w.join();
  EXPECT_EQ(through.load(), 4);
  EXPECT_TRUE(manual.isSet());
  EXPECT_TRUE(manual.wait(0));
  manual.reset();
  EXPECT_FALSE(manual.wait(1));
}
