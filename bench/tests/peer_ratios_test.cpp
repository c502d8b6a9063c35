// The ratios that the benchmarks' reports (and the README's performance tables) give:
// ours over the peer's real time per iteration whatever unit each was timed in, matched
// argument by argument, a peer that takes fewer arguments matched by the ones it takes,
// and a benchmark whose name merely begins like ours left out.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peer_ratios.h"

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// A run of name ("BM_X/64") whose iterations took seconds each, reported in unit.
BenchRun timed(const std::string &name, double seconds, benchmark::TimeUnit unit) {
  BenchRun run;
  const size_t slash = name.find('/');
  run.run_name.function_name = name.substr(0, slash);
  if (slash != std::string::npos) run.run_name.args = name.substr(slash + 1);
  run.iterations = 10;
  run.real_accumulated_time = seconds * 10;
  run.cpu_accumulated_time = seconds * 10;
  run.time_unit = unit;
  return run;
}

// The printed ratios by our run's name: the ratio and the peer run it was taken against.
std::map<std::string, std::pair<double, std::string>> ratiosOf(kelobench::PeerRatioReporter &reporter,
                                                               std::string *text = nullptr) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  reporter.printRatios();
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  if (text) *text = out;
  std::map<std::string, std::pair<double, std::string>> ratios;
  const std::regex line(R"(^  (\S+) +([0-9.]+)  against (\S+) \()");
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) ratios[m[1]] = {std::stod(m[2]), m[3]};
  }
  return ratios;
}

TEST(PeerRatios, OursOverThePeersTimeMatchedByArguments) {
  kelobench::PeerRatioReporter reporter({{"BM_Ours", "BM_Peer", "peer settings"},
                                         {"BM_Fewer", "BM_Flat", "a peer of no arguments"},
                                         {"BM_Alone", "BM_Missing", "never ran"}});
  std::ostringstream table;
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&table);
  BenchRun failed = timed("BM_Ours/256", 1.0, benchmark::kSecond);
  failed.error_occurred = true;
  BenchRun mean = timed("BM_Ours/128", 9.0, benchmark::kSecond);
  mean.run_type = BenchRun::RT_Aggregate;
  mean.aggregate_name = "mean";
  reporter.ReportRuns({
      timed("BM_Ours/64", 0.002, benchmark::kMillisecond),     // 2 ms
      timed("BM_Peer/64", 0.001, benchmark::kMicrosecond),     // 1 ms, in another unit
      timed("BM_Ours/128", 0.003, benchmark::kNanosecond),     // 3 ms
      timed("BM_Peer/128", 0.006, benchmark::kSecond),         // 6 ms
      timed("BM_Ours/64/8", 0.004, benchmark::kMillisecond),   // the peer takes only the first argument
      timed("BM_OursLonger/64", 1.0, benchmark::kMillisecond), // not one of ours: only the name's start is alike
      timed("BM_Fewer/1", 0.010, benchmark::kMillisecond),
      timed("BM_Fewer/2", 0.020, benchmark::kMillisecond),
      timed("BM_Flat", 0.005, benchmark::kMillisecond),
      timed("BM_Alone/1", 0.005, benchmark::kMillisecond),
      failed,
      mean,
  });
  // A later repetition does not replace the first.
  reporter.ReportRuns({timed("BM_Ours/64", 1.0, benchmark::kSecond)});
  std::string text;
  const auto ratios = ratiosOf(reporter, &text);
  const std::map<std::string, std::pair<double, std::string>> expected = {
      {"BM_Ours/64", {2.0, "BM_Peer/64"}}, {"BM_Ours/128", {0.5, "BM_Peer/128"}}, {"BM_Ours/64/8", {4.0, "BM_Peer/64"}},
      {"BM_Fewer/1", {2.0, "BM_Flat"}},    {"BM_Fewer/2", {4.0, "BM_Flat"}},
  };
  EXPECT_EQ(ratios, expected) << text;
  EXPECT_NE(text.find("BM_Alone: no run to compare with BM_Missing"), std::string::npos) << text;
  EXPECT_NE(text.find("(peer settings)"), std::string::npos) << text;
}

TEST(PeerRatios, PeersTimedOutsideTheBenchmarksByName) {
  kelobench::PeerRatioReporter reporter({{"BM_Decode", "python", "another program"}});
  std::ostringstream table;
  reporter.SetOutputStream(&table);
  reporter.ReportRuns({timed("BM_Decode", 0.25, benchmark::kMillisecond)});
  reporter.addPeerTimes({{"python", 1.0}});
  const auto ratios = ratiosOf(reporter);
  ASSERT_EQ(ratios.count("BM_Decode"), 1u);
  EXPECT_DOUBLE_EQ(ratios.at("BM_Decode").first, 0.25);
  EXPECT_EQ(ratios.at("BM_Decode").second, "python");
}

} // namespace
