#pragma once

#include <mutex>

// Holds a recursive mutex for a scope, with an early unlock that the destructor
// respects: a second unlock, or the destructor after one, does nothing.
class ScopedLock {
public:
  explicit ScopedLock(std::recursive_mutex &mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~ScopedLock() {
    if (!released_) mutex_->unlock();
  }
  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

  void unlock() {
    if (released_) return;
    mutex_->unlock();
    released_ = true;
  }

private:
  std::recursive_mutex *mutex_;
  bool released_ = false;
};
