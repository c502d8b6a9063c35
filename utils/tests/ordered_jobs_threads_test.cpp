// Jobs worked on by pool threads come back in the order they were handed in, no more
// than the bound are out at once, and dropping, failing or ending early never hangs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "utils/ordered_jobs.h"

using namespace KUtils;

namespace {

struct Counters {
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  std::atomic<int> worked{0};
};

class SleepyJob : public OrderedJob {
public:
  SleepyJob(int i, Counters &c) : index(i), counters(c) {}
  void work() override {
    const int now = counters.running.fetch_add(1) + 1;
    int seen = counters.mostRunning.load();
    while (now > seen && !counters.mostRunning.compare_exchange_weak(seen, now)) {
    }
    // Later jobs finish first, so taking them back in order has to wait for them.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * ((index * 7) % 5)));
    result = index * index;
    counters.worked.fetch_add(1);
    counters.running.fetch_sub(1);
  }
  int index;
  int result = -1;
  Counters &counters;
};

// A gate the test opens: jobs that wait at it are still running when the test cancels,
// whatever the speed of the machine.
struct Gate {
  void open() {
    std::lock_guard<std::mutex> guard(mutex);
    opened = true;
    changed.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [this] { return opened; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
};

class GatedJob : public SleepyJob {
public:
  GatedJob(int i, Counters &c, Gate &g) : SleepyJob(i, c), gate(g) {}
  void work() override {
    gate.pass();
    SleepyJob::work();
  }
  Gate &gate;
};

class ThrowingJob : public OrderedJob {
public:
  void work() override { throw std::bad_alloc(); }
};

TEST(OrderedJobQueue, JobsComeBackInTheOrderTheyWentIn) {
  for (int workers : {1, 2, 8}) {
    Counters counters;
    OrderedJobQueue queue(nullptr, workers, 2 * workers);
    EXPECT_EQ(queue.getNumWorkers(), workers);
    std::vector<int> order;
    int mostOut = 0;
    auto takeOne = [&]() {
      std::unique_ptr<OrderedJob> job = queue.takeOldest();
      ASSERT_NE(job, nullptr);
      auto *sleepy = static_cast<SleepyJob *>(job.get());
      EXPECT_EQ(sleepy->result, sleepy->index * sleepy->index);
      EXPECT_FALSE(job->threw);
      order.push_back(sleepy->index);
    };
    for (int i = 0; i < 60; ++i) {
      while (queue.full()) takeOne();
      queue.push(std::make_unique<SleepyJob>(i, counters));
      mostOut = std::max(mostOut, queue.inFlight());
    }
    while (queue.inFlight() > 0) takeOne();
    EXPECT_EQ(queue.takeOldest(), nullptr);
    ASSERT_EQ(order.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_LE(mostOut, 2 * workers);
    EXPECT_LE(counters.mostRunning.load(), workers + 1); // the workers, and the owner helping
    EXPECT_EQ(counters.worked.load(), 60);
  }
}

TEST(OrderedJobQueue, ExceptionsMarkTheJobAndCancelledJobsAreNotWorked) {
  Counters counters;
  Gate gate;
  OrderedJobQueue queue(nullptr, 2, 50);
  queue.push(std::make_unique<ThrowingJob>());
  // The workers stop at the gate with the jobs they took, so most are still waiting to
  // start when the cancel comes.
  for (int i = 0; i < 40; ++i) queue.push(std::make_unique<GatedJob>(i, counters, gate));
  std::unique_ptr<OrderedJob> first = queue.takeOldest();
  EXPECT_TRUE(first->threw);
  queue.cancel();
  gate.open();
  int taken = 0, unworked = 0;
  while (std::unique_ptr<OrderedJob> job = queue.takeOldest()) {
    ++taken;
    unworked += static_cast<SleepyJob *>(job.get())->result < 0;
  }
  EXPECT_EQ(taken, 40);
  EXPECT_EQ(counters.worked.load() + unworked, 40);
  EXPECT_GE(unworked, 38); // no more than the two workers had started
  // Still usable after a cancel.
  queue.push(std::make_unique<SleepyJob>(3, counters));
  std::unique_ptr<OrderedJob> again = queue.takeOldest();
  EXPECT_EQ(static_cast<SleepyJob *>(again.get())->result, 9);
}

TEST(OrderedJobQueue, EndingWithJobsOutWaitsForTheRunningOnesOnly) {
  Counters counters;
  ThreadManager *manager = newThreadManager();
  {
    OrderedJobQueue queue(manager, 3, 100);
    for (int i = 0; i < 100; ++i) queue.push(std::make_unique<SleepyJob>(i, counters));
  }
  EXPECT_EQ(counters.running.load(), 0);
  EXPECT_LT(counters.worked.load(), 100);
  // The caller's manager serves the next queue.
  {
    OrderedJobQueue queue(manager, 2, 2);
    queue.push(std::make_unique<SleepyJob>(5, counters));
    EXPECT_EQ(static_cast<SleepyJob *>(queue.takeOldest().get())->result, 25);
  }
  deleteThreadManager(manager);
}

} // namespace
