#pragma once

// Where a time falls among a property's samples, for reading a value at any time: the
// sample at or before it, the sample at or after it and the fraction between them. Times
// within 0.0001 of a sample (in seconds at the floor, as a fraction of the interval at the
// ceiling) snap to that sample, so that frame times that miss a sample time by rounding
// read that sample alone instead of blending in a neighbour by a hair.

#include <cstdint>

#include "alembic/time_sampling.h"

namespace KAlembic {

// Returns the fraction to blend the sample at ceilIndex in by (weights 1 - f and f); 0 means
// the sample at floorIndex alone, and then both indices name it. A count of 0 is taken as
// 1. Times before the first or after the last sample give that sample.
double getSampleInterval(double time, const TimeSampling &timeSampling, uint64_t numSamples, uint64_t &floorIndex,
                         uint64_t &ceilIndex);

} // namespace KAlembic
