// The manual analysis's edge map of one 24-megapixel photo (6000 x 4000, or
// LENSCAL_BENCH_SIZE), as the dialog builds it from the photo's pixels as
// loaded: nearest-neighbour resize to the working size (1600 x 1066), grey,
// two Sobel passes, their magnitude, the Gaussian as 5 x 1 and 1 x 5. The
// filters share one thread pool; what a pool made per call (six per edge
// map) would cost on an empty job is measured as well. The photo is
// read from LENSCAL_BENCH_DATA/photo.rgb (raw RGB, written by
// lenscal_edge_map_bench.sh so that its OpenCV peer works on the same pixels);
// without it a photo-like image is made here.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tools/lenscal/edge_map_filters.h"
#include "utils/multi_threaded_for.h"
#include "utils/thread_manager.h"

namespace {

// The photo's size: LENSCAL_BENCH_SIZE (WIDTHxHEIGHT), 6000 x 4000 without it.
void photoSize(int &width, int &height) {
  width = 6000;
  height = 4000;
  const char *size = std::getenv("LENSCAL_BENCH_SIZE");
  int w = 0, h = 0;
  if (size && std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) width = w, height = h;
}

const Color8Bit &photo() {
  static Color8Bit *image = [] {
    int width, height;
    photoSize(width, height);
    auto *img = new Color8Bit();
    img->setSize(width, height);
    img->allocate();
    const size_t bytes = static_cast<size_t>(width) * height * 3;
    const char *dir = std::getenv("LENSCAL_BENCH_DATA");
    const std::string path = dir && *dir ? std::string(dir) + "/photo.rgb" : std::string();
    FILE *f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (f && std::fread(img->data, 1, bytes, f) == bytes) {
      std::fclose(f);
      return img;
    }
    if (f) std::fclose(f);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        unsigned char *p = img->data + (static_cast<size_t>(y) * width + x) * 3;
        const int v = ((x / 97 + y / 61) % 2 ? 180 : 70) + (x * 7 + y * 13) % 23;
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v * 3 / 4);
        p[2] = static_cast<unsigned char>(255 - v);
      }
    return img;
  }();
  return *image;
}

// What the dialog and `lensprobe edges` do once the photo is loaded: the
// resize in place (which releases the photo's buffer) and the edge map. Each
// round starts from a fresh copy of the photo, made with the clock stopped:
// it stands for the loading, which the peer does not time either.
void BM_EdgeMap(benchmark::State &state) {
  const Color8Bit &source = photo();
  for (auto _ : state) {
    state.PauseTiming();
    Color8Bit work, edges;
    work.copyFrom(source);
    state.ResumeTiming();
    int w = 0, h = 0;
    edge_map::workingSize(work.width, work.height, w, h);
    if (w != work.width || h != work.height) work.resize(w, h);
    edge_map::buildEdgeMap(work, edges);
    benchmark::DoNotOptimize(edges.data);
    state.PauseTiming();
    work.free();
    edges.free();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EdgeMap)->Unit(benchmark::kMillisecond)->UseRealTime();

class NoWork : public KUtils::MultiThreadedFor {
public:
  void body(int, int *, int, int) override {}
};

// A pool made, given 1,066 empty rows and taken down: what a filter call
// would pay for a pool of its own.
void BM_ThreadPoolPerCall(benchmark::State &state) {
  for (auto _ : state) {
    KUtils::ThreadManager *pool = KUtils::newThreadManager();
    NoWork job;
    job.run(pool, 1066, 0, nullptr, false);
    KUtils::deleteThreadManager(pool);
  }
}
BENCHMARK(BM_ThreadPoolPerCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
