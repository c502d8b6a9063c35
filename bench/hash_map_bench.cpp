// String-keyed inserts and lookups: the library's HashMap against
// std::unordered_map<std::string>, on the same keys in one run.

#include <benchmark/benchmark.h>

#include "bench/peer_ratios.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "utils/hash_map.h"

namespace {

// The list is shared by the benchmarks and only grows, so after a larger run it holds more than n
// keys and callers must index below their own n. Multiples of 7919 keep the keys distinct: the
// third is "material/15838/diffuse".
const std::vector<std::string> &keys(size_t n) {
  static std::vector<std::string> all;
  while (all.size() < n) all.push_back("material/" + std::to_string(all.size() * 7919) + "/diffuse");
  return all;
}

void HashMapInsert(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  // The keys exist before the loop and are not timed, but creating, growing and destroying the map
  // happens in each iteration and is.
  for (auto _ : state) {
    KUtils::HashMap<const char *, int> map;
    for (int i = 0; i < state.range(0); ++i) map.insert(k[size_t(i)].c_str(), i);
    benchmark::DoNotOptimize(map.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void UnorderedMapInsert(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::string, int> map;
    // emplace copies the key into a string owned by the map, so that copy is part of this side's
    // time.
    for (int i = 0; i < state.range(0); ++i) map.emplace(k[size_t(i)], i);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void HashMapFind(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  KUtils::HashMap<const char *, int> map;
  for (int i = 0; i < state.range(0); ++i) map.insert(k[size_t(i)].c_str(), i);
  for (auto _ : state) {
    // The sum needs 64 bits: the values 0 to 99999 add up to 4999950000. Using it keeps the
    // lookups from being optimised away.
    int64_t sum = 0;
    for (int i = 0; i < state.range(0); ++i) sum += map.find(k[size_t(i)].c_str()).value();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void UnorderedMapFind(benchmark::State &state) {
  const auto &k = keys(size_t(state.range(0)));
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < state.range(0); ++i) map.emplace(k[size_t(i)], i);
  for (auto _ : state) {
    int64_t sum = 0;
    // The iterator is dereferenced without a test for end(), which relies on the same keys having
    // been inserted above.
    for (int i = 0; i < state.range(0); ++i) sum += map.find(k[size_t(i)])->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(HashMapInsert)->Arg(1000)->Arg(100000);
BENCHMARK(UnorderedMapInsert)->Arg(1000)->Arg(100000);
BENCHMARK(HashMapFind)->Arg(1000)->Arg(100000);
BENCHMARK(UnorderedMapFind)->Arg(1000)->Arg(100000);

} // namespace

// Pairs are matched by name, so renaming a benchmark function means changing its string here.
KELO_BENCHMARK_MAIN_WITH_PEERS({"HashMapInsert", "UnorderedMapInsert", "libstdc++ std::unordered_map, one thread"},
                               {"HashMapFind", "UnorderedMapFind", "libstdc++ std::unordered_map, one thread"})
