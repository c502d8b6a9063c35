#include "tools/lenscal/simplex_search.h"

#include <cmath>
#include <limits>
#include <utility>

#include "tools/lenscal/fit_random.h"

namespace SimplexSearch {

namespace {

constexpr int N = KUtils::MeasuredCameraDistortion::kParamCount;

struct Vertex {
  double p[N];
  double error;
};

// A parameter set whose error cannot be computed ranks behind every other, so
// the search walks away from it instead of comparing NaNs.
double rankable(double e) { return std::isnan(e) ? std::numeric_limits<double>::infinity() : e; }

} // namespace

double run(KUtils::MeasuredCameraDistortion &model, const StartRule rules[N], const ErrorFunction &error) {
  auto evaluate = [&](Vertex &v) { v.error = rankable(error(v.p)); };

  Vertex s[kVertexCount];
  model.getParamArray(s[0].p);
  evaluate(s[0]);
  model.log("error at default params: %.10lf\n", s[0].error);

  FitRandom random;
  for (int i = 1; i < kVertexCount; ++i) {
    for (int k = 0; k < N; ++k) {
      const double drawn = random.around(rules[k].centre, rules[k].amplitude);
      s[i].p[k] = rules[k].fixed ? rules[k].fixedValue : drawn;
    }
    evaluate(s[i]);
  }

  Vertex c{}, r{}, x{}, k{};
  for (int iter = 0; iter < kIterations; ++iter) {
    // Selection sort; among equal errors the vertex nearest the front stays
    // ahead, so the order (and the result) never depends on ties.
    for (int i = 0; i < kVertexCount - 1; ++i) {
      int best = i;
      for (int j = i + 1; j < kVertexCount; ++j)
        if (s[j].error < s[best].error) best = j;
      if (best != i) std::swap(s[i], s[best]);
    }
    for (int p = 0; p < N; ++p) {
      double sum = 0.0;
      for (int i = 0; i < kVertexCount - 1; ++i) sum += s[i].p[p];
      c.p[p] = sum * 0.16666666666666666;
    }
    const double best = s[0].error;
    const double secondWorst = s[kVertexCount - 2].error;
    Vertex &w = s[kVertexCount - 1];

    for (int p = 0; p < N; ++p) r.p[p] = c.p[p] + (c.p[p] - w.p[p]);
    evaluate(r);
    if (best <= r.error && r.error < secondWorst) {
      w = r;
    } else if (r.error < best) {
      for (int p = 0; p < N; ++p) x.p[p] = c.p[p] + 2.0 * (c.p[p] - w.p[p]);
      evaluate(x);
      w = x.error < r.error ? x : r;
    } else {
      // Contraction towards the centroid only; no outside contraction.
      for (int p = 0; p < N; ++p) k.p[p] = w.p[p] + 0.5 * (c.p[p] - w.p[p]);
      evaluate(k);
      if (k.error < w.error) {
        w = k;
      } else {
        for (int i = 1; i < kVertexCount; ++i) {
          for (int p = 0; p < N; ++p) s[i].p[p] = s[0].p[p] + 0.5 * (s[i].p[p] - s[0].p[p]);
          evaluate(s[i]);
        }
      }
    }
  }

  // The result is the last centroid, not the best vertex.
  model.setParamArray(c.p);
  const double e = error(c.p);
  model.setParamArray(c.p);
  model.log("landed on (%8.5lf, %8.5lf, %8.5lf, %8.5lf, %8.5lf, %8.5lf), error = %.10lf\n", c.p[0], c.p[1], c.p[2],
            c.p[3], c.p[4], c.p[5], e);
  return e;
}

} // namespace SimplexSearch
