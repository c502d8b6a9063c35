#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "utils/program_options.h"
#include "utils/tests/comma_locale.h"

using namespace KUtils;

namespace {

void usageTo(FILE *out) { std::fputs("usage: demo [options] FILE\n", out); }

// What one command line left: the options' values, the operands, and what was printed.
struct Outcome {
  bool run = false;
  int status = -1;
  bool half = false;
  long long count = 3;
  double scale = 1.0;
  std::string name = "none";
  int mode = 0;
  std::vector<std::string> operands;
  std::string out;
  std::string err;
};

Outcome parse(std::vector<const char *> words) {
  Outcome o;
  CommandLineTable table;
  table.program = "demo";
  table.usage = usageTo;
  table.refusedStatus = 2;
  table.ignoreCase = true;
  table.options = {
      switchOption(
          "-half", [&] { o.half = true; }, "half size"),
      integerOption(
          "-count", 1, 10, [&](long long v) { o.count = v; }, "how many"),
      realOption(
          "-scale", kPositiveFloat, [&](double v) { o.scale = v; }, "how large"),
      textOption(
          "-name", [&](const char *v) { o.name = v; }, "what to call it"),
      choiceOption(
          "-mode", {{"fast", 1}, {"fine", 2}}, [&](int v) { o.mode = v; }, "how"),
  };
  table.operand = [&](const char *word) {
    if (o.operands.size() == 2) return std::string("too many files: \"") + word + "\"";
    o.operands.push_back(word);
    return std::string();
  };
  words.insert(words.begin(), "demo");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const CommandLineResult r = parseCommandLine(table, int(words.size()), words.data());
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  o.run = r.run;
  o.status = r.status;
  return o;
}

struct Taken {
  std::vector<const char *> words;
  bool half;
  long long count;
  double scale;
  const char *name;
  int mode;
  std::vector<std::string> operands;
};

// Every form of every kind, a repeated option, and operands beside options.
TEST(OptionTable, TakesEveryFormOfEveryKind) {
  const std::vector<Taken> cases = {
      {{}, false, 3, 1.0, "none", 0, {}},
      {{"-half", "a"}, true, 3, 1.0, "none", 0, {"a"}},
      {{"--half", "a", "b"}, true, 3, 1.0, "none", 0, {"a", "b"}},
      {{"--HALF"}, true, 3, 1.0, "none", 0, {}},
      {{"-count", "7"}, false, 7, 1.0, "none", 0, {}},
      {{"-count=7"}, false, 7, 1.0, "none", 0, {}},
      {{"--count=7"}, false, 7, 1.0, "none", 0, {}},
      {{"--count", "7"}, false, 7, 1.0, "none", 0, {}},
      {{"-count", "2", "-count", "9"}, false, 9, 1.0, "none", 0, {}},
      {{"-scale", "2.5", "x"}, false, 3, 2.5, "none", 0, {"x"}},
      {{"-scale=1e-3"}, false, 3, 0.001f, "none", 0, {}},
      {{"-name=-odd"}, false, 3, 1.0, "-odd", 0, {}},
      {{"-name", "./-odd"}, false, 3, 1.0, "./-odd", 0, {}},
      {{"-name", "-2--1"}, false, 3, 1.0, "-2--1", 0, {}},
      // A negative number written without its leading zero is a value, not an option.
      {{"-name", "-.5"}, false, 3, 1.0, "-.5", 0, {}},
      {{"-name=a=b"}, false, 3, 1.0, "a=b", 0, {}},
      {{"-mode", "FINE"}, false, 3, 1.0, "none", 2, {}},
      {{"--mode=fast", "f"}, false, 3, 1.0, "none", 1, {"f"}},
  };
  for (const Taken &c : cases) {
    std::string line;
    for (const char *w : c.words) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    const Outcome o = parse(c.words);
    EXPECT_TRUE(o.run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.half, c.half);
    EXPECT_EQ(o.count, c.count);
    EXPECT_DOUBLE_EQ(o.scale, c.scale);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.operands, c.operands);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
}

struct Refused {
  std::vector<const char *> words;
  const char *message; // the first line on standard error
  bool usage;          // the usage follows it
};

// Every refusal: the program, the option, the value and the reason on standard error, the
// table's status, nothing on standard output; a bad value refuses wherever it stands.
TEST(OptionTable, RefusesTheSameWayEverywhere) {
  const std::vector<Refused> cases = {
      {{"-bogus"}, "demo: unknown option \"-bogus\"", true},
      {{"--bogus=3"}, "demo: unknown option \"--bogus=3\"", true},
      {{"a", "-"}, "demo: unknown option \"-\"", true},
      {{"--"}, "demo: unknown option \"--\"", true},
      {{"-=3"}, "demo: unknown option \"-=3\"", true},
      {{"-half=1"}, "demo: -half \"1\": takes no value", false},
      {{"-count"}, "demo: -count: needs a value", false},
      {{"-count="}, "demo: -count: needs a value", false},
      {{"-count", "11"}, "demo: -count \"11\": is out of range", false},
      {{"-count", "0"}, "demo: -count \"0\": is out of range", false},
      {{"-count", "5abc"}, "demo: -count \"5abc\": is not a whole number", false},
      {{"-count", "0x10"}, "demo: -count \"0x10\": is not a whole number", false},
      {{"-count=9", "-count=99"}, "demo: -count \"99\": is out of range", false},
      {{"-count=99", "-count=9"}, "demo: -count \"99\": is out of range", false},
      {{"-scale", "0"}, "demo: -scale \"0\": is out of range", false},
      {{"-scale", "1e39"}, "demo: -scale \"1e39\": is out of range", false},
      {{"-scale", "1e-50"}, "demo: -scale \"1e-50\": is out of range", false},
      {{"-scale", "nan"}, "demo: -scale \"nan\": is not a number", false},
      {{"-scale", "2,5"}, "demo: -scale \"2,5\": is not a number", false},
      {{"-name"}, "demo: -name: needs a value", false},
      // A mistyped option after a text option is no value of it: no file "-x.ps", no name "-half".
      {{"-name", "-x.ps", "a"},
       "demo: -name: needs a value (\"-x.ps\" is an option; a value that begins with '-' is written -name=-x.ps)",
       false},
      {{"-name", "-half"},
       "demo: -name: needs a value (\"-half\" is an option; a value that begins with '-' is written -name=-half)",
       false},
      {{"-name", "-"},
       "demo: -name: needs a value (\"-\" is an option; a value that begins with '-' is written -name=-)",
       false},
      {{"-mode", "slow"}, "demo: -mode \"slow\": is not one of its words", false},
      {{"a", "b", "c"}, "demo: too many files: \"c\"", false},
  };
  for (const Refused &c : cases) {
    std::string line;
    for (const char *w : c.words) line += std::string(w) + " ";
    SCOPED_TRACE(line);
    const Outcome o = parse(c.words);
    EXPECT_FALSE(o.run);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.message);
    EXPECT_EQ(o.err.find("usage: demo") != std::string::npos, c.usage);
  }
}

// A number is read the C way under a locale that writes a decimal comma.
TEST(OptionTable, ReadsNumbersTheCWayInEveryLocale) {
  CommaLocale comma;
  const Outcome o = parse({"-scale", "2.5"});
  EXPECT_TRUE(o.run);
  EXPECT_DOUBLE_EQ(o.scale, 2.5);
}

// --help and --version are answered wherever they stand, before a bad value is read.
TEST(OptionTable, AnswersHelpAndVersionAnywhere) {
  for (const std::vector<const char *> &words :
       std::vector<std::vector<const char *>>{{"--help"}, {"-count", "99", "-h"}, {"a", "-bogus", "--help"}}) {
    const Outcome o = parse(words);
    EXPECT_FALSE(o.run);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "usage: demo [options] FILE\n");
    EXPECT_EQ(o.err, "");
  }
  const Outcome v = parse({"x", "--version"});
  EXPECT_FALSE(v.run);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("demo ", 0), 0u);
}

// The options' own words stand in for the common ones, and a value refused after it was
// read (by the option's own rule) names the option and the value.
TEST(OptionTable, KeepsAnOptionsOwnWords) {
  CommandLineTable table;
  table.program = "demo";
  OptionSpec frames = textOption("-frames", nullptr);
  frames.missing = "Expecting start-end";
  frames.refusedStatus = 3;
  frames.apply = [](const OptionValue &v) {
    return std::string(v.text[0] == '9' ? "the first is after the last" : "");
  };
  OptionSpec size = integerOption("-size", 1, 4, [](long long) {});
  size.notValid = "Integer expected for size.";
  size.outOfRange = "Size must be from 1 to 4.";
  OptionSpec exact = switchOption("-Exact", [] {});
  exact.exactCase = true;
  table.ignoreCase = true;
  table.options = {frames, size, exact};
  struct Case {
    std::vector<const char *> words;
    const char *err;
  };
  const std::vector<Case> cases = {
      {{"-frames"}, "demo: Expecting start-end\n"},
      {{"-frames", "9-1"}, "demo: -frames \"9-1\": the first is after the last\n"},
      {{"-size", "x"}, "demo: -size \"x\": Integer expected for size.\n"},
      {{"-SIZE", "5"}, "demo: -size \"5\": Size must be from 1 to 4.\n"},
      {{"-exact"}, "demo: unknown option \"-exact\"\n"},
      {{"-Exact", "-frames", "1-2"}, ""},
  };
  for (const Case &c : cases) {
    std::vector<const char *> argv = c.words;
    argv.insert(argv.begin(), "demo");
    testing::internal::CaptureStderr();
    const CommandLineResult r = parseCommandLine(table, int(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.words[0];
    EXPECT_EQ(r.run, *c.err == 0);
    if (!r.run && std::string(c.words[0]) == "-frames") {
      EXPECT_EQ(r.status, 3);
    }
  }
}

TEST(OptionTable, PrintsOneLinePerOption) {
  CommandLineTable table;
  table.options = {switchOption(
                       "-half", [] {}, "half size"),
                   integerOption("-count", 1, 2, nullptr, "how many")};
  char buffer[256] = {};
  FILE *f = fmemopen(buffer, sizeof buffer - 1, "w");
  printOptionTable(f, table);
  std::fclose(f);
  EXPECT_STREQ(buffer, "  -half                    half size\n  -count N                 how many\n");
}

} // namespace

namespace {

// A program that answers in its own form takes every refusal with its status; an option
// written with two dashes in the table is named by a word with one.
TEST(OptionTable, AProgramsOwnReporterTakesEveryRefusal) {
  std::vector<std::pair<int, std::string>> reports;
  long long threads = 0;
  CommandLineTable table;
  table.program = "demo";
  table.usage = usageTo;
  table.refusedStatus = 1;
  table.report = [&](int status, const std::string &message) { reports.emplace_back(status, message); };
  OptionSpec o = integerOption("--threads", 1, 8, [&](long long v) { threads = v; });
  o.refusedStatus = 2;
  table.options = {o};
  struct Case {
    std::vector<const char *> words;
    bool run;
    int status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {{"-threads", "4"}, true, 0, nullptr},
      {{"--threads=9"}, false, 2, "--threads \"9\": is out of range"},
      {{"--thread=1"}, false, 1, "unknown option \"--thread=1\""},
  };
  for (const Case &c : cases) {
    reports.clear();
    std::vector<const char *> argv = c.words;
    argv.insert(argv.begin(), "demo");
    testing::internal::CaptureStderr();
    const CommandLineResult r = parseCommandLine(table, int(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.words[0];
    EXPECT_EQ(r.run, c.run) << c.words[0];
    if (c.run) {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(threads, 4);
    } else {
      ASSERT_EQ(reports.size(), 1u) << c.words[0];
      EXPECT_EQ(reports[0].first, c.status);
      EXPECT_EQ(reports[0].second, c.message);
    }
  }
}

} // namespace

namespace {

// An option of several values takes them as the next arguments (the first may stand after
// '='), each read and refused alone; numbers written with a minus are operands where the
// table says so, while other dashed words stay options.
TEST(OptionTable, TakesSeveralValuesAndNumberOperands) {
  std::vector<long long> size;
  std::vector<std::string> operands;
  CommandLineTable table;
  table.program = "demo";
  table.usage = usageTo;
  table.numberOperands = true;
  table.options = {integersOption("-size", 2, 1, 100, [&](const std::vector<long long> &v) { size = v; })};
  table.operand = [&](const char *word) {
    operands.push_back(word);
    return std::string();
  };
  struct Case {
    std::vector<const char *> words;
    std::vector<long long> size;
    std::vector<std::string> operands;
    const char *err; // the first line on standard error; empty: taken
  };
  const std::vector<Case> cases = {
      {{"-size", "4", "5", "-0.12"}, {4, 5}, {"-0.12"}, ""},
      {{"--size=4", "5", "-3", "x"}, {4, 5}, {"-3", "x"}, ""},
      {{"-size", "4"}, {}, {}, "demo: -size: needs 2 values"},
      {{"-size", "4", "500"}, {}, {}, "demo: -size \"500\": is out of range"},
      {{"-size", "4", "5x"}, {}, {}, "demo: -size \"5x\": is not a whole number"},
      {{"-1e5", "-nan"}, {}, {"-1e5"}, "demo: unknown option \"-nan\""},
  };
  for (const Case &c : cases) {
    size.clear();
    operands.clear();
    std::vector<const char *> argv = c.words;
    argv.insert(argv.begin(), "demo");
    testing::internal::CaptureStderr();
    const CommandLineResult r = parseCommandLine(table, int(argv.size()), argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.err);
    EXPECT_EQ(r.run, *c.err == 0);
    EXPECT_EQ(operands, c.operands);
    if (r.run) {
      EXPECT_EQ(size, c.size);
    }
  }
  char buffer[128] = {};
  FILE *f = fmemopen(buffer, sizeof buffer - 1, "w");
  printOptionTable(f, table);
  std::fclose(f);
  EXPECT_STREQ(buffer, "  -size N N                \n");
}

} // namespace

namespace {

// A program whose operands stand in fixed places refuses the first option-like word among
// them; a negative number is an operand.
TEST(OptionTable, FindsTheFirstOptionLikeOperand) {
  const struct {
    std::vector<const char *> words;
    const char *found;
  } cases[] = {
      {{"tool", "a", "b"}, nullptr},   {{"tool", "a", "-x.ps"}, "-x.ps"}, {{"tool", "-5", "-0.25", "b"}, nullptr},
      {{"tool", "a", "-", "--"}, "-"}, {{"tool", "a", "--", "-b"}, "--"}, {{"tool", "-1e3", "-nan"}, "-nan"},
  };
  for (const auto &c : cases) {
    const char *found = firstOptionLikeOperand(int(c.words.size()), c.words.data(), 1);
    EXPECT_STREQ(found, c.found) << c.words.back();
  }
}

} // namespace
