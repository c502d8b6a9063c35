#pragma once

#include <functional>

#include "tools/lenscal/measured_camera_distortion.h"

// The minimiser shared by the fitters: a Nelder-Mead simplex over the six
// model parameters with a fixed number of steps and no convergence test, so
// a fit always costs the same and always ends the same way.
namespace SimplexSearch {

constexpr int kIterations = 440;
constexpr int kVertexCount = KUtils::MeasuredCameraDistortion::kParamCount + 1;

// How a random start vertex is drawn: each parameter around its centre with its
// amplitude, or held at `fixedValue` (the draw is still made, so holding a
// parameter does not move the others' draws).
struct StartRule {
  double centre;
  double amplitude;
  bool fixed;
  double fixedValue;
};

using ErrorFunction = std::function<double(const double *params)>;

// Searches from the model's current parameters (vertex 0) and six random
// vertices; leaves the result (the centroid of the six best vertices of the
// last step) in the model and returns its error.
double run(KUtils::MeasuredCameraDistortion &model,
           const StartRule rules[KUtils::MeasuredCameraDistortion::kParamCount], const ErrorFunction &error);

} // namespace SimplexSearch
