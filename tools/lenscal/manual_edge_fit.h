#pragma once

// The manual analysis's Analyze: the edges the user marked and kept become
// averaged points, normalised by the working image's centre and half
// diagonal, and k1 and k2 are fitted so that they become straight.

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/edge_tracing.h"
#include "tools/lenscal/model_fitting.h"
#include "utils/error_chain.h"

namespace manual_fit {

// Edges not removed by the user.
int visibleEdgeCount(const ManualAnalysisData &data);
// Whether two visible edges meet at roughly a right angle (|cos| < 0.25,
// about 75.5 to 104.5 degrees), as good results need.
bool hasPerpendicularPair(const ManualAnalysisData &data);

// One table per edge of `data` (whose edges are resampled already) of its
// resampled points normalised by the working size W x H: centre
// ((float)(W / 2), (float)(H / 2)), R = half the diagonal.
MarkedEdges normalisedEdges(const ManualAnalysisData &data, int workWidth, int workHeight);

// Fits the visible edges of `data` (erased points left out, resampled in
// 100 divisions of the working image's diagonal) and, when the fit gives
// finite parameters, writes them into `entry` with flags bits 0 and 1 set.
// A failed fit leaves the entry unchanged and is returned.
KUtils::ErrorChain analyzeMarkedEdges(const ManualAnalysisData &data, CalibrationEntry &entry);

} // namespace manual_fit
