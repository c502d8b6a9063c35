// CharString against std::string for the two things the tools do most with
// strings: pass them around (copy) and build them up (append). Copies of a
// CharString share the buffer; std::string copies the characters unless the
// text fits its small-string buffer, so both short and long texts are run.

#include <benchmark/benchmark.h>

#include "bench/peer_ratios.h"

#include <string>

#include "utils/char_string.h"

namespace {

std::string textOf(int64_t length) { return std::string(static_cast<size_t>(length), 'k'); }

void BM_CharStringCopy(benchmark::State &state) {
  KUtils::CharString source(textOf(state.range(0)).c_str());
  for (auto _ : state) {
    KUtils::CharString copy(source);
    benchmark::DoNotOptimize(copy.ptr());
  }
}

void BM_StdStringCopy(benchmark::State &state) {
  std::string source = textOf(state.range(0));
  for (auto _ : state) {
    std::string copy(source);
    benchmark::DoNotOptimize(copy.data());
  }
}

// Builds a text of state.range(0) pieces of 8 characters.
void BM_CharStringAppend(benchmark::State &state) {
  for (auto _ : state) {
    KUtils::CharString s;
    for (int64_t i = 0; i < state.range(0); ++i) s += "abcdefgh";
    benchmark::DoNotOptimize(s.ptr());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StdStringAppend(benchmark::State &state) {
  for (auto _ : state) {
    std::string s;
    for (int64_t i = 0; i < state.range(0); ++i) s += "abcdefgh";
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_CharStringCopy)->Arg(8)->Arg(64)->Arg(4096);
BENCHMARK(BM_StdStringCopy)->Arg(8)->Arg(64)->Arg(4096);
// Appending rescans the text each time (the length is not stored), so long
// texts grow quadratically; 1000 pieces is the size of a typical message.
BENCHMARK(BM_CharStringAppend)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_StdStringAppend)->Arg(10)->Arg(100)->Arg(1000);

KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_CharStringCopy", "BM_StdStringCopy", "libstdc++ std::string, one thread"},
                               {"BM_CharStringAppend", "BM_StdStringAppend", "libstdc++ std::string, one thread"})
