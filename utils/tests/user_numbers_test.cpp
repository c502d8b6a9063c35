#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>
#include <string>

#include "utils/tests/comma_locale.h"
#include "utils/user_numbers.h"

using KUtils::ValueReading;

namespace {

// The environment names the user's locale; the process's own stays as it is.
class UserLocale {
public:
  explicit UserLocale(const char *name) {
    if (const char *old = std::getenv("LC_ALL")) saved_ = old, had_ = true;
    setenv("LC_ALL", name, 1);
  }
  ~UserLocale() {
    if (had_)
      setenv("LC_ALL", saved_.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

private:
  std::string saved_;
  bool had_ = false;
};

const KUtils::RealRange kAny{-DBL_MAX, DBL_MAX};

} // namespace

TEST(UserNumbers, TheCFormIsReadInEveryLocale) {
  UserLocale c("C");
  EXPECT_EQ(KUtils::userDecimalSeparator(), '.');
  double v = 0;
  bool user = true;
  EXPECT_EQ(KUtils::readUserNumber("0.5", kAny, &v, &user), ValueReading::Taken);
  EXPECT_DOUBLE_EQ(v, 0.5);
  EXPECT_FALSE(user);
  // Under C a comma is no decimal separator: the text is refused, never read as 0.
  EXPECT_EQ(KUtils::readUserNumber("0,5", kAny, &v, &user), ValueReading::NotANumber);
  EXPECT_EQ(KUtils::readUserNumber("", kAny, &v, &user), ValueReading::Missing);
}

// A user of a German desktop types "0,5" where the window shows "0.500": both are 0.5, and
// the reading says which form it took; mixed or doubled separators are no number.
TEST(UserNumbers, TheUsersDecimalCommaIsReadToo) {
  CommaLocale installed; // builds the locale where the system has none
  if (!installed.active()) GTEST_SKIP() << "no de_DE locale (package locales)";
  UserLocale german("de_DE.UTF-8");
  ASSERT_EQ(KUtils::userDecimalSeparator(), ',');
  const struct {
    const char *text;
    ValueReading reading;
    double value;
    bool user;
  } cases[] = {
      {"0,5", ValueReading::Taken, 0.5, true},         {"0.5", ValueReading::Taken, 0.5, false},
      {",5", ValueReading::Taken, 0.5, true},          {"-2,25", ValueReading::Taken, -2.25, true},
      {"7", ValueReading::Taken, 7.0, false},          {"1.000,5", ValueReading::NotANumber, 0, false},
      {"1,000,5", ValueReading::NotANumber, 0, false}, {"0,5abc", ValueReading::NotANumber, 0, false},
      {"nan", ValueReading::NotANumber, 0, false},     {"1e999", ValueReading::OutOfRange, 0, false},
  };
  for (const auto &c : cases) {
    double v = 99;
    bool user = false;
    EXPECT_EQ(KUtils::readUserNumber(c.text, kAny, &v, &user), c.reading) << c.text;
    if (c.reading == ValueReading::Taken) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
      EXPECT_EQ(user, c.user) << c.text;
    }
  }
  double v = 0;
  EXPECT_EQ(KUtils::readUserNumber("0,5", KUtils::RealRange{1.0, 2.0}, &v), ValueReading::OutOfRange);
}

// A number the user typed never turns into another one without a word: one too small to tell
// from zero, or too small or too large for the float that holds it, is out of range (the field
// then says so in its own words), and zero typed in any form stays zero.
TEST(UserNumbers, ANumberTooSmallOrTooLargeIsRefusedNotRounded) {
  UserLocale c("C");
  const KUtils::RealRange kPositive{0.0, DBL_MAX, false};
  const struct {
    const char *text;
    ValueReading asDouble, asFloat;
    double value; // when taken (as a float, the float nearest it)
  } cases[] = {
      {"1e-50", ValueReading::Taken, ValueReading::OutOfRange, 1e-50},
      {"-1e-50", ValueReading::Taken, ValueReading::OutOfRange, -1e-50},
      {"1e-400", ValueReading::OutOfRange, ValueReading::OutOfRange, 0},
      {"0.000000e-400", ValueReading::Taken, ValueReading::Taken, 0},
      {"0", ValueReading::Taken, ValueReading::Taken, 0},
      {"-0.0", ValueReading::Taken, ValueReading::Taken, 0},
      {"0e5", ValueReading::Taken, ValueReading::Taken, 0},
      {"1e-40", ValueReading::Taken, ValueReading::Taken, 1e-40}, // a float holds it (subnormal)
      {"1e39", ValueReading::Taken, ValueReading::OutOfRange, 1e39},
      {"-1e39", ValueReading::Taken, ValueReading::OutOfRange, -1e39},
      {"3.4e38", ValueReading::Taken, ValueReading::Taken, 3.4e38},
      {"1e400", ValueReading::OutOfRange, ValueReading::OutOfRange, 0},
      {"2.5", ValueReading::Taken, ValueReading::Taken, 2.5},
  };
  for (const auto &t : cases) {
    double wide = 99;
    float narrow = 99;
    EXPECT_EQ(KUtils::readUserNumber(t.text, kAny, &wide), t.asDouble) << t.text;
    if (t.asDouble == ValueReading::Taken) EXPECT_EQ(wide, t.value) << t.text;
    EXPECT_EQ(KUtils::readUserFloat(t.text, kAny, &narrow), t.asFloat) << t.text;
    if (t.asFloat == ValueReading::Taken)
      EXPECT_EQ(narrow, static_cast<float>(t.value)) << t.text;
    else
      EXPECT_EQ(narrow, 99.0f) << t.text; // left as it was
  }
  // A positive value: zero itself is refused by the range, the tiny one as too small.
  float f = 0;
  EXPECT_EQ(KUtils::readUserFloat("0", kPositive, &f), ValueReading::OutOfRange);
  EXPECT_EQ(KUtils::readUserFloat("1e-50", kPositive, &f), ValueReading::OutOfRange);
  // A bound a float cannot hold exactly: the value typed as the bound is in range.
  EXPECT_EQ(KUtils::readUserFloat("0.1", KUtils::RealRange{0.0, 0.1}, &f), ValueReading::Taken);
  EXPECT_EQ(f, 0.1f);
  EXPECT_EQ(KUtils::readUserFloat("0.11", KUtils::RealRange{0.0, 0.1}, &f), ValueReading::OutOfRange);
}
