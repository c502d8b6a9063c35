/*
 * Validates stored sample times and converts between sample indexes and times. make settles the
 * kind once, and sampleTime then hides the differences between kinds, so both searches can treat
 * the samples as one increasing list. The searches clamp to the range set by lastIndex, and
 * nearIndex picks between their results.
 */
#include "alembic/time_sampling.h"

#include <cmath>

namespace KAlembic {

namespace {
constexpr double kTimeTolerance = 1e-9;
}

KUtils::ErrorChain TimeSampling::make(double timePerCycle, std::vector<double> storedTimes, TimeSampling &out) {
  const char *context = "time sampling";
  if (storedTimes.empty()) return KUtils::ErrorChain(context, 2, "no stored times");
  for (size_t i = 0; i < storedTimes.size(); ++i) {
    if (!std::isfinite(storedTimes[i])) return KUtils::ErrorChain(context, 2, "stored time %zu is not a number", i);
    // Strict increase is what lets the binary searches below work, so equal neighbours are refused
    // too.
    if (i > 0 && !(storedTimes[i - 1] < storedTimes[i]))
      return KUtils::ErrorChain(context, 2, "stored times do not increase at %zu", i);
  }
  // Written as a negation so that NaN, which fails every ordering comparison, is refused as well.
  if (!(timePerCycle > 0.0) || !std::isfinite(timePerCycle))
    return KUtils::ErrorChain(context, 2, "time per cycle %g is not positive", timePerCycle);
  // Filled apart from out, which therefore stays unchanged when a check fails.
  TimeSampling result;
  result.cycle = timePerCycle;
  // Tested before the count, so a single stored time can still be acyclic.
  if (timePerCycle == kAcyclicTimePerCycle)
    result.type = TimeSamplingKind::Acyclic;
  else if (storedTimes.size() == 1)
    result.type = TimeSamplingKind::Uniform;
  else {
    result.type = TimeSamplingKind::Cyclic;
    // With times 0 and 1 and a cycle of 1, samples 1 and 2 would both fall at 1, hence the strict
    // comparison.
    if (!(storedTimes.back() - storedTimes.front() < timePerCycle))
      return KUtils::ErrorChain(context, 2, "cyclic times span more than their cycle");
  }
  result.times = std::move(storedTimes);
  out = std::move(result);
  return {};
}

uint32_t TimeSampling::samplesPerCycle() const {
  switch (type) {
  case TimeSamplingKind::Uniform: return 1;
  case TimeSamplingKind::Cyclic: return uint32_t(times.size());
  default: return 0;
  }
}

double TimeSampling::sampleTime(uint64_t index) const {
  switch (type) {
  case TimeSamplingKind::Uniform: return times[0] + cycle * double(index);
  case TimeSamplingKind::Cyclic: {
    const uint64_t n = times.size();
    // For times 0.75 and 1.25 with cycle 1, index 2 gives 0.75 + 1 = 1.75.
    return times[index % n] + cycle * double(index / n);
  }
  default: return times[index < times.size() ? index : times.size() - 1];
  }
}

uint64_t TimeSampling::lastIndex(uint64_t numSamples) const {
  // Taking 0 as 1 keeps the unsigned subtraction from wrapping.
  uint64_t last = (numSamples ? numSamples : 1) - 1;
  // An acyclic sampling has no times past its stored ones.
  if (type == TimeSamplingKind::Acyclic && last >= times.size()) last = times.size() - 1;
  return last;
}

std::pair<uint64_t, double> TimeSampling::floorIndex(double t, uint64_t numSamples) const {
  const uint64_t last = lastIndex(numSamples);
  // Binary search for the last sample whose time is not after t; sample times increase
  // with the index in every kind.
  if (!(t >= sampleTime(0) - kTimeTolerance)) return {0, sampleTime(0)};
  uint64_t lo = 0, hi = last;
  while (lo < hi) {
    // Rounds up: with lo 0 and hi 1, rounding down would pick 0 again and never end.
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (sampleTime(mid) <= t + kTimeTolerance)
      lo = mid;
    else
      hi = mid - 1;
  }
  return {lo, sampleTime(lo)};
}

std::pair<uint64_t, double> TimeSampling::ceilIndex(double t, uint64_t numSamples) const {
  const uint64_t last = lastIndex(numSamples);
  if (!(t <= sampleTime(last) + kTimeTolerance)) return {last, sampleTime(last)};
  // The first sample whose time is not before t.
  uint64_t lo = 0, hi = last;
  while (lo < hi) {
    // Rounds down, so hi = mid always shrinks the range.
    const uint64_t mid = lo + (hi - lo) / 2;
    if (sampleTime(mid) >= t - kTimeTolerance)
      hi = mid;
    else
      lo = mid + 1;
  }
  return {lo, sampleTime(lo)};
}

std::pair<uint64_t, double> TimeSampling::nearIndex(double t, uint64_t numSamples) const {
  const auto floor = floorIndex(t, numSamples);
  const auto ceil = ceilIndex(t, numSamples);
  // A tie goes to the earlier sample.
  return std::fabs(t - floor.second) <= std::fabs(ceil.second - t) ? floor : ceil;
}

} // namespace KAlembic
