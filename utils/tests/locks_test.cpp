/*
 * Tests locks and aligned memory by their visible state: the lock word, reader counters, slot
 * depths and addresses. Where a lock must keep others out, a second thread tries it, since the
 * owner of a recursive lock would simply get in again. The cases with a waiting thread let go of
 * what blocks it before they join it, or the test would hang.
 */
#include "utils/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "utils/aligned_memory.h"

using KUtils::RWSpinLock;

namespace {

constexpr uint32_t W = RWSpinLock::kWriterBit;
constexpr uint32_t P = RWSpinLock::kWaitingBit;

// Operations on a raw lock word that must finish at once, and the word they
// leave behind.
TEST(RWSpinLock, BitLayout) {
  struct Case {
    const char *name;
    uint32_t before;
    void (RWSpinLock::*op)();
    uint32_t after;
  };
  const Case cases[] = {
      {"read on free", 0, &RWSpinLock::lockRead, 1},
      {"read beside readers", 3, &RWSpinLock::lockRead, 4},
      {"unlockRead on no readers", 0, &RWSpinLock::unlockRead, 0},
      {"unlockRead on waiting mark alone", P, &RWSpinLock::unlockRead, P},
      {"unlockRead keeps waiting mark", P | 2, &RWSpinLock::unlockRead, P | 1},
      {"unlockRead last reader", 1, &RWSpinLock::unlockRead, 0},
      {"write on free", 0, &RWSpinLock::lockWrite, W},
      {"write clears waiting mark", P, &RWSpinLock::lockWrite, W},
      {"unlockWrite keeps waiting mark", W | P, &RWSpinLock::unlockWrite, P},
      {"unlockWrite", W, &RWSpinLock::unlockWrite, 0},
  };
  for (const auto &c : cases) {
    RWSpinLock lock;
    // The word is set by hand and no other thread takes part, so an operation that waited would
    // hang here. For example P | 2 is two readers and a waiting mark; one unlockRead leaves P | 1.
    lock.word = c.before;
    (lock.*c.op)();
    EXPECT_EQ(lock.word.load(), c.after) << c.name;
  }
  RWSpinLock lock;
  lock.word = W | P | 5;
  EXPECT_EQ(lock.reset(), W | P | 5);
  EXPECT_EQ(lock.word.load(), 0u);
}

// A reader waits while the waiting mark is set, and enters once it goes.
TEST(RWSpinLock, WaitingMarkKeepsReadersOut) {
  RWSpinLock lock;
  lock.word = P;
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    lock.lockRead();
    entered = true;
  });
  // The pause gives a wrong entry time to show; a correct lock passes whatever the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  lock.word.fetch_and(~P);
  reader.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(lock.word.load(), 1u);
}

// A writer that finds readers marks its wait, then takes the lock when the
// readers are gone.
TEST(RWSpinLock, WriterMarksItsWait) {
  RWSpinLock lock;
  lock.lockRead();
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    lock.lockWrite();
    writing = true;
    lock.unlockWrite();
  });
  while ((lock.word.load() & P) == 0) std::this_thread::yield();
  // The read lock is still held here, so the writer can have done no more than set its mark.
  EXPECT_FALSE(writing.load());
  lock.unlockRead();
  writer.join();
  EXPECT_TRUE(writing.load());
  // Zero shows that taking the lock cleared the mark, as unlockWrite alone would have kept it.
  EXPECT_EQ(lock.word.load(), 0u);
}

TEST(CountingRWLock, Counter) {
  KUtils::CountingRWLock lock;
  EXPECT_EQ(lock.lockRead(), 1);
  EXPECT_EQ(lock.lockRead(), 2);
  lock.unlockRead();
  lock.unlockRead();
  lock.lockWrite();
  // With no readers a writer takes the counter from 0 to -10000, so its sign tells a writer from
  // readers.
  EXPECT_EQ(lock.counter.load(), -10000);
  lock.unlockWrite();
  EXPECT_EQ(lock.counter.load(), 0);
}

TEST(CriticalSectionAndSpinLock, AreRecursive) {
  KUtils::CriticalSection cs;
  cs.enter();
  EXPECT_TRUE(cs.tryEnter());
  cs.leave();
  cs.leave();

  KUtils::SpinLock spin;
  spin.lock();
  spin.lock();
  // A successful tryLock counts as a further level, hence the three unlocks before another thread
  // can get in.
  EXPECT_TRUE(spin.tryLock());
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = spin.tryLock(); }).join();
  EXPECT_FALSE(otherGotIt);
  spin.unlock();
  spin.unlock();
  spin.unlock();
  std::thread([&] {
    otherGotIt = spin.tryLock();
    if (otherGotIt) spin.unlock();
  }).join();
  EXPECT_TRUE(otherGotIt);

  bool csOther = true;
  cs.enter();
  std::thread([&] { csOther = cs.tryEnter(); }).join();
  EXPECT_FALSE(csOther);
  cs.leave();
}

TEST(PerThreadRWLock, ReadsAreSetAsideWhileTheSameSlotWrites) {
  KUtils::PerThreadRWLock lock;
  lock.init(4);
  EXPECT_EQ(lock.slotCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(&lock.slot(i)) % 128, 0u);

  lock.lockRead(2);
  EXPECT_EQ(lock.lockReadDepth(2), 1);
  // lockReadDepth answers with the depth before its own entry, 1 here, while the slot already
  // counts 2.
  EXPECT_EQ(lock.slot(2).readDepth.load(), 2);

  // The same slot holds two reads, yet the write lock must not wait for them: they move to
  // savedReadDepth, and the last unlockWrite puts them back.
  lock.lockWrite(2);
  EXPECT_EQ(lock.slot(2).readDepth.load(), 0);
  EXPECT_EQ(lock.slot(2).savedReadDepth, 2);
  EXPECT_EQ(lock.writerSlot(), 2);
  lock.lockWrite(2);
  EXPECT_EQ(lock.writeDepth(), 2);

  lock.unlockWrite(2);
  EXPECT_EQ(lock.writeDepth(), 1);
  // Other slots stay locked after the first unlockWrite.
  bool got = true;
  std::thread([&] { got = lock.slot(0).lock.tryLock(); }).join();
  EXPECT_FALSE(got);

  lock.unlockWrite(2);
  EXPECT_EQ(lock.writeDepth(), 0);
  EXPECT_EQ(lock.writerSlot(), -1);
  EXPECT_EQ(lock.slot(2).readDepth.load(), 2);
  std::thread([&] {
    auto &s = lock.slot(0);
    got = s.lock.tryLock();
    if (got) s.lock.unlock();
  }).join();
  EXPECT_TRUE(got);

  lock.unlockRead(2);
  lock.unlockRead(2);
  EXPECT_EQ(lock.slot(2).readDepth.load(), 0);

  lock.init(2); // re-initialising replaces the slots
  EXPECT_EQ(lock.slotCount(), 2);
}

TEST(PerThreadRWLock, WriterWaitsForReadersOfOtherSlots) {
  KUtils::PerThreadRWLock lock;
  lock.init(2);
  // Unlike a read in the writer's own slot, this one in slot 1 must hold up the writer of slot 0.
  lock.lockRead(1);
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    lock.lockWrite(0);
    writing = true;
    lock.unlockWrite(0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writing.load());
  lock.unlockRead(1);
  writer.join();
  EXPECT_TRUE(writing.load());
}

TEST(AlignedMalloc, AlignmentAndStoredAddress) {
  for (size_t alignment : {0, 1, 4, 8, 16, 64, 128, 4096}) {
    for (size_t size : {0, 1, 100, 1000}) {
      void *p = KUtils::alignedMalloc(size, alignment);
      ASSERT_NE(p, nullptr);
      size_t a = alignment < 8 ? 8 : alignment;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % a, 0u) << alignment;
      void *raw;
      memcpy(&raw, static_cast<char *>(p) - 8, sizeof raw);
      // The 8 bytes before the block hold the address of the raw allocation, which must start at
      // least 8 bytes lower for that store to lie inside it.
      EXPECT_LE(static_cast<char *>(raw) + 8, static_cast<char *>(p));
      memset(p, 0xAB, size); // the whole requested size is usable
      KUtils::alignedFree(p);
    }
  }
  void *p = KUtils::alignedMalloc128(300);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 127u, 0u);
  KUtils::alignedFree128(p);
  KUtils::alignedFree(nullptr);
  KUtils::alignedFree128(nullptr);
  // Adding room for the alignment to this size would pass SIZE_MAX, and a wrapped sum would ask
  // for a tiny block; null is expected instead.
  EXPECT_EQ(KUtils::alignedMalloc(SIZE_MAX - 16, 128), nullptr);
}

TEST(AlignedAllocator, VectorDataOnTheBoundaryAsItGrows) {
  std::vector<double, KUtils::AlignedAllocator<double, 64>> v;
  // Small blocks and ones the C heap maps on their own (16 bytes past a page).
  for (size_t n : {1, 7, 100, 5000, 40000, 300000}) {
    const size_t before = v.size();
    // New elements take the value n, so the next round can check the last one: growing from 7 to
    // 100 must keep v[6] at 7.
    v.resize(n, static_cast<double>(n));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 64, 0u) << n;
    if (before > 0) EXPECT_EQ(v[before - 1], static_cast<double>(before)) << n; // kept across the move
    EXPECT_EQ(v[n - 1], static_cast<double>(n));
  }
  KUtils::AlignedAllocator<double, 64> a;
  // SIZE_MAX / 4 doubles of 8 bytes overflow size_t, which has its own exception. SIZE_MAX / 8 of
  // them make SIZE_MAX - 7 bytes, a size that fits but cannot be had.
  EXPECT_THROW(a.allocate(SIZE_MAX / 4), std::bad_array_new_length);
  EXPECT_THROW(a.allocate(SIZE_MAX / 8), std::bad_alloc);
}

} // namespace
