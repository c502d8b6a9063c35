#pragma once

// What every program does the same way with its command line, whatever its own option
// syntax (an option then its value, -name=value, commands and operands):
//
// - `--help` and `-h` print the program's usage on standard output and end the run with
//   status 0; `--version` prints one line with the program's name and version.
// - An argument that begins with '-' and is no option of the program is refused, naming it,
//   with the usage on standard error: a mistyped option never becomes a file name, and is
//   never ignored.
// - A number is the whole argument, written the C way (a decimal point, whatever the
//   locale), finite, and within the option's range; anything else refuses the run, naming
//   the option and the value. "2,5", "5abc", "0x10", "1e39" for a float, "nan", "inf", a
//   blank before or after: none is taken for a part of itself.
// - Every refusal goes to standard error, as "<program>: <reason>", and the program ends
//   with its own status for a bad command line.

#include <cstdio>
#include <string>

namespace KUtils {

// --- Numbers ----------------------------------------------------------------

enum class ValueReading {
  Taken,      // stored in *out
  Missing,    // no text, or an empty one
  NotANumber, // not wholly a number of the kind asked for
  OutOfRange, // a number, but outside the range
};

// A whole decimal integer: an optional sign, then "0" or digits that do not begin with 0
// ("010" would be eight to C and ten to a person, so it is neither), nothing before or
// after. *out is set only when Taken.
ValueReading readIntegerValue(const char *text, long long low, long long high, long long *out);

// The range of a real number: [low, high], or (low, high] when low itself is refused
// (a "positive" value).
struct RealRange {
  double low;
  double high;
  bool lowIncluded = true;
};

// Every finite number a float holds; every positive one; every one not below zero.
extern const RealRange kAnyFloat;
extern const RealRange kPositiveFloat;
extern const RealRange kNonNegativeFloat;

// A whole decimal real number in the C form: an optional sign, digits with at most one
// decimal point (".5" and "5." too), an optional exponent; no hexadecimal form, no "inf" or
// "nan", no blanks. Read the same in every locale. A value too small to tell from zero is
// zero; one too large for a double is OutOfRange.
ValueReading readRealValue(const char *text, const RealRange &range, double *out);

// readRealValue for an option held in a float: the range is also that of the float the value
// becomes, so that a positive value too small for a float ("1e-50", which a float holds as 0)
// is out of a positive range instead of turning into the zero the range refuses.
ValueReading readFloatValue(const char *text, const RealRange &range, float *out);

// The words for a refused value ("is not a whole number", "is not a number", "is out of
// range"), for the messages of callers that have no words of their own.
const char *valueProblemText(ValueReading reading, bool integer);

// --- Requests every program answers -----------------------------------------

enum class StandardRequest { Other, Help, Version };

// "--help" and "-h" ask for the usage, "--version" for the version; anything else is Other (no request).
StandardRequest standardRequest(const char *argument);

// The version line on standard output: "<program> <version>\n", with the program's own
// version first where it has one ("klimg2exr 2.0.03 (kelo_native 1.0.0)"). Returns 0, the
// status of the answered request.
int printVersion(const char *program, const char *ownVersion = nullptr);

// Writes the usage of a program to the stream given (standard output for --help, standard
// error after a refusal).
using UsagePrinter = void (*)(FILE *out);

// Answers --help / -h / --version when `argument` is one: the usage (or the version) on
// standard output, *status 0, true. False for any other argument.
bool answerStandardRequest(const char *argument, const char *program, UsagePrinter usage, int *status,
                           const char *ownVersion = nullptr);

// --- Refusals ---------------------------------------------------------------

// True for an argument that begins with '-' (a lone "-" included): where a program takes no
// such option it is a mistyped one, never a file name (a file that begins with '-' is named
// "./-name").
bool looksLikeOption(const char *argument);

// "<program>: <formatted reason>\n" on standard error, then the usage there when one is
// given (null: none).
void refuseCommandLine(const char *program, UsagePrinter usage, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The refusal of an argument that begins with '-' and names no option:
// "<program>: unknown option "<argument>"", then the usage.
void refuseUnknownOption(const char *program, const char *argument, UsagePrinter usage);

// For a program whose options are -name=value: the argument of argv (from argv[1]) that
// names the option `name` (one or two dashes, then the name up to '=', in any letter case),
// so that a refusal shows what the user typed ("--", "-=3", "--Radiuss=3"); null when none does.
const char *argumentNamingOption(int argc, const char *const *argv, const char *name);

// --- The forms of an option --------------------------------------------------

// An option written in any of the forms every program takes: "-name", "--name",
// "-name=value", "--name=value" (the value may be empty). For a program whose options are
// "-name [value]": the word to match is "-" + name, and an inline value stands in for the
// next argument.
struct OptionWord {
  std::string dashed;          // "-name": one dash, whatever the user typed
  const char *value = nullptr; // after the first '=' (within the argument), null without one
};

// False for a word that is no option: no leading '-', a lone "-" or "--", or nothing
// between the dashes and the '=' ("-=3").
bool splitOptionWord(const char *argument, OptionWord *out);

// The refusal of an option's value: "<program>: <option> "<value>": <reason>" (for a missing
// value: "<program>: <option>: <reason>"). No usage: the option was known.
void refuseOptionValue(const char *program, const char *option, const char *value, const char *reason);

} // namespace KUtils
