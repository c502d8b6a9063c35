#pragma once

// The main of a Google Benchmark program that measures our code next to a peer
// (a library doing the same work, or the floor of it, such as a plain copy):
// the usual table, then for every pair the ratio of the two real times, ours
// over the peer's, matched argument by argument (BM_Ours/64 with BM_Peer/64;
// arguments the peer does not take are left off), and what the peer ran with.
//
//   KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_CharStringAppend", "BM_StdStringAppend", "std::string, -O3"})

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kelobench {

struct PeerPair {
  const char *ours;
  const char *peer;
  const char *peerSettings; // what the peer ran with: its library, thread count, instruction set
};

class PeerRatioReporter : public benchmark::ConsoleReporter {
public:
  // Coloured only on a terminal, as the library's own main does.
  explicit PeerRatioReporter(std::vector<PeerPair> pairs)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // The first repetition of a run stands for it.
      times_.emplace(run.benchmark_name(), run.GetAdjustedRealTime() * unitSeconds(run.time_unit));
    }
  }

  // Peers timed outside the benchmarks (another program), by name, in seconds.
  void addPeerTimes(const std::map<std::string, double> &times) {
    for (const auto &[name, seconds] : times) times_[name] = seconds;
  }

  void printRatios() {
    std::printf("ratios of the real times, ours / peer (below 1: ours is faster):\n");
    for (const PeerPair &pair : pairs_) {
      bool any = false;
      const std::string ours = pair.ours, peer = pair.peer;
      for (const auto &[name, seconds] : times_) {
        if (name.compare(0, ours.size(), ours) != 0) continue;
        const std::string rest = name.substr(ours.size());
        if (!rest.empty() && rest[0] != '/') continue;
        // The peer's run of the same arguments, else of the first of them (a peer
        // that takes fewer), else its only one.
        std::string match = rest;
        auto other = times_.find(peer + match);
        while (other == times_.end() && !match.empty()) {
          match.erase(match.find_last_of('/'));
          other = times_.find(peer + match);
        }
        if (other == times_.end() || other->second <= 0.0) continue;
        std::printf("  %-48s %6.2f  against %s (%s)\n", name.c_str(), seconds / other->second, other->first.c_str(),
                    pair.peerSettings);
        any = true;
      }
      if (!any) std::printf("  %s: no run to compare with %s\n", pair.ours, pair.peer);
    }
  }

private:
  static double unitSeconds(benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond: return 1e-9;
    case benchmark::kMicrosecond: return 1e-6;
    case benchmark::kMillisecond: return 1e-3;
    default: return 1.0;
    }
  }

  std::vector<PeerPair> pairs_;
  std::map<std::string, double> times_;
};

// otherPeers, when given, times the peers that run outside (a program of another
// language on the same data) after the benchmarks, by name.
inline int runWithPeerRatios(int argc, char **argv, std::vector<PeerPair> pairs,
                             std::map<std::string, double> (*otherPeers)() = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PeerRatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (otherPeers) reporter.addPeerTimes(otherPeers());
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

} // namespace kelobench

#define KELO_BENCHMARK_MAIN_WITH_PEERS(...)                                                                            \
  int main(int argc, char **argv) { return kelobench::runWithPeerRatios(argc, argv, {__VA_ARGS__}); }
