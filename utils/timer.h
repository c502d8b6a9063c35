#pragma once

// A high-resolution interval timer on the monotonic clock. A Timer object is not shared
// between threads; its readings are reentrant.

#include <cstdint>

namespace KUtils {

// Where a Timer reads its counter. Both functions answer false when the counter is not
// available; a Timer over such a clock answers 0 to every reading.
struct TimerClock {
  bool (*readFrequency)(int64_t *ticksPerSecond);
  bool (*readCounter)(int64_t *ticks);
};

class Timer {
public:
  enum Unit { MILLISECONDS = 1, MICROSECONDS = 2, NANOSECONDS = 3 };

  Timer();
  explicit Timer(const TimerClock &clock);

  // Time from the start to now; now becomes the new start and lap point.
  int64_t restart(int unit);
  // Time from the start to now.
  int64_t elapsed(int unit);
  // Time from the last lap point (or the start) to now; now becomes the lap point.
  int64_t lap(int unit);
  // The finest unit the counter resolves (3, 2, 1), 0 when coarser than milliseconds.
  int resolutionUnit() const;
  int64_t nanosecondsPerTick() const;

  // ticks converted to a unit at a frequency; 0 for an unknown unit or no frequency.
  static int64_t ticksToUnit(int64_t ticks, int64_t frequency, int unit);

private:
  bool now(int64_t *ticks) const;

  const TimerClock *clock;
  int64_t frequency = 0;
  int64_t start = 0;
  int64_t last = 0;
};

} // namespace KUtils
