// The lens fits on the sizes a calibration works with: the grid fit on about
// 1,300 points of one photo (all six parameters free) and the edge fit on 20
// marked edges of 100 points. The data are read from LENSCAL_BENCH_DATA
// (points.txt: "column row measuredX measuredY idealX idealY"; edges.txt:
// "edge x y"), which lenscal_fit_bench.sh writes so that its peer fits the
// same correspondences; without it the same kind of data is made here.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/lenscal/model_fitting.h"

using KUtils::DVector2;
using KUtils::MeasuredCameraDistortion;

namespace {

const double kLens[6] = {0.97, -0.15, 0.04, 1.01, 0.02, -0.015};
const double kEdgeLens[6] = {1.0, -0.12, 0.03, 1.0, 0.0, 0.0};

std::string dataFile(const char *name) {
  const char *dir = std::getenv("LENSCAL_BENCH_DATA");
  return dir && *dir ? std::string(dir) + "/" + name : std::string();
}

// The inverse mapping on a unit geometry works in normalised positions.
DVector2 distorted(const double *p, const DVector2 &ideal) {
  MeasuredCameraDistortion m;
  m.halfDiagonal = m.invHalfDiagonal = 1.0f;
  return m.distortPoint(ideal, p);
}

const CalibrationPoints &points() {
  static CalibrationPoints pts = [] {
    CalibrationPoints t;
    const std::string file = dataFile("points.txt");
    if (FILE *f = file.empty() ? nullptr : std::fopen(file.c_str(), "r")) {
      CalibrationPoint p;
      while (std::fscanf(f, "%d %d %lf %lf %lf %lf", &p.column, &p.row, &p.measured.x, &p.measured.y, &p.ideal.x,
                         &p.ideal.y) == 6)
        t.append(p);
      std::fclose(f);
      return t;
    }
    for (int r = -17; r <= 17; ++r)
      for (int c = -18; c <= 18; ++c) {
        CalibrationPoint p;
        p.column = c;
        p.row = r;
        p.ideal = DVector2(c * 0.035, r * 0.035);
        p.measured = distorted(kLens, p.ideal);
        t.append(p);
      }
    return t;
  }();
  return pts;
}

const MarkedEdges &edges() {
  static MarkedEdges e = [] {
    MarkedEdges m;
    m.allocate(20);
    const std::string file = dataFile("edges.txt");
    if (FILE *f = file.empty() ? nullptr : std::fopen(file.c_str(), "r")) {
      double k, x, y;
      while (std::fscanf(f, "%lf %lf %lf", &k, &x, &y) == 3)
        if (k >= 0 && k < 20) m[static_cast<int>(k)].append(DVector2(x, y));
      std::fclose(f);
      return m;
    }
    for (int i = 0; i < 20; ++i)
      for (int j = 0; j < 100; ++j) {
        const double t = -0.55 + 1.1 * j / 99.0, off = -0.55 + 0.11 * (i / 2);
        const DVector2 ideal = i % 2 ? DVector2(off, t * 0.75) : DVector2(t, off * 0.75);
        m[i].append(distorted(kEdgeLens, ideal));
      }
    return m;
  }();
  return e;
}

void BM_FitDistortionSimplex(benchmark::State &state) {
  const CalibrationPoints &pts = points();
  for (auto _ : state) {
    MeasuredCameraDistortion m;
    KUtils::ErrorChain err;
    fitDistortionSimplex(m, err, pts, false);
    benchmark::DoNotOptimize(m.k1);
  }
  state.counters["points"] = pts.count();
}
BENCHMARK(BM_FitDistortionSimplex)->Unit(benchmark::kMillisecond);

void BM_FitDistortionToEdges(benchmark::State &state) {
  const MarkedEdges &e = edges();
  for (auto _ : state) {
    MeasuredCameraDistortion m;
    KUtils::ErrorChain err;
    fitDistortionToEdges(m, err, e);
    benchmark::DoNotOptimize(m.k1);
  }
  state.counters["edges"] = e.size;
}
BENCHMARK(BM_FitDistortionToEdges)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
