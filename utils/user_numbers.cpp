#include "utils/user_numbers.h"

#include <langinfo.h>
#include <locale.h>

#include <cfloat>
#include <cmath>
#include <string>

namespace KUtils {

namespace {

// The float nearest a double; an infinity past a float's range.
float toFloat(double value) {
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

} // namespace

char userDecimalSeparator() {
  locale_t user = newlocale(LC_NUMERIC_MASK, "", nullptr);
  if (!user) return '.';
  const char *radix = nl_langinfo_l(RADIXCHAR, user);
  // A separator of more than one byte (none of the installed ones) reads as the point.
  const char separator = radix && radix[0] && !radix[1] ? radix[0] : '.';
  freelocale(user);
  return separator;
}

ValueReading readUserNumber(const char *text, const RealRange &range, double *out, bool *readWithUserSeparator) {
  if (readWithUserSeparator) *readWithUserSeparator = false;
  if (!text || !*text) return ValueReading::Missing;
  const char separator = userDecimalSeparator();
  std::string c(text);
  const size_t at = separator == '.' ? std::string::npos : c.find(separator);
  if (at != std::string::npos) {
    // One decimal separator, never mixed with the point (a thousands mark in either form).
    if (c.find('.') != std::string::npos || c.find(separator, at + 1) != std::string::npos)
      return ValueReading::NotANumber;
    c[at] = '.';
  }
  double value = 0.0;
  const ValueReading reading = readRealValue(c.c_str(), range, &value);
  if (reading != ValueReading::Taken) return reading;
  if (out) *out = value;
  if (readWithUserSeparator) *readWithUserSeparator = at != std::string::npos;
  return reading;
}

ValueReading readUserFloat(const char *text, const RealRange &range, float *out, bool *readWithUserSeparator) {
  double wide = 0.0;
  bool user = false;
  const ValueReading reading = readUserNumber(text, range, &wide, &user);
  if (reading != ValueReading::Taken) return reading;
  const float value = toFloat(wide);
  // Rounded to a float, the value is held to the bounds rounded the same way ("0.1" typed for a
  // range that ends at 0.1 is in it), and a bound of zero stays one ("1e-50" for a positive value).
  const float low = toFloat(range.low), high = toFloat(range.high);
  const bool aboveLow = range.lowIncluded ? value >= low : value > low;
  if (!std::isfinite(value) || (value == 0.0f && wide != 0.0) || !aboveLow || value > high)
    return ValueReading::OutOfRange;
  if (out) *out = value;
  if (readWithUserSeparator) *readWithUserSeparator = user;
  return reading;
}

} // namespace KUtils
