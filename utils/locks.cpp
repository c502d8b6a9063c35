/*
 * Acquires and releases recursive and reader-writer locks, trying repeatedly before giving up the
 * processor. The two word locks keep their state in one atomic; each failed round goes through
 * backOff and looks at it afresh. PerThreadRWLock is built from SpinLocks instead: a reader takes
 * its own slot's lock just for the first and last level of its reads, while a writer holds
 * writerLock_ and the lock of each other slot until its outermost unlockWrite. Its init has to run
 * before a slot is used.
 */
#include "utils/locks.h"

#include <sched.h>

#include <new>

#include "utils/aligned_memory.h"

namespace KUtils {

namespace {

inline void pauseHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// The word locks' back-off after a failed attempt: one pause, and every
// 20000th failure gives up the processor instead of pausing again.
inline void backOff(int &failures) {
  pauseHint();
  if (++failures >= 20000) {
    failures = 0;
    sched_yield();
  } else {
    pauseHint();
  }
}

} // namespace

void SpinLock::lock() {
  for (int i = 0; i < kSpinAttempts; ++i) {
    if (mutex_.try_lock()) return;
  }
  for (int i = 0; i < kYieldAttempts; ++i) {
    if (mutex_.try_lock()) return;
    sched_yield();
  }
  mutex_.lock();
}

void RWSpinLock::lockRead() {
  int failures = 0;
  for (;;) {
    uint32_t w = word.load(std::memory_order_relaxed);
    if ((w & (kWriterBit | kWaitingBit)) == 0 && word.compare_exchange_strong(w, w + 1, std::memory_order_acquire))
      return;
    backOff(failures);
  }
}

void RWSpinLock::unlockRead() {
  int failures = 0;
  for (;;) {
    uint32_t w = word.load(std::memory_order_relaxed);
    // With no reader counted there is nothing to give back; 0 - 1 would set the flag bits too.
    if ((w & kReaderMask) == 0) return;
    uint32_t next = ((w & kReaderMask) - 1) | (w & kWaitingBit);
    if (word.compare_exchange_strong(w, next, std::memory_order_release)) return;
    backOff(failures);
  }
}

void RWSpinLock::lockWrite() {
  int failures = 0;
  for (;;) {
    uint32_t w = word.load(std::memory_order_relaxed);
    if ((w & kReaderMask) == 0 && (w & kWriterBit) == 0) {
      // Storing kWriterBit alone also wipes the waiting mark. Another waiting writer sets it again
      // on a later round, giving 0xC0000000, and unlockWrite then leaves 0x40000000.
      if (word.compare_exchange_strong(w, kWriterBit, std::memory_order_acquire)) return;
    } else if ((w & kWaitingBit) == 0) {
      // Mark the wait so that no new reader enters; whether it stuck does not
      // matter, the next round looks again.
      word.compare_exchange_strong(w, w | kWaitingBit);
    }
    backOff(failures);
  }
}

void RWSpinLock::unlockWrite() {
  // Keep a waiting writer's mark; the holder bit and the count go.
  uint32_t w = word.load(std::memory_order_relaxed);
  while (!word.compare_exchange_weak(w, w & kWaitingBit, std::memory_order_release)) {
  }
}

int32_t CountingRWLock::lockRead() {
  int failures = 0;
  for (;;) {
    int32_t now = counter.fetch_add(1, std::memory_order_acquire) + 1;
    // Negative means a writer's 10000 is in the counter, e.g. 0 - 10000 + 1 = -9999, so the
    // increment is taken back.
    if (now >= 0) return now;
    counter.fetch_sub(1);
    backOff(failures);
  }
}

void CountingRWLock::lockWrite() {
  int failures = 0;
  for (;;) {
    // fetch_sub returns the old value: with 3 readers that is 3, so the counter drops to -9997 for
    // a moment and is then restored.
    if (counter.fetch_sub(kWriterWeight, std::memory_order_acquire) == 0) return;
    counter.fetch_add(kWriterWeight);
    backOff(failures);
  }
}

PerThreadRWLock::~PerThreadRWLock() { freeSlots(); }

void PerThreadRWLock::freeSlots() {
  if (!slots_) return;
  for (int i = 0; i < slotCount_; ++i) slots_[i].~Slot();
  alignedFree128(slots_);
  slots_ = nullptr;
  slotCount_ = 0;
}

void PerThreadRWLock::init(int slotCount) {
  freeSlots();
  if (slotCount <= 0) return;
  void *mem = alignedMalloc128(sizeof(Slot) * static_cast<size_t>(slotCount));
  if (!mem) throw std::bad_alloc();
  slots_ = static_cast<Slot *>(mem);
  for (int i = 0; i < slotCount; ++i) new (&slots_[i]) Slot();
  slotCount_ = slotCount;
}

void PerThreadRWLock::lockRead(int slot) { lockReadDepth(slot); }

int PerThreadRWLock::lockReadDepth(int slot) {
  Slot &s = slots_[slot];
  int depth = s.readDepth.load(std::memory_order_relaxed);
  // While the depth is above 0 no other thread's writer gets past this slot, so a nested read
  // needs no lock.
  if (depth > 0) {
    s.readDepth.store(depth + 1, std::memory_order_relaxed);
    return depth;
  }
  // Waits here while a writer holds this slot's lock.
  s.lock.lock();
  s.readDepth.store(depth + 1, std::memory_order_relaxed);
  s.lock.unlock();
  return depth;
}

void PerThreadRWLock::unlockRead(int slot) {
  Slot &s = slots_[slot];
  int depth = s.readDepth.load(std::memory_order_relaxed);
  if (depth > 1) {
    s.readDepth.store(depth - 1, std::memory_order_relaxed);
    return;
  }
  s.lock.lock();
  s.readDepth.store(depth - 1, std::memory_order_relaxed);
  s.lock.unlock();
}

void PerThreadRWLock::lockWrite(int slot) {
  Slot &own = slots_[slot];
  int remembered = own.readDepth.load(std::memory_order_relaxed);
  own.lock.lock();
  // Own reads are dropped before the wait for writerLock_; two readers that both want to write
  // would otherwise wait for each other without end. Another writer may run in between, so data
  // read earlier can be stale.
  own.readDepth.store(0, std::memory_order_relaxed);
  own.lock.unlock();

  writerLock_.lock(); // held until the matching unlockWrite
  if (writerSlot_ == slot) {
    ++writeDepth_;
    return;
  }
  own.savedReadDepth = remembered;
  for (int i = 0; i < slotCount_; ++i) {
    if (i == slot) continue;
    Slot &s = slots_[i];
    s.lock.lock();
    while (s.readDepth.load(std::memory_order_relaxed) != 0) {
      // The lock is let go between polls because the reader needs it to drop its last read. Once
      // the depth is 0 it stays held, which keeps new readers out.
      s.lock.unlock();
      sched_yield();
      s.lock.lock();
    }
  }
  ++writeDepth_;
  writerSlot_ = slot;
}

void PerThreadRWLock::unlockWrite(int slot) {
  if (--writeDepth_ == 0) {
    writerSlot_ = -1;
    Slot &own = slots_[slot];
    // Restored while writerLock_ is still held, so the next writer finds these reads and waits for
    // them.
    own.readDepth.store(own.savedReadDepth, std::memory_order_relaxed);
    for (int i = 0; i < slotCount_; ++i) {
      if (i != slot) slots_[i].lock.unlock();
    }
  }
  writerLock_.unlock();
}

} // namespace KUtils
