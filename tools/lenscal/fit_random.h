#pragma once

#include <cstdint>

// The fitters' pseudo-random generator. It restarts from one fixed state at
// every fit, so fitting the same data always gives the same parameters. A
// 48-bit linear congruential step whose increment is stirred with the upper
// word of a sine of the state.
class FitRandom {
public:
  static constexpr uint64_t kStartState = 0xCBA8B5D0EFBull;

  // A value in [0, 1] (the top end only through rounding to single precision).
  double draw();
  // centre + (2u - 1) amplitude for the next draw u.
  double around(double centre, double amplitude) { return centre + (2.0 * draw() - 1.0) * amplitude; }

  uint64_t state() const { return state_; }

private:
  uint64_t state_ = kStartState;
};
