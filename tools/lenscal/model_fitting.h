#pragma once

#include "tools/lenscal/calibration_point.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "utils/dvector2.h"
#include "utils/error_chain.h"
#include "utils/ref_array.h"
#include "utils/table.h"

// Fitting the lens model to observations in normalised coordinates (each
// caller subtracts its image centre and divides by its half diagonal first).
// Every fit is one synchronous call on the caller's model; while it runs the
// model holds the candidate last evaluated, at the end the result.

// Marked straight edges: one table of normalised points per edge.
using EdgePoints = KUtils::Table<KUtils::DVector2, 100>;
using MarkedEdges = KUtils::RefArray<EdgePoints>;

// Code of the one failure a fit reports: its search ran into parameters
// without a finite value (the model then keeps the parameters it started from).
constexpr int kFitNotFinite = 1;

// Sum of squared distances between each point's ideal position and its
// measured position mapped through `params`; points on the model's grid
// bounds are left out while its excludeBorder is set. Copies the parameters
// into the model.
double gridPointError(KUtils::MeasuredCameraDistortion &model, const CalibrationPoints &points, const double *params);

// How far the edges, mapped through `params`, are from straight: the sum of
// their points' perpendicular distances from each edge's fitted line. Copies
// the parameters into the model.
double edgeStraightnessError(KUtils::MeasuredCameraDistortion &model, const MarkedEdges &edges, const double *params);

// Fits all six parameters to grid points whose ideal positions are known (or
// only k0, k1 and k2, with squeeze and the lambdas held at their identity
// values). Sets the model's grid bounds from the points first.
void fitDistortionSimplex(KUtils::MeasuredCameraDistortion &model, KUtils::ErrorChain &result,
                          const CalibrationPoints &points, bool fixSqueezeAndLambdas);

// Fits k1 and k2 so that marked straight edges become straight; the other
// parameters stay at their identity values.
void fitDistortionToEdges(KUtils::MeasuredCameraDistortion &model, KUtils::ErrorChain &result,
                          const MarkedEdges &edges);

// A plain gradient descent on the grid error, in two passes (from the model's
// parameters, then from a fixed typical lens); the second pass's result stays.
void fitDistortionGradient(KUtils::MeasuredCameraDistortion &model, const CalibrationPoints &points);
