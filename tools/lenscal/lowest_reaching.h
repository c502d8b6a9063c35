#pragma once

// The lowest row a source row's corrected positions reach, for the streamed correction's
// bound on the rows it holds: one build per processor level, each giving the same minimum.

#include "utils/cpu_level.h"
#include "utils/dvector2.h"

// The lowest y of the n positions t in [-1, right) x [-1, bottom), bottom when none lies
// there (a NaN lies nowhere), worked out at the given level (one the processor has).
double lowestReaching(KUtils::CpuLevel level, const KUtils::DVector2 *t, int n, double right, double bottom);
