#include "utils/event.h"

#include <chrono>

namespace KUtils {

Event::Event(bool manualReset_) : manualReset(manualReset_) {}

void Event::set() {
  // Notify while still holding the lock: a waiter that wakes may destroy the event at once,
  // so the signalling thread must be done with it before the waiter can return.
  std::lock_guard<std::mutex> lock(mutex);
  signalled = true;
  if (manualReset)
    condition.notify_all();
  else
    condition.notify_one();
}

void Event::reset() {
  std::lock_guard<std::mutex> lock(mutex);
  signalled = false;
}

bool Event::isSet() {
  std::lock_guard<std::mutex> lock(mutex);
  return signalled;
}

bool Event::wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  if (timeoutMs < 0)
    condition.wait(lock, [this] { return signalled; });
  else if (!condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled; }))
    return false;
  if (!manualReset) signalled = false;
  return true;
}

} // namespace KUtils
