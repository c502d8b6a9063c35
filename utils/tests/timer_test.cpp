/*
 * Checks interval timing against a counter the test controls. The fake clock's two functions read
 * shared globals, so each test sets frequency, ticks and success flag before it builds a timer,
 * then moves the ticks and compares readings with exact values. One test uses the system clock
 * instead and can only set lower bounds. The last test covers small wrappers for an atomic
 * integer, a file descriptor and the environment.
 */
#include "utils/timer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "utils/atomic_int.h"
#include "utils/close_handle.h"
#include "utils/crt_environment.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace KUtils;

namespace {

// A counter the test moves by hand.
int64_t fakeTicks = 0;
int64_t fakeFrequency = 0;
bool fakeWorks = true;

bool fakeReadFrequency(int64_t *f) {
  *f = fakeFrequency;
  return fakeWorks;
}
bool fakeReadCounter(int64_t *t) {
  *t = fakeTicks;
  return fakeWorks;
}
const TimerClock kFakeClock = {fakeReadFrequency, fakeReadCounter};

} // namespace

TEST(TimerTest, ReadingsOfAKnownCounter) {
  fakeWorks = true;
  fakeFrequency = 10000000; // 100 ns ticks
  fakeTicks = 5000;
  Timer t(kFakeClock);
  EXPECT_EQ(t.resolutionUnit(), 2);
  EXPECT_EQ(t.nanosecondsPerTick(), 100);

  fakeTicks += 12345678; // 1.2345678 s
  // 12345678 ticks of 100 ns are 1234567800 ns; coarser units drop the remainder, so 1234.5678 ms
  // reads as 1234.
  EXPECT_EQ(t.elapsed(Timer::MILLISECONDS), 1234);
  EXPECT_EQ(t.elapsed(Timer::MICROSECONDS), 1234567);
  EXPECT_EQ(t.elapsed(Timer::NANOSECONDS), 1234567800);
  // Units run from 1 to 3; 0 and 4 lie just outside and read as 0.
  EXPECT_EQ(t.elapsed(0), 0);
  EXPECT_EQ(t.elapsed(4), 0);
  // lap measures from the last lap point and moves it; elapsed does not.
  EXPECT_EQ(t.lap(Timer::MILLISECONDS), 1234);
  fakeTicks += 20000; // 2 ms
  EXPECT_EQ(t.lap(Timer::MICROSECONDS), 2000);
  // The fraction was kept: 1234.5678 + 2 gives 1236, and 1 ms more gives 1237 below.
  EXPECT_EQ(t.elapsed(Timer::MILLISECONDS), 1236);
  fakeTicks += 10000;
  EXPECT_EQ(t.restart(Timer::MILLISECONDS), 1237);
  EXPECT_EQ(t.elapsed(Timer::MILLISECONDS), 0);
  // A restart moves the lap point along with the start.
  EXPECT_EQ(t.lap(Timer::MILLISECONDS), 0);

  // A nanosecond reading of a long interval stays exact where ticks * 10^9 would
  // not fit in 64 bits.
  fakeTicks += 10000000LL * 3600 * 24 * 400; // 400 days
  // 400 days are 3.456e14 ticks; times 10^9 that is 3.456e23, far past the 64-bit limit of about
  // 9.2e18, while the result, 3.456e16, fits.
  EXPECT_EQ(t.elapsed(Timer::NANOSECONDS), 1000000000LL * 3600 * 24 * 400);
}

TEST(TimerTest, ResolutionTable) {
  struct Case {
    int64_t frequency;
    int unit;
    int64_t nsPerTick;
  } cases[] = {
      {1000000000, 3, 1}, {999999999, 2, 1},  {1000000, 2, 1000},
      {999999, 1, 1000},  {1000, 1, 1000000}, {999, 0, 1001001},
  };
  fakeWorks = true;
  for (const Case &c : cases) {
    fakeFrequency = c.frequency;
    Timer t(kFakeClock);
    EXPECT_EQ(t.resolutionUnit(), c.unit) << c.frequency;
    // The remainder is dropped here too: 10^9 / 999 is 1001001.001, read as 1001001.
    EXPECT_EQ(t.nanosecondsPerTick(), c.nsPerTick) << c.frequency;
  }
}

TEST(TimerTest, UnavailableCounterReadsZero) {
  fakeWorks = false;
  fakeFrequency = 1000;
  fakeTicks = 1;
  Timer t(kFakeClock);
  // The counter works again from here, yet the timer built while it failed must keep reading 0.
  fakeWorks = true;
  fakeTicks = 100000;
  for (int unit = 0; unit <= 4; ++unit) {
    EXPECT_EQ(t.elapsed(unit), 0);
    EXPECT_EQ(t.lap(unit), 0);
    EXPECT_EQ(t.restart(unit), 0);
  }
  EXPECT_EQ(t.resolutionUnit(), 0);
  EXPECT_EQ(t.nanosecondsPerTick(), 0);
  // A counter whose frequency reads as 0 is just as unavailable.
  fakeFrequency = 0;
  Timer z(kFakeClock);
  fakeTicks += 5;
  EXPECT_EQ(z.elapsed(Timer::NANOSECONDS), 0);
}

TEST(TimerTest, SystemClockMovesForward) {
  Timer t;
  EXPECT_EQ(t.resolutionUnit(), 3);
  EXPECT_EQ(t.nanosecondsPerTick(), 1);
  usleep(2000);
  const int64_t us = t.elapsed(Timer::MICROSECONDS);
  EXPECT_GE(us, 2000);
  // This reading is taken later than the one in us, which was cut to whole microseconds, so it
  // cannot be smaller.
  EXPECT_GE(t.elapsed(Timer::NANOSECONDS), us * 1000);
}

TEST(SmallWrappersTest, AtomicIntHandleAndEnvironment) {
  AtomicInt a;
  EXPECT_EQ(a.exchange(5), 0);
  EXPECT_EQ(a.exchange(-7), 5);
  EXPECT_EQ(a.get(), -7);

  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(closeHandle(fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(closeHandle(fd), -1);
  EXPECT_EQ(fd, -1);

  // A variable set after start-up is seen by getenv.
  setenv("KELO_TIMER_TEST_VAR", "42", 1);
  refreshCrtEnvironment();
  ASSERT_NE(getenv("KELO_TIMER_TEST_VAR"), nullptr);
  EXPECT_STREQ(getenv("KELO_TIMER_TEST_VAR"), "42");
}
