// export_texture's work on a 4096 x 4096 texture: tinting towards a colour and packing the
// pixels into words, against a plain copy of the same bytes in the same run. The counter
// "MP/s" is megapixels per second; the copy gives the floor for touching every byte once.
#include <benchmark/benchmark.h>

#include "bench/peer_ratios.h"

#include <cstring>
#include <random>
#include <vector>

#include "plugin/colour_curves.h"

namespace {

constexpr size_t kSide = 4096;

const std::vector<uint8_t> &source(size_t bytesPerPixel) {
  static std::vector<uint8_t> rows[5];
  std::vector<uint8_t> &bytes = rows[bytesPerPixel];
  if (bytes.empty()) {
    bytes.resize(kSide * kSide * bytesPerPixel);
    std::mt19937 random(22);
    for (uint8_t &b : bytes) b = uint8_t(random());
  }
  return bytes;
}

void setCounters(benchmark::State &state) {
  state.counters["MP/s"] =
      benchmark::Counter(double(state.iterations()) * kSide * kSide / 1e6, benchmark::Counter::kIsRate);
}

void BM_CopyBytes(benchmark::State &state) {
  const std::vector<uint8_t> &bytes = source(size_t(state.range(0)));
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
  }
  setCounters(state);
}

void BM_TintAndPack(benchmark::State &state) {
  const size_t bytesPerPixel = size_t(state.range(0));
  const std::vector<uint8_t> &bytes = source(bytesPerPixel);
  std::vector<uint8_t> work(bytes.size());
  for (auto _ : state) {
    // The export reads the host's bytes into a buffer of its own first.
    std::memcpy(work.data(), bytes.data(), bytes.size());
    KeloPlugin::PixelRows rows;
    KeloPlugin::makePixelRows(work.data(), work.size(), kSide, kSide, bytesPerPixel * 8, rows);
    KeloPlugin::tintPixels(rows, 200, 40, 90, state.range(1) != 0);
    std::vector<int32_t> words = KeloPlugin::packPixels(rows);
    benchmark::DoNotOptimize(words.data());
  }
  setCounters(state);
}

void BM_PackOnly(benchmark::State &state) {
  const size_t bytesPerPixel = size_t(state.range(0));
  std::vector<uint8_t> work = source(bytesPerPixel);
  for (auto _ : state) {
    KeloPlugin::PixelRows rows;
    KeloPlugin::makePixelRows(work.data(), work.size(), kSide, kSide, bytesPerPixel * 8, rows);
    std::vector<int32_t> words = KeloPlugin::packPixels(rows);
    benchmark::DoNotOptimize(words.data());
  }
  setCounters(state);
}

} // namespace

BENCHMARK(BM_CopyBytes)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TintAndPack)->Args({3, 0})->Args({4, 0})->Args({4, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackOnly)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_PackOnly", "BM_CopyBytes", "memcpy of the same bytes: the floor"},
                               {"BM_TintAndPack", "BM_CopyBytes", "memcpy of the same bytes: the floor"})
