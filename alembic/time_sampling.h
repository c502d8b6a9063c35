#pragma once

// When the samples of a property fall. Three kinds:
// - uniform: one stored time (the first sample's) and a time per cycle; sample i falls at
//   start + i * timePerCycle;
// - cyclic: n stored times within one cycle, repeated every timePerCycle;
// - acyclic: every sample's time stored.

#include <cstdint>
#include <utility>
#include <vector>

#include "utils/error_chain.h"

namespace KAlembic {

enum class TimeSamplingKind { Uniform, Cyclic, Acyclic };

class TimeSampling {
public:
  // The time per cycle that marks an acyclic sampling in archives (the largest double
  // divided by 32).
  static constexpr double kAcyclicTimePerCycle = 1.7976931348623157e308 / 32.0;

  TimeSampling() = default; // uniform, 1 s per cycle, from 0
  // Checks what an archive stores: at least one time, all finite and strictly increasing,
  // a positive time per cycle, and for a cyclic sampling a cycle longer than its times.
  static KUtils::ErrorChain make(double timePerCycle, std::vector<double> storedTimes, TimeSampling &out);

  TimeSamplingKind kind() const { return type; }
  double timePerCycle() const { return cycle; }
  // Samples per cycle: 1 for uniform, the stored count for cyclic, 0 for acyclic.
  uint32_t samplesPerCycle() const;
  const std::vector<double> &storedTimes() const { return times; }
  double startTime() const { return times.front(); }

  // The time of sample index (an acyclic sampling holds its last time past its end).
  double sampleTime(uint64_t index) const;
  // The sample at or before t (the first when t is before it) and the sample at or after t
  // (the last when t is past it), among numSamples samples (0 is taken as 1). A time within
  // a billionth of a second of a sample's counts as that sample's, so that times computed
  // from frame numbers find their sample despite rounding.
  std::pair<uint64_t, double> floorIndex(double t, uint64_t numSamples) const;
  std::pair<uint64_t, double> ceilIndex(double t, uint64_t numSamples) const;
  // The sample nearest to t.
  std::pair<uint64_t, double> nearIndex(double t, uint64_t numSamples) const;

private:
  uint64_t lastIndex(uint64_t numSamples) const;

  TimeSamplingKind type = TimeSamplingKind::Uniform;
  double cycle = 1.0;
  std::vector<double> times{0.0};
};

} // namespace KAlembic
