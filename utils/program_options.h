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

#include <cfloat>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A field that a machine wrote (a column of a kernel table, a number in a name of our own):
// only digits of base (2 to 16; a hexadecimal one in either case), leading zeros allowed, no
// sign, prefix or blank, at most high. For numbers no person types; *out set only when Taken.
ValueReading readUnsignedField(std::string_view text, int base, unsigned long long high, unsigned long long *out);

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
// "nan", no blanks. Read the same in every locale. A value too large for a double, or one
// written non-zero that a double can only hold as zero ("1e-400"), is OutOfRange: neither
// becomes another number in silence. Zero written in any form ("0.0e-400") is zero.
ValueReading readRealValue(const char *text, const RealRange &range, double *out);

// readRealValue for an option held in a float: the range is also that of the float the value
// becomes, and a value written non-zero that a float holds only as zero ("1e-50") is
// OutOfRange, whatever the range (a subnormal float, "1e-40", is taken).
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

// The first of argv[first..argc) that begins with '-' and is not wholly a number ("-5",
// "-0.12" are numbers): in a program whose operands stand in fixed places, the word to refuse
// as an unknown option before any operand is used as a file name. Null when there is none.
const char *firstOptionLikeOperand(int argc, const char *const *argv, int first);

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

// --- The table of a program's options ----------------------------------------
//
// Every program reads its command line through parseCommandLine: a table of its options
// and one loop, so that every program takes the same forms and refuses the same way.
//
// - An option is "-name", "--name", "-name=value" or "--name=value"; one that takes a value
//   also takes it as the next argument ("-name value", a negative number included). A text
//   value is never the next word when that begins with '-' and no digit or '.' follows:
//   "-out -x.ps" and "-input -half" are a missing value, not a file named "-x.ps" or
//   "-half" ("-out=-x.ps" and "-out ./-x.ps" name one).
// - --help, -h and --version are answered wherever they stand, before anything is read.
// - A repeated option: the last one wins; a bad value anywhere refuses the whole line.
// - A refusal is "<program>: <option> "<value>": <reason>" (or the option's own words) on
//   standard error, nothing on standard output, and the table's status for a bad command line.
// - A word that begins with '-' and names no option is refused with the usage; it never
//   becomes an operand.

enum class OptionKind { Switch, Integer, Real, Text, Choice };

struct OptionChoice {
  const char *word;
  int value;
};

// What an option was given: the text as typed (null for a switch), and the number or the
// choice read from it for those kinds. An option that takes several values ("-size W H")
// has them all in `integers` / `reals`, in order; `text` is the first.
struct OptionValue {
  const char *text = nullptr;
  long long integer = 0;
  double real = 0.0;
  int choice = 0;
  std::vector<long long> integers;
  std::vector<double> reals;
};

// Takes a value read in range; returns an empty text, or the reason the value is refused
// all the same (a range whose end is before its start).
using OptionApply = std::function<std::string(const OptionValue &)>;

struct OptionSpec {
  const char *name = ""; // "-name": one dash, as the usage writes it
  OptionKind kind = OptionKind::Switch;
  const char *help = "";                   // one line for printOptionTable
  OptionApply apply;                       // where the value goes
  long long low = INT_MIN, high = INT_MAX; // an Integer's range (an int's by default)
  RealRange real{-FLT_MAX, FLT_MAX, true}; // a Real's range (a float's by default)
  bool realIsFloat = true;                 // a Real held in a float: its range is also the float's
  std::vector<OptionChoice> choices;       // a Choice's words
  int valueCount = 1;                      // an Integer or Real that takes several values: the first as any value is
                                           // given, the rest as the next arguments
  bool exactCase = false;                  // matched in its own letter case even where the table ignores it
  // The option's own words, where its refusals keep them (empty: the common ones):
  std::string missing;       // the whole message for a missing value
  std::string notValid;      // the reason for a value that is no number / no choice
  std::string outOfRange;    // the reason for a number out of the range
  bool wholeRefusal = false; // notValid and apply's refusals are whole messages, not reasons
  int refusedStatus = 0;     // the status of a refused value, where not the table's
};

// Builders for the common kinds; the value goes where `apply` puts it.
OptionSpec switchOption(const char *name, std::function<void()> apply, const char *help = "");
OptionSpec integerOption(const char *name, long long low, long long high, std::function<void(long long)> apply,
                         const char *help = "");
OptionSpec realOption(const char *name, const RealRange &range, std::function<void(double)> apply,
                      const char *help = "");
OptionSpec textOption(const char *name, std::function<void(const char *)> apply, const char *help = "");
OptionSpec choiceOption(const char *name, std::vector<OptionChoice> choices, std::function<void(int)> apply,
                        const char *help = "");
// An option of `count` whole numbers, each in [low, high] ("-size W H").
OptionSpec integersOption(const char *name, int count, long long low, long long high,
                          std::function<void(const std::vector<long long> &)> apply, const char *help = "");

struct CommandLineTable {
  const char *program = "";
  UsagePrinter usage = nullptr;     // --help, and after an unknown option
  const char *ownVersion = nullptr; // for --version
  int refusedStatus = 1;            // the status of a bad command line
  bool ignoreCase = false;          // option names and choice words in any letter case
  std::vector<OptionSpec> options;
  // Takes a word that is no option; returns an empty text, or the whole message of its
  // refusal. Null: the program takes no operand.
  std::function<std::string(const char *)> operand;
  bool usageAfterOperand = false; // the usage follows the refusal of an operand
  // A word that is wholly a number ("-0.12", "-5") is an operand, not an option, for a
  // program whose operands are numbers.
  bool numberOperands = false;
  // Where a program answers in a form of its own: every refusal's status and message
  // (without the program's name, without the usage) go to it instead of standard error.
  std::function<void(int status, const std::string &message)> report;
};

struct CommandLineResult {
  bool run = false;      // false: answered (--help, --version) or refused; end with `status`
  bool answered = false; // --help or --version was answered
  int status = 0;
};

// The operand function of a program that takes its operands in order: each goes to the end
// of `into`.
std::function<std::string(const char *)> collectOperands(std::vector<const char *> &into);

// Reads argv[first..argc) through the table.
CommandLineResult parseCommandLine(const CommandLineTable &table, int argc, const char *const *argv, int first = 1);

// The table's options, one line each ("  -name VALUE  help"), for a usage that lists them.
void printOptionTable(FILE *out, const CommandLineTable &table);

} // namespace KUtils
