// Writing and reading the word arrays of mesh-sized properties: the list kinds
// are copied as whole ranges, so this should run at memory speed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/peer_ratios.h"

#include "sdk/value.h"
#include "sdk/value_reader.h"
#include "sdk/value_writer.h"

namespace {

// Times encoding values into 32-bit words and reading them back, next to a plain memcpy of the
// same vectors. The vector benchmarks fill their lists with the same numbers, so their byte rates
// compare directly, and the peer list at the end pairs each with the copy. Input is built before
// the timed loop, so only the conversion is measured.
Kelo::Value meshVertices(size_t n) {
  std::vector<Kelo::Vector> vertices(n);
  for (size_t i = 0; i < n; ++i) vertices[i] = {float(i), float(i) * 0.5f, -float(i)};
  return Kelo::Value(std::move(vertices));
}

void BM_WriteVectorList(benchmark::State &state) {
  const Kelo::Value value = meshVertices(size_t(state.range(0)));
  std::vector<int32_t> words;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later passes can reuse the memory.
    words.clear();
    benchmark::DoNotOptimize(Kelo::encodeValue(words, value));
  }
  // A vector is three 4-byte floats, 12 bytes, so the large size counts 12 MiB per pass.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 12);
}

void BM_ReadVectorList(benchmark::State &state) {
  std::vector<int32_t> words;
  Kelo::encodeValue(words, meshVertices(size_t(state.range(0))));
  for (auto _ : state) {
    // A new reader in each pass starts again at the first word.
    Kelo::ValueReader reader(nullptr, words.data(), words.size());
    benchmark::DoNotOptimize(reader.readValue());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 12);
}

void BM_ReadStringList(benchmark::State &state) {
  std::vector<Kelo::Value> list;
  for (int64_t i = 0; i < state.range(0); ++i) list.emplace_back("/scene/plugin_" + std::to_string(i));
  std::vector<int32_t> words;
  Kelo::encodeValue(words, Kelo::Value(list));
  for (auto _ : state) {
    Kelo::ValueReader reader(nullptr, words.data(), words.size());
    benchmark::DoNotOptimize(reader.readValue());
  }
  // Counts strings, not bytes, so this result has no memcpy ratio.
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// The floor of both: the list's bytes copied into a word array of their size.
void BM_CopyVectorWords(benchmark::State &state) {
  std::vector<Kelo::Vector> vertices(size_t(state.range(0)));
  for (size_t i = 0; i < vertices.size(); ++i) vertices[i] = {float(i), float(i) * 0.5f, -float(i)};
  std::vector<int32_t> words;
  for (auto _ : state) {
    // Sizes the array before memcpy writes into it; the zero fill is part of the floor's time.
    words.assign(vertices.size() * 3, 0);
    std::memcpy(words.data(), vertices.data(), vertices.size() * sizeof(Kelo::Vector));
    benchmark::DoNotOptimize(words.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 12);
}

} // namespace

// 1024 vectors take 12 KiB and 1048576 take 12 MiB, a small and a large case.
BENCHMARK(BM_CopyVectorWords)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_WriteVectorList)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReadVectorList)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_ReadStringList)->Arg(1 << 12);
KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_WriteVectorList", "BM_CopyVectorWords",
                                "memcpy into a fresh word array: the floor"},
                               {"BM_ReadVectorList", "BM_CopyVectorWords", "memcpy into a fresh word array: the floor"})
