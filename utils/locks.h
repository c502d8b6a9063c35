#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The library's mutual-exclusion primitives.
//
// CriticalSection and SpinLock are recursive per thread. The word locks
// (RWSpinLock, CountingRWLock) are not: a thread that asks again for a word
// lock it holds spins without end. The word locks never wait in the kernel;
// they yield the processor every 20000 failed attempts.

namespace KUtils {

// A plain recursive mutex.
class CriticalSection {
public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

  void enter() { mutex_.lock(); }
  void leave() { mutex_.unlock(); }
  bool tryEnter() { return mutex_.try_lock(); }

private:
  std::recursive_mutex mutex_;
};

// A recursive mutex with a three-stage acquire: spin on non-blocking attempts,
// then attempts that give up the time slice, and only then a blocking wait.
// Short critical regions thus rarely reach the kernel.
class SpinLock {
public:
  static constexpr int kSpinAttempts = 1500;
  static constexpr int kYieldAttempts = 1500;

  SpinLock() = default;
  SpinLock(const SpinLock &) = delete;
  SpinLock &operator=(const SpinLock &) = delete;

  void lock();
  void unlock() { mutex_.unlock(); }
  bool tryLock() { return mutex_.try_lock(); }

private:
  std::recursive_mutex mutex_;
};

// A reader-writer lock in one 32-bit word with writer preference:
//   bit 31     a writer holds the lock
//   bit 30     a writer waits; arriving readers hold back
//   bits 0-29  readers holding the lock
class RWSpinLock {
public:
  static constexpr uint32_t kWriterBit = 0x80000000u;
  static constexpr uint32_t kWaitingBit = 0x40000000u;
  static constexpr uint32_t kReaderMask = 0x3FFFFFFFu;

  RWSpinLock() = default;
  RWSpinLock(const RWSpinLock &) = delete;
  RWSpinLock &operator=(const RWSpinLock &) = delete;

  void lockRead();
  void unlockRead();
  void lockWrite();
  void unlockWrite();
  // Frees the lock whatever its state; returns the word it held.
  uint32_t reset() { return word.exchange(0); }

  // The lock word itself; public so that its bit layout can be inspected.
  std::atomic<uint32_t> word{0};
};

// A reader-writer lock in one signed counter: readers add 1, a writer
// subtracts 10000, so the counter is negative while a writer holds it. No
// preference: a writer enters only when it finds the counter at 0. Sound
// while fewer than 10000 threads contend at once.
class CountingRWLock {
public:
  static constexpr int32_t kWriterWeight = 10000;

  CountingRWLock() = default;
  CountingRWLock(const CountingRWLock &) = delete;
  CountingRWLock &operator=(const CountingRWLock &) = delete;

  // Returns the counter after this reader's own increment.
  int32_t lockRead();
  void unlockRead() { counter.fetch_sub(1); }
  void lockWrite();
  void unlockWrite() { counter.fetch_add(kWriterWeight); }

  std::atomic<int32_t> counter{0};
};

// A reader-writer lock with one slot per worker thread, each slot on a cache
// line of its own, so that readers touch only their own line. The caller owns
// the slot index (the worker's index in its job); two threads never use one
// slot at once. A thread holding reads may take the write lock: its reads are
// set aside while it writes. The write lock nests.
class PerThreadRWLock {
public:
  struct alignas(128) Slot {
    SpinLock lock;
    // Changed without the lock only by the slot's own thread while it already
    // reads; atomic so that a writer polling it under the lock reads a value.
    std::atomic<int> readDepth{0};
    int savedReadDepth = 0;
  };

  PerThreadRWLock() = default;
  ~PerThreadRWLock();
  PerThreadRWLock(const PerThreadRWLock &) = delete;
  PerThreadRWLock &operator=(const PerThreadRWLock &) = delete;

  // Must be called before use and while nobody holds the lock.
  void init(int slotCount);

  void lockRead(int slot);
  // The same, returning the slot's read depth before the call.
  int lockReadDepth(int slot);
  void unlockRead(int slot);
  void lockWrite(int slot);
  void unlockWrite(int slot);

  int slotCount() const { return slotCount_; }
  int writeDepth() const { return writeDepth_; }
  int writerSlot() const { return writerSlot_; }
  Slot &slot(int i) { return slots_[i]; }
  const Slot &slot(int i) const { return slots_[i]; }

private:
  void freeSlots();

  SpinLock writerLock_;
  int writeDepth_ = 0;
  int writerSlot_ = -1;
  int slotCount_ = 0;
  Slot *slots_ = nullptr;
};

} // namespace KUtils
