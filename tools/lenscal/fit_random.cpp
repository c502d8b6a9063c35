/*
 * Moves the generator's 48-bit state on once per draw and derives the returned value from the new
 * state.
 */
#include "tools/lenscal/fit_random.h"

#include <cmath>
#include <cstring>

double FitRandom::draw() {
  const uint64_t p = state_ * 0x5DEECE66Dull;
  const int64_t t = static_cast<int64_t>(p + 11) >> 16;
  const double s = std::sin(static_cast<double>(t));
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  const uint64_t h = bits >> 32;
  state_ = (p + 11 + h) & ((uint64_t(1) << 48) - 1);
  // Shifting by 18 keeps the state's top 30 bits, and the factor is 2^-30.
  const float u = static_cast<float>(static_cast<double>(state_ >> 18) * (1.0 / 1073741824.0));
  return u;
}
