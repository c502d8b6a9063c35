#include "utils/user_numbers.h"

#include <langinfo.h>
#include <locale.h>

#include <string>

namespace KUtils {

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
  const ValueReading reading = readRealValue(c.c_str(), range, out);
  if (reading == ValueReading::Taken && readWithUserSeparator) *readWithUserSeparator = at != std::string::npos;
  return reading;
}

} // namespace KUtils
