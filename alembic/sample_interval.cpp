/*
 * Brackets a time between two samples and collapses the pair to one index when the time is close
 * enough to either.
 */
#include "alembic/sample_interval.h"

#include <cmath>

namespace KAlembic {

namespace {
// Strict comparisons: a difference of exactly this much does not snap.
constexpr double kSnap = 0.0001;
} // namespace

double getSampleInterval(double time, const TimeSampling &timeSampling, uint64_t numSamples, uint64_t &floorIndex,
                         uint64_t &ceilIndex) {
  const uint64_t n = numSamples ? numSamples : 1;
  const auto floor = timeSampling.floorIndex(time, n);
  floorIndex = ceilIndex = floor.first;
  if (std::fabs(time - floor.second) < kSnap) return 0.0;
  const auto ceil = timeSampling.ceilIndex(time, n);
  // With one index for both there is no interval, and the division below would be by zero.
  if (ceil.first == floor.first) return 0.0;
  ceilIndex = ceil.first;
  const double fraction = (time - floor.second) / (ceil.second - floor.second);
  // With samples at 0 and 0.5, time 0.49996 gives 0.99992 and snaps up.
  if (std::fabs(1.0 - fraction) < kSnap) {
    floorIndex = ceil.first;
    return 0.0;
  }
  return fraction;
}

} // namespace KAlembic
