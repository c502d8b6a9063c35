// Eight threads hammer every lock kind. The protected data are plain
// (non-atomic) fields, so a lock that lets two writers, or a reader and a
// writer, in at once shows up as a wrong total or a torn pair, and as a data
// race under the thread sanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/locks.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 4000;

template <typename Body> void runThreads(Body body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto &th : threads) th.join();
}

// Two fields that a writer changes together; a reader must never see them
// apart.
struct Pair {
  long a = 0;
  long b = 0;
};

TEST(LocksThreads, SpinLockAndCriticalSectionExcludeAndNest) {
  KUtils::SpinLock spin;
  KUtils::CriticalSection cs;
  long spinTotal = 0;
  long csTotal = 0;
  runThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      spin.lock();
      spin.lock(); // recursive entry by the owner
      ++spinTotal;
      spin.unlock();
      spin.unlock();

      if (i % 2 == 0) {
        cs.enter();
      } else {
        while (!cs.tryEnter()) std::this_thread::yield();
      }
      ++csTotal;
      cs.leave();
    }
  });
  EXPECT_EQ(spinTotal, long{kThreads} * kRounds);
  EXPECT_EQ(csTotal, long{kThreads} * kRounds);
}

TEST(LocksThreads, RWSpinLockReadersNeverSeeAHalfWrite) {
  KUtils::RWSpinLock lock;
  Pair data;
  std::atomic<int> torn{0};
  runThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if ((i + t) % 4 == 0) {
        lock.lockWrite();
        ++data.a;
        ++data.b;
        lock.unlockWrite();
      } else {
        lock.lockRead();
        if (data.a != data.b) ++torn;
        lock.unlockRead();
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(data.a, long{kThreads} * kRounds / 4);
  EXPECT_EQ(lock.word.load(), 0u);
}

TEST(LocksThreads, CountingRWLockReadersNeverSeeAHalfWrite) {
  KUtils::CountingRWLock lock;
  Pair data;
  std::atomic<int> torn{0};
  std::atomic<int> badCount{0};
  runThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if ((i + t) % 4 == 0) {
        lock.lockWrite();
        ++data.a;
        ++data.b;
        lock.unlockWrite();
      } else {
        int readers = lock.lockRead();
        if (readers < 1 || readers > kThreads) ++badCount;
        if (data.a != data.b) ++torn;
        lock.unlockRead();
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(badCount.load(), 0);
  EXPECT_EQ(data.a, long{kThreads} * kRounds / 4);
  EXPECT_EQ(lock.counter.load(), 0);
}

TEST(LocksThreads, PerThreadRWLockWithNestedReadsAndWrites) {
  KUtils::PerThreadRWLock lock;
  lock.init(kThreads);
  Pair data;
  std::atomic<int> torn{0};
  runThreads([&](int slot) {
    for (int i = 0; i < kRounds / 4; ++i) {
      lock.lockRead(slot);
      lock.lockRead(slot); // nested read without the slot lock
      if (data.a != data.b) ++torn;
      if ((i + slot) % 8 == 0) {
        // Upgrading while holding reads, with a nested write inside.
        lock.lockWrite(slot);
        ++data.a;
        lock.lockWrite(slot);
        ++data.b;
        lock.unlockWrite(slot);
        lock.unlockWrite(slot);
      }
      if (data.a != data.b) ++torn;
      lock.unlockRead(slot);
      lock.unlockRead(slot);
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(data.a, long{kThreads} * (kRounds / 4) / 8);
  EXPECT_EQ(data.a, data.b);
  EXPECT_EQ(lock.writerSlot(), -1);
  for (int s = 0; s < kThreads; ++s) EXPECT_EQ(lock.slot(s).readDepth.load(), 0);
}

} // namespace
