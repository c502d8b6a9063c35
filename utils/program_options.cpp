/*
 * Turns command-line text into checked numbers, answers the requests for help and version, and
 * words the refusals. The numeric readers first match the text against a grammar of their own,
 * then convert it, then test the range, and they write the result only on success. Refusals all
 * pass through refuseCommandLine, which flushes standard output before writing to standard error.
 * Nothing here ends the process: callers get a ValueReading, a flag or a status and act on it
 * themselves.
 */
#include "utils/program_options.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "utils/c_locale_scope.h"

#ifndef KELO_VERSION
#define KELO_VERSION "0"
#endif

namespace KUtils {

const RealRange kAnyFloat{-FLT_MAX, FLT_MAX, true};
// Zero is excluded through lowIncluded, so "0" is refused here while kNonNegativeFloat takes it.
const RealRange kPositiveFloat{0.0, FLT_MAX, false};
const RealRange kNonNegativeFloat{0.0, FLT_MAX, true};

namespace {

// Plain comparisons depend on no locale and accept a negative char, for which std::isdigit would
// be undefined.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Where the digits starting at p end.
const char *skipDigits(const char *p) {
  while (isDigit(*p)) ++p;
  return p;
}

// The C form of a real number, wholly: [sign] (digits [. [digits]] | . digits) [e [sign] digits].
bool isDecimalReal(const char *text) {
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  const char *digits = p;
  p = skipDigits(p);
  // At least one digit must stand on either side of the point: "5." and ".5" pass, "." alone does
  // not.
  bool any = p != digits;
  if (*p == '.') {
    const char *fraction = ++p;
    p = skipDigits(p);
    any = any || p != fraction;
  }
  if (!any) return false;
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    const char *exponent = p;
    p = skipDigits(p);
    if (p == exponent) return false;
  }
  // Text left over refuses the whole word: "5abc" stops at 'a', "0x10" at 'x'.
  return *p == 0;
}

// Checked before strtoll, which by itself would skip leading blanks and stop quietly at trailing
// text.
bool isDecimalInteger(const char *text) {
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!isDigit(*p)) return false;
  if (*p == '0' && p[1] != 0) return false; // "010": octal to C, ten to a person
  return *skipDigits(p) == 0;
}

void writeReason(const char *program, const char *format, va_list args) {
  std::fflush(stdout); // what was printed before the refusal stays before it in a shared log
  if (program && *program) std::fprintf(stderr, "%s: ", program);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

} // namespace

ValueReading readIntegerValue(const char *text, long long low, long long high, long long *out) {
  if (!text || !*text) return ValueReading::Missing;
  if (!isDecimalInteger(text)) return ValueReading::NotANumber;
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise refuse a good number.
  errno = 0;
  char *end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // On overflow strtoll returns the nearest limit, which could lie within low..high; only ERANGE
  // tells it from a number really typed.
  if (errno == ERANGE || value < low || value > high) return ValueReading::OutOfRange;
  if (out) *out = value;
  return ValueReading::Taken;
}

ValueReading readUnsignedField(std::string_view text, int base, unsigned long long high, unsigned long long *out) {
  if (text.empty()) return ValueReading::Missing;
  if (base < 2 || base > 16) return ValueReading::NotANumber;
  unsigned long long value = 0;
  bool over = false;
  for (const char c : text) {
    // 99 is above every permitted base, so a character that is no digit fails the same test as a
    // digit too large for the base.
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
    if (digit >= base) return ValueReading::NotANumber;
    // Tests whether value * base + digit would pass ULLONG_MAX, before computing it. In base 10,
    // 18446744073709551616 is caught at its last digit: 1844674407370955161 is above (ULLONG_MAX -
    // 6) / 10 = 1844674407370955160. The loop goes on, so that a bad character further along still
    // gives NotANumber, not OutOfRange.
    if (value > (ULLONG_MAX - unsigned(digit)) / unsigned(base)) over = true;
    value = value * unsigned(base) + unsigned(digit);
  }
  if (over || value > high) return ValueReading::OutOfRange;
  if (out) *out = value;
  return ValueReading::Taken;
}

ValueReading readRealValue(const char *text, const RealRange &range, double *out) {
  if (!text || !*text) return ValueReading::Missing;
  if (!isDecimalReal(text)) return ValueReading::NotANumber;
  // Cleared so that the ERANGE test below sees only this conversion. ERANGE alone is not enough to
  // refuse, since it may also be set for a subnormal result, which is kept.
  errno = 0;
  char *end = nullptr;
  double value = strtod_l(text, &end, cLocale());
  // Past a double's range is out of any range, and so is a number written non-zero that a
  // double holds only as zero: taken, it would silently be another value.
  if (errno == ERANGE && (std::isinf(value) || value == 0.0)) return ValueReading::OutOfRange;
  if (!std::isfinite(value)) return ValueReading::OutOfRange;
  const bool aboveLow = range.lowIncluded ? value >= range.low : value > range.low;
  if (!aboveLow || value > range.high) return ValueReading::OutOfRange;
  if (out) *out = value;
  return ValueReading::Taken;
}

ValueReading readFloatValue(const char *text, const RealRange &range, float *out) {
  double wide = 0.0;
  const ValueReading reading = readRealValue(text, range, &wide);
  if (reading != ValueReading::Taken) return reading;
  const float value = static_cast<float>(wide);
  const double held = value;
  // The range is tested again because rounding to float can move a value onto an excluded end:
  // with low 1.0 excluded, "1.00000001" passes as a double but becomes 1.0f and is refused.
  const bool aboveLow = range.lowIncluded ? held >= range.low : held > range.low;
  if (!std::isfinite(value) || (value == 0.0f && wide != 0.0) || !aboveLow || held > range.high)
    return ValueReading::OutOfRange;
  if (out) *out = value;
  return ValueReading::Taken;
}

const char *valueProblemText(ValueReading reading, bool integer) {
  switch (reading) {
  case ValueReading::Taken: return "is taken";
  case ValueReading::Missing: return "needs a value";
  case ValueReading::NotANumber: return integer ? "is not a whole number" : "is not a number";
  case ValueReading::OutOfRange: return "is out of range";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when an enumerator is added and not handled.
  return "is not valid";
}

StandardRequest standardRequest(const char *argument) {
  if (!argument) return StandardRequest::Other;
  if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) return StandardRequest::Help;
  if (std::strcmp(argument, "--version") == 0) return StandardRequest::Version;
  return StandardRequest::Other;
}

int printVersion(const char *program, const char *ownVersion) {
  if (ownVersion && *ownVersion)
    std::printf("%s %s (kelo_native %s)\n", program, ownVersion, KELO_VERSION);
  else
    std::printf("%s %s\n", program, KELO_VERSION);
  return 0;
}

// The status is written only when the argument was a request, so after false the caller's value is
// unchanged. A null usage prints nothing, yet help still counts as answered.
bool answerStandardRequest(const char *argument, const char *program, UsagePrinter usage, int *status,
                           const char *ownVersion) {
  switch (standardRequest(argument)) {
  case StandardRequest::Other: return false;
  case StandardRequest::Help:
    if (usage) usage(stdout);
    break;
  case StandardRequest::Version: printVersion(program, ownVersion); break;
  }
  if (status) *status = 0;
  return true;
}

bool looksLikeOption(const char *argument) { return argument && argument[0] == '-'; }

// Returns to the caller, which must stop the run itself. The format must be a literal of the
// program's own, with user text passed as an argument.
void refuseCommandLine(const char *program, UsagePrinter usage, const char *format, ...) {
  va_list args;
  va_start(args, format);
  writeReason(program, format, args);
  va_end(args);
  if (usage) {
    std::fputc('\n', stderr);
    usage(stderr);
  }
  std::fflush(stderr);
}

void refuseUnknownOption(const char *program, const char *argument, UsagePrinter usage) {
  // The word goes through %s, so a '%' typed by the user is printed as it stands.
  refuseCommandLine(program, usage, "unknown option \"%s\"", argument ? argument : "");
}

const char *argumentNamingOption(int argc, const char *const *argv, const char *name) {
  if (!argv || !name) return nullptr;
  const size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!arg || arg[0] != '-') continue;
    const char *start = arg + (arg[1] == '-' ? 2 : 1);
    const char *end = std::strchr(start, '=');
    const size_t n = end ? size_t(end - start) : std::strlen(start);
    // Lengths are compared first, so a mere prefix does not match: "-rad" is not "radius". For
    // "--Radiuss=3" the part compared is "Radiuss", 7 characters. The pointer returned is the argv
    // entry itself, not a copy.
    if (n == length && strncasecmp(start, name, n) == 0) return arg;
  }
  return nullptr;
}

// On false, *out is left untouched.
bool splitOptionWord(const char *argument, OptionWord *out) {
  if (!argument || argument[0] != '-') return false;
  const char *start = argument + (argument[1] == '-' ? 2 : 1);
  const char *equals = std::strchr(start, '=');
  const size_t n = equals ? size_t(equals - start) : std::strlen(start);
  if (n == 0) return false;
  if (out) {
    out->dashed = "-" + std::string(start, n);
    // Points into argument, which must outlive *out. Only the first '=' splits: "--name=a=b" gives
    // "-name" and "a=b", and "-name=" gives an empty value, not null.
    out->value = equals ? equals + 1 : nullptr;
  }
  return true;
}

void refuseOptionValue(const char *program, const char *option, const char *value, const char *reason) {
  // Null means no value was given; an empty one is still shown, as "".
  if (value)
    refuseCommandLine(program, nullptr, "%s \"%s\": %s", option, value, reason);
  else
    refuseCommandLine(program, nullptr, "%s: %s", option, reason);
}

} // namespace KUtils
