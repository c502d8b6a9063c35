/*
 * Feeds literal command-line texts to the KUtils readers and compares the reading and the value
 * with what is expected. Tables drive the number tests: the output variable starts with a number
 * that no row expects, so one loop shows both that a taken value is written and that a refused
 * text leaves the variable alone. The table of reals runs twice through one function, the second
 * time under a decimal-comma locale. For printed answers, file descriptors 1 and 2 are pointed at
 * temporary files, the helper runs, the descriptors are put back, and only then is the text
 * compared.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "utils/program_options.h"
#include "utils/tests/comma_locale.h"

using KUtils::RealRange;
using KUtils::ValueReading;

namespace {

// Lets the tests compare readings as words, so a failed row prints "OutOfRange" instead of a bare
// number. The switch has no default, which lets a compiler warn when an enumerator is added
// without a case here.
const char *name(ValueReading r) {
  switch (r) {
  case ValueReading::Taken: return "Taken";
  case ValueReading::Missing: return "Missing";
  case ValueReading::NotANumber: return "NotANumber";
  case ValueReading::OutOfRange: return "OutOfRange";
  }
  // Reached only by a value that matches no case; it keeps a comparable string on this path too.
  return "?";
}

// The value counts only where the reading is Taken. Rows with another reading carry 0 as filler,
// which the loop never compares.
struct IntegerCase {
  const char *text;
  ValueReading reading;
  long long value;
};

// The readings that the programs' options rely on: a prefix is never a number, and a value
// past the field is never wrapped into it.
const std::vector<IntegerCase> kIntegerCases = {
    {"0", ValueReading::Taken, 0},
    {"7", ValueReading::Taken, 7},
    {"+7", ValueReading::Taken, 7},
    {"-7", ValueReading::Taken, -7},
    {"2147483647", ValueReading::Taken, INT_MAX},
    {"-2147483648", ValueReading::Taken, INT_MIN},
    {"2147483648", ValueReading::OutOfRange, 0},
    {"3000000000", ValueReading::OutOfRange, 0},
    {"-3000000000", ValueReading::OutOfRange, 0},
    {"9223372036854775808", ValueReading::OutOfRange, 0},
    {"99999999999999999999999", ValueReading::OutOfRange, 0},
    {"", ValueReading::Missing, 0},
    {"1.5", ValueReading::NotANumber, 0},
    {"5abc", ValueReading::NotANumber, 0},
    {"2,5", ValueReading::NotANumber, 0},
    {"010", ValueReading::NotANumber, 0},
    {"-010", ValueReading::NotANumber, 0},
    {"0x10", ValueReading::NotANumber, 0},
    {"1e3", ValueReading::NotANumber, 0},
    {" 5", ValueReading::NotANumber, 0},
    {"5 ", ValueReading::NotANumber, 0},
    {"+", ValueReading::NotANumber, 0},
    {"-", ValueReading::NotANumber, 0},
    {"--5", ValueReading::NotANumber, 0},
    {"nan", ValueReading::NotANumber, 0},
};

TEST(ProgramOptions, IntegersAreReadWholeAndWithinTheirRange) {
  for (const IntegerCase &c : kIntegerCases) {
    long long value = 12345;
    const ValueReading r = KUtils::readIntegerValue(c.text, INT_MIN, INT_MAX, &value);
    EXPECT_STREQ(name(r), name(c.reading)) << '"' << c.text << '"';
    // The expected value follows the reading actually returned. For "3000000000", read as
    // OutOfRange, the variable must still be 12345; for "+7", read as Taken, it must be 7.
    EXPECT_EQ(value, r == ValueReading::Taken ? c.value : 12345) << '"' << c.text << '"';
  }
  // A null text counts as Missing, just as an empty one does, and the output pointer may then be
  // null as well.
  EXPECT_EQ(KUtils::readIntegerValue(nullptr, 0, 1, nullptr), ValueReading::Missing);
  long long v = 0;
  // Both bounds belong to the range. With 0 to 1, "2" and "-1" are well-formed numbers and so
  // OutOfRange, not NotANumber, while "1" sits on the bound and is taken.
  EXPECT_EQ(KUtils::readIntegerValue("2", 0, 1, &v), ValueReading::OutOfRange);
  EXPECT_EQ(KUtils::readIntegerValue("-1", 0, 1, &v), ValueReading::OutOfRange);
  EXPECT_EQ(KUtils::readIntegerValue("1", 0, 1, &v), ValueReading::Taken);
  EXPECT_EQ(v, 1);
}

struct RealCase {
  const char *text;
  ValueReading reading;
  double value;
};

// Unlike the integers, a real may have leading zeros: "010" is 10. "1e-400" is not zero but too
// small for a double, so it is out of range, while "0.0e-400" really is zero and is taken.
// "1e-310" is still a subnormal double. "1e39" fits a double but lies beyond the float range asked
// for.
const std::vector<RealCase> kRealCases = {
    {"0", ValueReading::Taken, 0.0},           {"2.5", ValueReading::Taken, 2.5},
    {".5", ValueReading::Taken, 0.5},          {"5.", ValueReading::Taken, 5.0},
    {"-0.25", ValueReading::Taken, -0.25},     {"+1e3", ValueReading::Taken, 1000.0},
    {"2.5E-1", ValueReading::Taken, 0.25},     {"010", ValueReading::Taken, 10.0},
    {"1e-400", ValueReading::OutOfRange, 0},   {"3.4e38", ValueReading::Taken, 3.4e38},
    {"0.0e-400", ValueReading::Taken, 0.0},    {"1e-310", ValueReading::Taken, 1e-310},
    {"1e39", ValueReading::OutOfRange, 0},     {"-1e39", ValueReading::OutOfRange, 0},
    {"1e999", ValueReading::OutOfRange, 0},    {"", ValueReading::Missing, 0},
    {"2,5", ValueReading::NotANumber, 0},      {"2.2abc", ValueReading::NotANumber, 0},
    {"nan", ValueReading::NotANumber, 0},      {"-nan", ValueReading::NotANumber, 0},
    {"inf", ValueReading::NotANumber, 0},      {"-inf", ValueReading::NotANumber, 0},
    {"infinity", ValueReading::NotANumber, 0}, {"0x10", ValueReading::NotANumber, 0},
    {"0x1p3", ValueReading::NotANumber, 0},    {".", ValueReading::NotANumber, 0},
    {"e5", ValueReading::NotANumber, 0},       {"1e", ValueReading::NotANumber, 0},
    {"1e+", ValueReading::NotANumber, 0},      {"1..2", ValueReading::NotANumber, 0},
    {" 1", ValueReading::NotANumber, 0},       {"1 ", ValueReading::NotANumber, 0},
};

// Both locale tests call this, so the same expectations hold whatever the decimal sign of the
// locale is.
void expectRealCases() {
  for (const RealCase &c : kRealCases) {
    double value = 12345.0;
    const ValueReading r = KUtils::readRealValue(c.text, KUtils::kAnyFloat, &value);
    EXPECT_STREQ(name(r), name(c.reading)) << '"' << c.text << '"';
    EXPECT_DOUBLE_EQ(value, r == ValueReading::Taken ? c.value : 12345.0) << '"' << c.text << '"';
  }
}

TEST(ProgramOptions, RealsAreReadWholeFiniteAndInTheCForm) { expectRealCases(); }

// A program whose toolkit set a German locale reads the command line as in C: "2,5" is no
// 2.5 and no 2, and "2.5" is still 2.5.
TEST(ProgramOptions, RealsReadTheSameUnderADecimalCommaLocale) {
  // Declared at the top of the test so that it lives through both the probe and the table run
  // below.
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no de_DE locale (package locales)";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  // Without this check the test could pass without proving anything: if printf still wrote "2.5",
  // the table would merely run a second time with a decimal point.
  ASSERT_STREQ(probe, "2,5") << "the locale in force writes a decimal comma";
  expectRealCases();
}

TEST(ProgramOptions, RealRangesHoldTheirBounds) {
  double v = 0;
  // Zero separates the two ranges: kPositiveFloat refuses it and kNonNegativeFloat takes it. The
  // value 1e-30 shows that the positive range starts directly above zero, not at some larger step.
  EXPECT_EQ(KUtils::readRealValue("0", KUtils::kPositiveFloat, &v), ValueReading::OutOfRange);
  EXPECT_EQ(KUtils::readRealValue("-1", KUtils::kPositiveFloat, &v), ValueReading::OutOfRange);
  EXPECT_EQ(KUtils::readRealValue("1e-30", KUtils::kPositiveFloat, &v), ValueReading::Taken);
  EXPECT_EQ(KUtils::readRealValue("0", KUtils::kNonNegativeFloat, &v), ValueReading::Taken);
  EXPECT_EQ(KUtils::readRealValue("-0.001", KUtils::kNonNegativeFloat, &v), ValueReading::OutOfRange);
  // A float option takes no value that a float cannot hold.
  EXPECT_EQ(KUtils::readRealValue("3.5e38", KUtils::kAnyFloat, &v), ValueReading::OutOfRange);
  const RealRange unit{0.0, 1.0};
  EXPECT_EQ(KUtils::readRealValue("1", unit, &v), ValueReading::Taken);
  EXPECT_EQ(KUtils::readRealValue("1.0001", unit, &v), ValueReading::OutOfRange);
}

// Fields a machine wrote: only the digits of their base, with leading zeros; a sign, a blank or
// a prefix (which strtoul and scanf take, "-1" as the largest number) makes no number.
TEST(ProgramOptions, MachineFieldsAreOnlyDigitsOfTheirBase) {
  // high is the largest value allowed, itself included. "10000" in base 16 is 65536, one more than
  // 65535, so it is out of range. "18446744073709551616" is ULLONG_MAX + 1 and has to be noticed
  // as an overflow, since unsigned arithmetic would wrap it to 0.
  const struct {
    const char *text;
    int base;
    unsigned long long high;
    ValueReading reading;
    unsigned long long value;
  } cases[] = {
      {"0100007F", 16, UINT32_MAX, ValueReading::Taken, 0x0100007F},
      {"1f90", 16, 65535, ValueReading::Taken, 0x1F90},
      {"000123", 10, 1000, ValueReading::Taken, 123},
      {"18446744073709551615", 10, ULLONG_MAX, ValueReading::Taken, ULLONG_MAX},
      {"18446744073709551616", 10, ULLONG_MAX, ValueReading::OutOfRange, 0},
      {"10000", 16, 65535, ValueReading::OutOfRange, 0},
      {"-1", 10, ULLONG_MAX, ValueReading::NotANumber, 0},
      {"+5", 10, 9, ValueReading::NotANumber, 0},
      {" 5", 10, 9, ValueReading::NotANumber, 0},
      {"0x10", 16, 255, ValueReading::NotANumber, 0},
      {"1F90zz", 16, 65535, ValueReading::NotANumber, 0},
      {"12a", 10, 999, ValueReading::NotANumber, 0},
      {"", 10, 9, ValueReading::Missing, 0},
  };
  for (const auto &c : cases) {
    unsigned long long value = 7;
    EXPECT_STREQ(name(KUtils::readUnsignedField(c.text, c.base, c.high, &value)), name(c.reading)) << c.text;
    // A refused field must leave the 7 from above in place; no taken row has that value.
    EXPECT_EQ(value, c.reading == ValueReading::Taken ? c.value : 7ull) << c.text;
  }
}

// A float option holds the value as a float: a value written non-zero that a float holds only
// as 0 is out of range, also where 0 is allowed (taken, it would be another number in silence).
TEST(ProgramOptions, FloatValuesStayInTheirRangeAsFloats) {
  struct Case {
    const char *text;
    const RealRange *range;
    ValueReading reading;
    float value;
  };
  // The smallest float above zero is about 1.4e-45. So "1e-40" survives as a subnormal float,
  // while "1e-46" would round to 0 and is refused. At the other end "3.4028234e38" rounds to
  // exactly FLT_MAX and is taken.
  const Case cases[] = {
      {"2.5", &KUtils::kPositiveFloat, ValueReading::Taken, 2.5f},
      {"1e-40", &KUtils::kPositiveFloat, ValueReading::Taken, 1e-40f},
      {"1e-46", &KUtils::kPositiveFloat, ValueReading::OutOfRange, 0},
      {"1e-50", &KUtils::kPositiveFloat, ValueReading::OutOfRange, 0},
      {"1e-50", &KUtils::kNonNegativeFloat, ValueReading::OutOfRange, 0},
      {"-1e-50", &KUtils::kAnyFloat, ValueReading::OutOfRange, 0},
      {"0.0e-50", &KUtils::kNonNegativeFloat, ValueReading::Taken, 0.0f},
      {"3.4028234e38", &KUtils::kAnyFloat, ValueReading::Taken, FLT_MAX},
      {"3.5e38", &KUtils::kAnyFloat, ValueReading::OutOfRange, 0},
      {"0", &KUtils::kPositiveFloat, ValueReading::OutOfRange, 0},
      {"2,5", &KUtils::kAnyFloat, ValueReading::NotANumber, 0},
      {"", &KUtils::kAnyFloat, ValueReading::Missing, 0},
  };
  for (const Case &c : cases) {
    float value = 12345.0f;
    const ValueReading r = KUtils::readFloatValue(c.text, *c.range, &value);
    EXPECT_STREQ(name(r), name(c.reading)) << '"' << c.text << '"';
    // Compared without tolerance: the result must be the very float that the literal in the row
    // gives.
    EXPECT_EQ(value, r == ValueReading::Taken ? c.value : 12345.0f) << '"' << c.text << '"';
  }
}

TEST(ProgramOptions, StandardRequestsAreTheExactWords) {
  using KUtils::StandardRequest;
  EXPECT_EQ(KUtils::standardRequest("--help"), StandardRequest::Help);
  EXPECT_EQ(KUtils::standardRequest("-h"), StandardRequest::Help);
  EXPECT_EQ(KUtils::standardRequest("--version"), StandardRequest::Version);
  // Near misses: a dash too few, another case, an attached value, a letter too many. "-v" is no
  // short form of --version, although "-h" is one of --help.
  for (const char *other : {"-help", "--Help", "--help=x", "-hh", "--versions", "-v", "help", "", "-"})
    EXPECT_EQ(KUtils::standardRequest(other), StandardRequest::Other) << other;
  EXPECT_EQ(KUtils::standardRequest(nullptr), StandardRequest::Other);
  EXPECT_TRUE(KUtils::looksLikeOption("-x"));
  // A lone dash looks like an option here, yet splitOptionWord refuses it below because no name
  // follows.
  EXPECT_TRUE(KUtils::looksLikeOption("-"));
  EXPECT_FALSE(KUtils::looksLikeOption("x-"));
  EXPECT_FALSE(KUtils::looksLikeOption(""));
  EXPECT_FALSE(KUtils::looksLikeOption(nullptr));
}

// The standard streams of this process, caught in files for the time of a call.
class CapturedStreams {
public:
  CapturedStreams() {
    // Text buffered before the capture belongs to the old destination; unflushed, it would end up
    // in the files.
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    // Copies of the original descriptors, the only way back once dup2 has replaced 1 and 2.
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(fileno(out_), 1);
    dup2(fileno(err_), 2);
  }
  // Puts the streams back even when a test leaves its block early. Closing a tmpfile also deletes
  // it.
  ~CapturedStreams() {
    restore();
    std::fclose(out_);
    std::fclose(err_);
  }
  void restore() {
    // Makes a second call harmless, such as the destructor's after a test has restored the streams
    // itself.
    if (savedOut_ < 0) return;
    // Has to come before dup2: what stdio still buffers would otherwise go to the original streams
    // and be missing from the captured text.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  std::string out() { return read(out_); }
  std::string err() { return read(err_); }

private:
  static std::string read(FILE *f) {
    std::string text;
    // The file position is at the end after the writes. Starting over each time lets out() be
    // called twice with the same result, as the version test does for its failure message.
    std::rewind(f);
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
  }
  FILE *out_;
  FILE *err_;
  int savedOut_;
  int savedErr_;
};

// Takes the stream as a parameter, so the same text can serve for help on stdout and for a refusal
// on stderr.
void printTestUsage(FILE *out) { std::fputs("Usage: tool [options]\n", out); }

TEST(ProgramOptions, EveryFormOfAnOptionNamesTheSameOne) {
  // One or two dashes both come out as one, and the first "=" ends the name: "--out=a=b" gives
  // "-out" and "a=b". An argument with no name between the dashes and the "=" or the end is no
  // option.
  const struct {
    const char *argument;
    bool option;
    const char *dashed;
    const char *value; // null: no inline value
  } cases[] = {
      {"-fps", true, "-fps", nullptr},   {"--fps", true, "-fps", nullptr},      {"-fps=30", true, "-fps", "30"},
      {"--fps=30", true, "-fps", "30"},  {"-fps=", true, "-fps", ""},           {"--out=a=b", true, "-out", "a=b"},
      {"-", false, nullptr, nullptr},    {"--", false, nullptr, nullptr},       {"-=3", false, nullptr, nullptr},
      {"--=3", false, nullptr, nullptr}, {"file.ply", false, nullptr, nullptr}, {"", false, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.argument);
    KUtils::OptionWord word;
    ASSERT_EQ(KUtils::splitOptionWord(c.argument, &word), c.option);
    if (!c.option) continue;
    EXPECT_EQ(word.dashed, c.dashed);
    // "-fps" has no inline value and gives null, whereas "-fps=" has an empty one and gives "".
    // The two must stay distinct.
    if (c.value)
      EXPECT_STREQ(word.value, c.value);
    else
      EXPECT_EQ(word.value, nullptr);
  }
}

TEST(ProgramOptions, HelpAndVersionGoToStandardOutputAndRefusalsToStandardError) {
  int status = 99;
  {
    CapturedStreams streams;
    EXPECT_TRUE(KUtils::answerStandardRequest("--help", "tool", printTestUsage, &status));
    streams.restore();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(streams.out(), "Usage: tool [options]\n");
    EXPECT_EQ(streams.err(), "");
  }
  {
    CapturedStreams streams;
    EXPECT_TRUE(KUtils::answerStandardRequest("--version", "tool", printTestUsage, &status, "2.0.03"));
    streams.restore();
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves open
    // what follows "kelo_native ".
    EXPECT_EQ(streams.out().rfind("tool 2.0.03 (kelo_native ", 0), 0u) << streams.out();
  }
  {
    CapturedStreams streams;
    // Set again because the help request above changed it to 0; a 99 afterwards shows that an
    // unanswered request leaves the status alone.
    status = 99;
    EXPECT_FALSE(KUtils::answerStandardRequest("-help", "tool", printTestUsage, &status));
    EXPECT_EQ(status, 99);
    KUtils::refuseUnknownOption("tool", "-radiuss=3", printTestUsage);
    KUtils::refuseOptionValue("tool", "-fps", "2,5", "is not a number");
    // With a null value the quoted part is left out: "-fps: needs a value" instead of "-fps "2,5":
    // is not a number". Only the unknown option is followed by the usage.
    KUtils::refuseOptionValue("tool", "-fps", nullptr, "needs a value");
    streams.restore();
    EXPECT_EQ(streams.out(), "");
    EXPECT_EQ(streams.err(), "tool: unknown option \"-radiuss=3\"\n\nUsage: tool [options]\n"
                             "tool: -fps \"2,5\": is not a number\n"
                             "tool: -fps: needs a value\n");
  }
}

} // namespace
