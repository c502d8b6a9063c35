#include "utils/multi_threaded_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "utils/tests/recording_progress.h"

namespace {

struct ManagerDeleter {
  void operator()(KUtils::ThreadManager *m) const { KUtils::deleteThreadManager(m); }
};
using ManagerPtr = std::unique_ptr<KUtils::ThreadManager, ManagerDeleter>;

// Counts how often each index reaches the body, and on which thread.
class CountingLoop : public KUtils::MultiThreadedFor {
public:
  explicit CountingLoop(int n) : hits(static_cast<size_t>(n)) {
    for (auto &h : hits) h.store(0);
  }
  void body(int item, int *abort, int, int) override {
    hits.at(static_cast<size_t>(item)).fetch_add(1);
    if (item == abortAt) KUtils::storeAbortCode(abort, abortWith);
    if (sleepMicros) std::this_thread::sleep_for(std::chrono::microseconds(sleepMicros));
  }
  int sumOfHits() const {
    int sum = 0;
    for (auto &h : hits) sum += h.load();
    return sum;
  }
  std::vector<std::atomic<int>> hits;
  int abortAt = -1;
  int abortWith = 0;
  int sleepMicros = 0;
};

TEST(MultiThreadedFor, EveryIndexGoesToTheBodyExactlyOnce) {
  ManagerPtr m(KUtils::newThreadManager());
  RecordingProgress progress;
  for (int round = 0; round < 50; ++round) {
    const int threads = 1 + round % 8;
    CountingLoop loop(1000);
    progress.progressValues.clear();
    ASSERT_EQ(loop.run(m.get(), 1000, threads, &progress, true), 0);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(loop.hits[static_cast<size_t>(i)].load(), 1) << "index " << i;
  }
}

TEST(MultiThreadedFor, WorkersCountTheItemsTheyFinished) {
  ManagerPtr m(KUtils::newThreadManager());
  RecordingProgress progress;
  CountingLoop loop(1500);
  loop.sleepMicros = 1000; // long enough for the 200 ms progress polls
  ASSERT_EQ(loop.run(m.get(), 1500, 3, &progress, true), 0);
  EXPECT_EQ(loop.sumOfHits(), 1500);
  ASSERT_FALSE(progress.progressValues.empty());
  for (size_t i = 1; i < progress.progressValues.size(); ++i)
    EXPECT_LE(progress.progressValues[i - 1], progress.progressValues[i]);
  EXPECT_GT(progress.progressValues.back(), 0);
  EXPECT_LE(progress.progressValues.back(), 1500);
}

TEST(MultiThreadedFor, ABodyThatAbortsStopsTheHandingOut) {
  ManagerPtr m(KUtils::newThreadManager());
  for (int threads : {1, 4, 8}) {
    CountingLoop loop(100000);
    loop.abortAt = 10;
    loop.abortWith = 3;
    EXPECT_EQ(loop.run(m.get(), 100000, threads, nullptr, false), 3);
    // Items already taken are finished, the rest is never handed out.
    EXPECT_EQ(loop.hits[10].load(), 1);
    EXPECT_LT(loop.sumOfHits(), 100000);
    if (threads == 1) {
      EXPECT_EQ(loop.sumOfHits(), 11);
    }
  }
}

TEST(MultiThreadedFor, TheProgressCallbacksAbortStopsTheLoop) {
  ManagerPtr m(KUtils::newThreadManager());
  RecordingProgress progress;
  progress.abortCode = 5;
  CountingLoop loop(100000);
  loop.sleepMicros = 100;
  EXPECT_EQ(loop.run(m.get(), 100000, 2, &progress, false), 5);
  EXPECT_LT(loop.sumOfHits(), 100000);
  EXPECT_GT(loop.sumOfHits(), 0);
}

TEST(MultiThreadedFor, EmptyRangesAndRepeatedRuns) {
  ManagerPtr m(KUtils::newThreadManager());
  CountingLoop loop(50);
  EXPECT_EQ(loop.run(m.get(), 0, 4, nullptr, false), 0);
  EXPECT_EQ(loop.run(m.get(), -3, 4, nullptr, false), 0);
  EXPECT_EQ(loop.sumOfHits(), 0);
  // The same loop object starts at index 0 again.
  EXPECT_EQ(loop.run(m.get(), 50, 4, nullptr, false), 0);
  EXPECT_EQ(loop.run(m.get(), 50, 0, nullptr, false), 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(loop.hits[static_cast<size_t>(i)].load(), 2);
}

// Loops run from inside a job body take further workers of the same pool.
TEST(MultiThreadedFor, NestedLoopsOnOnePool) {
  ManagerPtr m(KUtils::newThreadManager());
  struct Outer : KUtils::MultiThreadedFor {
    KUtils::ThreadManager *manager = nullptr;
    std::atomic<int> total{0};
    void body(int, int *, int, int) override {
      CountingLoop inner(20);
      inner.run(manager, 20, 2, nullptr, false);
      total.fetch_add(inner.sumOfHits());
    }
  } outer;
  outer.manager = m.get();
  EXPECT_EQ(outer.run(m.get(), 8, 3, nullptr, false), 0);
  EXPECT_EQ(outer.total.load(), 160);
}

} // namespace

// A loop whose counter starts just below the top of int.
class NearTheTopLoop : public KUtils::MultiThreadedFor {
public:
  NearTheTopLoop(int count, int first) {
    itemCount = count;
    nextItem = first;
  }
  void body(int item, int *abort, int, int) override {
    items.push_back(item);
    if (item < 0) KUtils::storeAbortCode(abort, 1); // a wrapped counter: no need to go through all of int
  }
  std::vector<int> items;
};

TEST(MultiThreadedFor, TheCounterNeverWrapsNearTheTopOfInt) {
  NearTheTopLoop loop(INT_MAX, INT_MAX - 3);
  int abort = 0, progress = 0;
  // Every worker of a run looks at the counter once more after the last
  // index: later workers must still see the range used up.
  for (int worker = 0; worker < 4; ++worker) loop.runThread(&abort, &progress, worker, 4);
  EXPECT_EQ(loop.items, (std::vector<int>{INT_MAX - 3, INT_MAX - 2, INT_MAX - 1}));
  EXPECT_EQ(progress, 3);
}
