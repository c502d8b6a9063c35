/*
 * Measures time as differences between readings of a tick counter and converts them to
 * milliseconds, microseconds or nanoseconds. The constructor tries both functions of the clock
 * once; a frequency of 0 then marks a clock that failed, and now() refuses without calling it.
 * restart and lap move the stored points while elapsed leaves them, and the two take the result
 * and the new point from one counter reading, so no ticks are lost between intervals.
 */
#include "utils/timer.h"

#include <ctime>

namespace KUtils {

namespace {

bool monotonicFrequency(int64_t *ticksPerSecond) {
  *ticksPerSecond = 1000000000;
  return true;
}

bool monotonicCounter(int64_t *ticks) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ticks = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return true;
}

const TimerClock kSystemClock = {monotonicFrequency, monotonicCounter};

} // namespace

Timer::Timer() : Timer(kSystemClock) {}

// Only the address of the clock is kept, so the clock must outlive the Timer.
Timer::Timer(const TimerClock &clock_) : clock(&clock_) {
  int64_t f = 0, now = 0;
  if (!clock->readFrequency || !clock->readCounter || !clock->readFrequency(&f) || !clock->readCounter(&now) ||
      f <= 0) {
    frequency = 0;
    return;
  }
  frequency = f;
  start = now;
  last = now;
}

bool Timer::now(int64_t *ticks) const { return frequency > 0 && clock->readCounter(ticks); }

int64_t Timer::ticksToUnit(int64_t ticks, int64_t frequency, int unit) {
  int64_t scale;
  switch (unit) {
  case MILLISECONDS: scale = 1000; break;
  case MICROSECONDS: scale = 1000000; break;
  case NANOSECONDS: scale = 1000000000; break;
  default: return 0;
  }
  if (frequency <= 0) return 0;
  // Multiply first for exactness, in 128 bits: with a nanosecond counter the 64-bit
  // product would overflow after nine seconds.
  return static_cast<int64_t>(static_cast<__int128>(ticks) * scale / frequency);
}

int64_t Timer::restart(int unit) {
  int64_t t = 0;
  if (!now(&t)) return 0;
  const int64_t result = ticksToUnit(t - start, frequency, unit);
  start = t;
  last = t;
  return result;
}

int64_t Timer::elapsed(int unit) {
  int64_t t = 0;
  if (!now(&t)) return 0;
  return ticksToUnit(t - start, frequency, unit);
}

int64_t Timer::lap(int unit) {
  int64_t t = 0;
  if (!now(&t)) return 0;
  const int64_t result = ticksToUnit(t - last, frequency, unit);
  last = t;
  return result;
}

int Timer::resolutionUnit() const {
  if (frequency > 999999999) return 3;
  if (frequency > 999999) return 2;
  if (frequency > 999) return 1;
  return 0;
}

// Whole division: 3000000 ticks a second give 333, and a counter faster than one tick a nanosecond
// gives 0.
int64_t Timer::nanosecondsPerTick() const { return frequency > 0 ? 1000000000 / frequency : 0; }

} // namespace KUtils
