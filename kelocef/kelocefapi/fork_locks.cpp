#include "kelocef/kelocefapi/fork_locks.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace KeloCef {

namespace {

// A handful of process-wide locks register; more than this many are not held (and a fork
// is then no safer than before for them, as without this).
constexpr size_t kSlots = 32;

struct Slot {
  std::atomic<void *> lock{nullptr};
  void (*take)(void *) = nullptr;
  void (*give)(void *) = nullptr;
  void (*renew)(void *) = nullptr;
  std::atomic<bool> ready{false};
};

Slot slots[kSlots];
std::atomic<size_t> used{0};

std::atomic<void (*)()> makers[kSlots];
std::atomic<size_t> makersUsed{0};

void registerHandlers();

// What the fork's preparation took, given back after it in the same thread (the child's
// only thread is the one that forked).
struct Taken {
  void *lock;
  void (*give)(void *);
  void (*renew)(void *);
};
Taken taken[kSlots];
size_t takenCount = 0;

void beforeFork() {
  // Before any lock is taken: making an object may take them.
  const size_t m = makersUsed.load(std::memory_order_acquire);
  for (size_t i = 0; i < m && i < kSlots; ++i)
    if (void (*make)() = makers[i].load(std::memory_order_acquire)) make();
  takenCount = 0;
  const size_t n = used.load(std::memory_order_acquire);
  for (size_t i = 0; i < n && i < kSlots; ++i) {
    if (!slots[i].ready.load(std::memory_order_acquire)) continue;
    void *lock = slots[i].lock.load(std::memory_order_acquire);
    if (lock == nullptr) continue;
    slots[i].take(lock);
    taken[takenCount++] = {lock, slots[i].give, slots[i].renew};
  }
}

void afterForkInParent() {
  while (takenCount > 0) {
    --takenCount;
    taken[takenCount].give(taken[takenCount].lock);
  }
}

void afterForkInChild() {
  while (takenCount > 0) {
    --takenCount;
    taken[takenCount].renew(taken[takenCount].lock);
  }
}

void registerHandlers() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

} // namespace

void makeBeforeFork(void (*make)()) {
  registerHandlers();
  const size_t i = makersUsed.fetch_add(1, std::memory_order_acq_rel);
  if (i < kSlots) makers[i].store(make, std::memory_order_release);
}

namespace forklocks {

void add(void *lock, void (*take)(void *), void (*give)(void *), void (*renew)(void *)) {
  registerHandlers();
  const size_t i = used.fetch_add(1, std::memory_order_acq_rel);
  if (i >= kSlots) return;
  slots[i].take = take;
  slots[i].give = give;
  slots[i].renew = renew;
  slots[i].lock.store(lock, std::memory_order_release);
  slots[i].ready.store(true, std::memory_order_release);
}

void remove(void *lock) {
  const size_t n = used.load(std::memory_order_acquire);
  for (size_t i = 0; i < n && i < kSlots; ++i) {
    void *expected = lock;
    slots[i].lock.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }
}

} // namespace forklocks

} // namespace KeloCef
