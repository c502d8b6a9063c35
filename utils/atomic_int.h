#pragma once

#include <atomic>
#include <cstdint>

namespace KUtils {

class AtomicInt {
public:
  AtomicInt() = default;
  // Stores value and returns the old one, as one atomic step.
  int32_t exchange(int32_t value) { return v.exchange(value); }
  int32_t get() const { return v.load(); }

private:
  std::atomic<int32_t> v{0};
};

} // namespace KUtils
