#pragma once

// An unnamed event: manual reset stays signalled until reset; automatic reset lets one
// waiter through and clears itself.

#include <condition_variable>
#include <mutex>

namespace KUtils {

class Event {
public:
  explicit Event(bool manualReset);
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;

  void set();
  void reset();
  // Waits until signalled or timeoutMs pass (negative: no limit). True when signalled.
  bool wait(int timeoutMs = -1);
  bool isSet();

private:
  std::mutex mutex;
  std::condition_variable condition;
  bool manualReset;
  bool signalled = false;
};

} // namespace KUtils
