// The thread pool against OpenMP on the same work: the cost of starting a
// run on every thread and waiting for it, and a parallel loop of tiny items
// handed out one at a time (OpenMP's schedule(dynamic,1) does the same).

#include <benchmark/benchmark.h>

#include "bench/peer_ratios.h"
#include <omp.h>

#include <cmath>
#include <vector>

#include "utils/multi_threaded_for.h"
#include "utils/thread_manager.h"

namespace {

// Measures two costs of the thread pool next to OpenMP: starting and joining an empty run, and
// handing out tiny loop items one by one. The pool benchmarks share one manager, built on the
// first call, and both sides ask for the same number of threads. A serial loop over the same items
// shows what the work costs without any threads.
KUtils::ThreadManager *pool() {
  static KUtils::ThreadManager *manager = KUtils::newThreadManager();
  return manager;
}

int threadCount() { return KUtils::getDefaultNumThreads(); }

class EmptyJob : public KUtils::MultiThreaded {
public:
  // Does nothing, so the time measured is the pool's own overhead.
  int runThread(int *, int *, int, int) override { return 0; }
};

void BM_PoolRunStartAndJoin(benchmark::State &state) {
  EmptyJob job;
  const int n = threadCount();
  for (auto _ : state) pool()->run(n, &job, nullptr, false);
  state.counters["threads"] = n;
}
// Wall time is used because the default, the main thread's CPU time, would miss work done on other
// threads.
BENCHMARK(BM_PoolRunStartAndJoin)->UseRealTime();

void BM_OpenMPParallelRegion(benchmark::State &state) {
  const int n = threadCount();
  // Gives the region something to touch, so that the compiler cannot drop it as empty.
  int sink = 0;
  for (auto _ : state) {
#pragma omp parallel num_threads(n)
    { benchmark::DoNotOptimize(sink); }
  }
  state.counters["threads"] = n;
}
BENCHMARK(BM_OpenMPParallelRegion)->UseRealTime();

// A few dozen nanoseconds of work per index.
inline float tinyItem(int i) {
  // For i = 1000, x is 1 and the result about 1.414 + 0.841 = 2.256.
  float x = static_cast<float>(i) * 0.001f;
  return std::sqrt(x * x + 1.0f) + std::sin(x);
}

class TinyLoop : public KUtils::MultiThreadedFor {
public:
  explicit TinyLoop(std::vector<float> &o) : out(o) {}
  // Each index writes only its own element, so the threads need no lock.
  void body(int item, int *, int, int) override { out[static_cast<size_t>(item)] = tinyItem(item); }
  // A reference, so the vector must outlive the loop object.
  std::vector<float> &out;
};

void BM_PoolTinyItems(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<float> out(static_cast<size_t>(count));
  TinyLoop loop(out);
  for (auto _ : state) {
    loop.run(pool(), count, threadCount(), nullptr, false);
    // Makes the compiler treat the results as read, so the stores cannot be removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PoolTinyItems)->Arg(1000)->Arg(100000)->UseRealTime();

void BM_OpenMPDynamicTinyItems(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<float> out(static_cast<size_t>(count));
  const int n = threadCount();
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic, 1) num_threads(n)
    for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)] = tinyItem(i);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_OpenMPDynamicTinyItems)->Arg(1000)->Arg(100000)->UseRealTime();

void BM_SerialTinyItems(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<float> out(static_cast<size_t>(count));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)] = tinyItem(i);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// Same counts as the threaded loops, so items per second compare directly. It runs on the calling
// thread alone and needs no real time, and it has no entry in the peer list.
BENCHMARK(BM_SerialTinyItems)->Arg(1000)->Arg(100000);

} // namespace

KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_PoolRunStartAndJoin", "BM_OpenMPParallelRegion", "GNU OpenMP, every core"},
                               {"BM_PoolTinyItems", "BM_OpenMPDynamicTinyItems",
                                "GNU OpenMP dynamic schedule, every core"})
