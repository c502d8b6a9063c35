/*
 * Fits the lens parameters by trying candidate sets and scoring how well each corrects a set of
 * normalised points. One score compares corrected grid points with their ideal positions, the
 * other measures how far corrected edges are from straight lines. The simplex fits pass a score to
 * a shared search, which leaves a finite result in the model or restores the start; the gradient
 * fit calls the grid score directly. Both scores write the candidate into the model, so it holds
 * trial values while a fit is running.
 */
#include "tools/lenscal/model_fitting.h"

#include <cmath>

#include "tools/lenscal/error_accumulation.h"
#include "tools/lenscal/marked_line.h"
#include "tools/lenscal/simplex_search.h"

using KUtils::DVector2;
using KUtils::ErrorChain;
using KUtils::MeasuredCameraDistortion;

namespace {

// Arrays and start rules of this length follow the model's parameter order: k0, k1, k2, squeeze,
// lambda_x, lambda_y.
constexpr int N = MeasuredCameraDistortion::kParamCount;

// Where the random start vertices are drawn: around the identity lens, wide
// enough for the strongest lenses the chart is photographed with.
SimplexSearch::StartRule drawn(double centre, double amplitude) { return {centre, amplitude, false, 0.0}; }
SimplexSearch::StartRule held(double centre, double amplitude, double value) {
  return {centre, amplitude, true, value};
}

bool allFinite(const MeasuredCameraDistortion &model) {
  double p[N];
  model.getParamArray(p);
  for (double v : p)
    if (!std::isfinite(v)) return false;
  return true;
}

// Runs the search; a result without finite values is not handed on (it would
// end up in a profile and make every corrected image black): the model goes
// back to where it started and the fit reports it.
bool search(MeasuredCameraDistortion &model, const SimplexSearch::StartRule rules[N],
            const SimplexSearch::ErrorFunction &error) {
  // Copied before the run, because the error functions overwrite the model's parameters with each
  // candidate.
  double start[N];
  model.getParamArray(start);
  SimplexSearch::run(model, rules, error);
  if (allFinite(model)) return true;
  model.setParamArray(start);
  return false;
}

} // namespace

// Border points are matched by equality with the model's bounds, so those must be set beforehand.
// With columns -10 to 10 and rows -7 to 7, point (10, 3) is skipped and (9, 3) counts.
double gridPointError(MeasuredCameraDistortion &model, const CalibrationPoints &points, const double *params) {
  model.setParamArray(params);
  KUtils::EAFSumSquaredDistances sum;
  const bool exclude = model.excludeBorder != 0;
  for (int i = 0; i < points.count(); ++i) {
    const CalibrationPoint &p = points[i];
    if (exclude &&
        (p.column == model.minColumn || p.column == model.maxColumn || p.row == model.minRow || p.row == model.maxRow))
      continue;
    sum.accumulate(p.ideal, MeasuredCameraDistortion::undistortNormalized(p.measured, params));
  }
  return sum.value();
}

// Needs no ideal positions: each edge's points are corrected with the candidate, a line is fitted
// through them, and the residuals of all edges are added up.
double edgeStraightnessError(MeasuredCameraDistortion &model, const MarkedEdges &edges, const double *params) {
  model.setParamArray(params);
  model.log("-------------------------------------------------------------------------------------------------\n");
  double sum = 0.0;
  for (int e = 0; e < edges.size; ++e) {
    const EdgePoints &pts = edges[e];
    MarkedLine line;
    for (int i = 0; i < pts.count(); ++i)
      line.addPoint(MeasuredCameraDistortion::undistortNormalized(pts[i], params), false);
    line.fit(true);
    sum += line.residual;
  }
  return sum;
}

// Takes the grid bounds from the points themselves, replacing those in the model, whereas the
// member fit keeps them.
void fitDistortionSimplex(MeasuredCameraDistortion &model, ErrorChain &result, const CalibrationPoints &points,
                          bool fixSqueezeAndLambdas) {
  // Inverted start values, so that the first point scanned sets both ends of a range. This must
  // precede the search, whose error function reads the bounds.
  model.minColumn = model.minRow = 9999;
  model.maxColumn = model.maxRow = -9999;
  if (model.excludeBorder) {
    for (int i = 0; i < points.count(); ++i) {
      const CalibrationPoint &p = points[i];
      if (p.column < model.minColumn) model.minColumn = p.column;
      if (p.column > model.maxColumn) model.maxColumn = p.column;
      if (p.row < model.minRow) model.minRow = p.row;
      if (p.row > model.maxRow) model.maxRow = p.row;
    }
  }
  const bool f = fixSqueezeAndLambdas;
  const SimplexSearch::StartRule rules[N] = {drawn(1, 0.5),    drawn(0, 0.5),    drawn(0, 0.2),
                                             {1, 0.1, f, 1.0}, {0, 0.2, f, 0.0}, {0, 0.2, f, 0.0}};
  result.clear();
  if (!search(model, rules, [&](const double *p) { return gridPointError(model, points, p); }))
    result = ErrorChain("fitDistortionSimplex", kFitNotFinite, "The fit gave no finite parameters");
}

void KUtils::MeasuredCameraDistortion::fit(const CalibrationPoints &points, bool fixK0, bool fixSqueezeAndLambdas) {
  const bool f = fixSqueezeAndLambdas;
  const SimplexSearch::StartRule rules[N] = {{1, 0.5, fixK0, 1.0}, drawn(0, 0.5),    drawn(0, 0.2),
                                             {1, 0.1, f, 1.0},     {0, 0.2, f, 0.0}, {0, 0.2, f, 0.0}};
  if (!search(*this, rules, [&](const double *p) { return gridPointError(*this, points, p); }))
    log("the fit gave no finite parameters; keeping the start\n");
}

void fitDistortionToEdges(MeasuredCameraDistortion &model, ErrorChain &result, const MarkedEdges &edges) {
  // k0 is held at 1 because scaling the whole image leaves straight lines straight, so edges alone
  // cannot settle the scale.
  const SimplexSearch::StartRule rules[N] = {held(1, 0.5, 1.0), drawn(0, 0.5),     drawn(0, 0.2),
                                             held(1, 0.1, 1.0), held(0, 0.2, 0.0), held(0, 0.2, 0.0)};
  result.clear();
  if (!search(model, rules, [&](const double *p) { return edgeStraightnessError(model, edges, p); }))
    result = ErrorChain("fitDistortionToEdges", kFitNotFinite, "The fit gave no finite parameters");
}

// Gradient descent on the grid error, using the grid bounds already in the model. An iteration
// costs eight error evaluations: one at the current point, six probes and one candidate.
void fitDistortionGradient(MeasuredCameraDistortion &model, const CalibrationPoints &points) {
  static const double kTypicalLens[N] = {0.96273, 0.054563, -0.017363, 0.999915, 3e-05, -4.4e-05};
  constexpr double kDelta = 1e-5;
  for (int pass = 0; pass < 2; ++pass) {
    double current[N];
    if (pass == 0)
      model.getParamArray(current);
    else
      for (int k = 0; k < N; ++k) current[k] = kTypicalLens[k];
    double e = gridPointError(model, points, current);
    model.log("error at default params: %.10lf\n", e);
    model.log("starting from (%9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf) -> ", current[0], current[1], current[2],
              current[3], current[4], current[5]);
    for (int iter = 0; iter < 700; ++iter) {
      const double f = gridPointError(model, points, current);
      double gradient[N];
      for (int k = 0; k < N; ++k) {
        double probe[N];
        for (int j = 0; j < N; ++j) probe[j] = current[j];
        probe[k] += kDelta;
        // Forward difference: if raising one parameter by 0.00001 lifts the error from 0.5 to
        // 0.50002, its slope is 2.
        gradient[k] = (gridPointError(model, points, probe) - f) / kDelta;
      }
      // The step is a factor on the slope: a slope of 2 moves the parameter by -0.002 in the first
      // ten iterations and by -0.006 after them.
      const double step = iter < 10 ? 0.001 : 0.003;
      double candidate[N];
      for (int k = 0; k < N; ++k) candidate[k] = current[k] - step * gradient[k];
      const double ce = gridPointError(model, points, candidate);
      // Stops at the first step that does not improve (a NaN never does).
      if (!(ce <= e)) break;
      for (int k = 0; k < N; ++k) current[k] = candidate[k];
      e = ce;
    }
    model.log("landed on (%9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf), error = %.10lf\n", current[0], current[1],
              current[2], current[3], current[4], current[5], e);
    // The last evaluation may have left a rejected candidate in the model, so the accepted
    // parameters are written back.
    model.setParamArray(current);
  }
}
