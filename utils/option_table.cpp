// The one loop that reads every program's command line (utils/program_options.h).

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cstring>

#include "utils/program_options.h"

namespace KUtils {

namespace {

bool sameWord(const char *a, const char *b, bool ignoreCase) {
  return ignoreCase ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

// The option a word names, however many dashes either is written with ("-threads" names
// "--threads").
const OptionSpec *findOption(const CommandLineTable &table, const std::string &dashed) {
  for (const OptionSpec &o : table.options) {
    const char *name = o.name;
    while (*name == '-') ++name;
    if (sameWord(dashed.c_str() + 1, name, table.ignoreCase && !o.exactCase)) return &o;
  }
  return nullptr;
}

std::string kindWord(const OptionSpec &o) {
  const char *one = "";
  switch (o.kind) {
  case OptionKind::Switch: return "";
  case OptionKind::Integer: one = " N"; break;
  case OptionKind::Real: one = " X"; break;
  case OptionKind::Text: return " TEXT";
  case OptionKind::Choice: return " WORD";
  }
  std::string words;
  for (int i = 0; i < std::max(1, o.valueCount); ++i) words += one;
  return words;
}

// A word that is wholly a number, a negative one included.
bool isNumberWord(const char *word) {
  double ignored = 0.0;
  return readRealValue(word, RealRange{-DBL_MAX, DBL_MAX, true}, &ignored) == ValueReading::Taken;
}

// Every refusal of the loop: to the table's own reporter, or "<program>: <message>" on
// standard error (with the usage after it when asked).
void refuse(const CommandLineTable &table, int status, bool withUsage, const std::string &message) {
  if (table.report)
    table.report(status, message);
  else
    refuseCommandLine(table.program, withUsage ? table.usage : nullptr, "%s", message.c_str());
}

// "<option> "<value>": <reason>", or "<option>: <reason>" without a value.
std::string valueMessage(const char *option, const char *value, const char *reason) {
  return value ? std::string(option) + " \"" + value + "\": " + reason : std::string(option) + ": " + reason;
}

// The refusal of a value the option was given: a reason after the option and the value, or
// the option's own whole message.
void refuseValue(const CommandLineTable &table, const OptionSpec &o, const char *text, const char *reason) {
  if (o.wholeRefusal)
    refuse(table, o.refusedStatus ? o.refusedStatus : table.refusedStatus, false, reason);
  else
    refuse(table, o.refusedStatus ? o.refusedStatus : table.refusedStatus, false, valueMessage(o.name, text, reason));
}

// Reads the value of an option that takes one; false after its refusal.
bool readValue(const CommandLineTable &table, const OptionSpec &o, const char *text, OptionValue *out) {
  out->text = text;
  if (!text || !*text) {
    if (!o.missing.empty())
      refuse(table, o.refusedStatus ? o.refusedStatus : table.refusedStatus, false, o.missing);
    else
      refuse(table, o.refusedStatus ? o.refusedStatus : table.refusedStatus, false,
             valueMessage(o.name, nullptr,
                          o.valueCount > 1 ? ("needs " + std::to_string(o.valueCount) + " values").c_str()
                                           : "needs a value"));
    return false;
  }
  ValueReading reading = ValueReading::Taken;
  switch (o.kind) {
  case OptionKind::Switch:
  case OptionKind::Text: return true;
  case OptionKind::Integer:
    reading = readIntegerValue(text, o.low, o.high, &out->integer);
    out->integers.push_back(out->integer);
    break;
  case OptionKind::Real:
    if (o.realIsFloat) {
      float f = 0.0f;
      reading = readFloatValue(text, o.real, &f);
      out->real = f;
    } else {
      reading = readRealValue(text, o.real, &out->real);
    }
    out->reals.push_back(out->real);
    break;
  case OptionKind::Choice:
    for (const OptionChoice &c : o.choices)
      if (sameWord(text, c.word, table.ignoreCase)) {
        out->choice = c.value;
        return true;
      }
    refuseValue(table, o, text, o.notValid.empty() ? "is not one of its words" : o.notValid.c_str());
    return false;
  }
  if (reading == ValueReading::Taken) return true;
  const std::string &own = reading == ValueReading::OutOfRange ? o.outOfRange : o.notValid;
  const char *reason = own.empty() ? valueProblemText(reading, o.kind == OptionKind::Integer) : own.c_str();
  refuseValue(table, o, text, reason);
  return false;
}

// A next word that cannot be a text option's value: it begins with '-' and no digit or
// decimal point follows ("-half", "-x.ps", "--", "-"), while "-2--1" (frames) and "-0.5" are values.
bool isOptionLikeValue(const char *word) {
  return looksLikeOption(word) && !std::isdigit(static_cast<unsigned char>(word[1])) && word[1] != '.';
}

// The refusal of a text option whose next word is an option (or a mistyped one): the value is
// missing, and the word is named, so that "-out -x.ps" never writes a file named "-x.ps".
void refuseOptionLikeValue(const CommandLineTable &table, const OptionSpec &o, const char *word) {
  const int status = o.refusedStatus ? o.refusedStatus : table.refusedStatus;
  std::string message = o.missing.empty() ? valueMessage(o.name, nullptr, "needs a value") : o.missing;
  message += std::string(" (\"") + word + "\" is an option; a value that begins with '-' is written " + o.name + "=" +
             word + ")";
  refuse(table, status, false, message);
}

} // namespace

OptionSpec switchOption(const char *name, std::function<void()> apply, const char *help) {
  OptionSpec o;
  o.name = name;
  o.kind = OptionKind::Switch;
  o.help = help;
  o.apply = [apply](const OptionValue &) {
    if (apply) apply();
    return std::string();
  };
  return o;
}

OptionSpec integersOption(const char *name, int count, long long low, long long high,
                          std::function<void(const std::vector<long long> &)> apply, const char *help) {
  OptionSpec o;
  o.name = name;
  o.kind = OptionKind::Integer;
  o.help = help;
  o.low = low;
  o.high = high;
  o.valueCount = count;
  o.apply = [apply](const OptionValue &v) {
    if (apply) apply(v.integers);
    return std::string();
  };
  return o;
}

OptionSpec integerOption(const char *name, long long low, long long high, std::function<void(long long)> apply,
                         const char *help) {
  OptionSpec o;
  o.name = name;
  o.kind = OptionKind::Integer;
  o.help = help;
  o.low = low;
  o.high = high;
  o.apply = [apply](const OptionValue &v) {
    if (apply) apply(v.integer);
    return std::string();
  };
  return o;
}

OptionSpec realOption(const char *name, const RealRange &range, std::function<void(double)> apply, const char *help) {
  OptionSpec o;
  o.name = name;
  o.kind = OptionKind::Real;
  o.help = help;
  o.real = range;
  o.apply = [apply](const OptionValue &v) {
    if (apply) apply(v.real);
    return std::string();
  };
  return o;
}

OptionSpec textOption(const char *name, std::function<void(const char *)> apply, const char *help) {
  OptionSpec o;
  o.name = name;
  o.kind = OptionKind::Text;
  o.help = help;
  o.apply = [apply](const OptionValue &v) {
    if (apply) apply(v.text);
    return std::string();
  };
  return o;
}

OptionSpec choiceOption(const char *name, std::vector<OptionChoice> choices, std::function<void(int)> apply,
                        const char *help) {
  OptionSpec o;
  o.name = name;
  o.kind = OptionKind::Choice;
  o.help = help;
  o.choices = std::move(choices);
  o.apply = [apply](const OptionValue &v) {
    if (apply) apply(v.choice);
    return std::string();
  };
  return o;
}

std::function<std::string(const char *)> collectOperands(std::vector<const char *> &into) {
  return [&into](const char *word) {
    into.push_back(word);
    return std::string();
  };
}

const char *firstOptionLikeOperand(int argc, const char *const *argv, int first) {
  for (int a = first; a < argc; ++a)
    if (looksLikeOption(argv[a]) && !isNumberWord(argv[a])) return argv[a];
  return nullptr;
}

CommandLineResult parseCommandLine(const CommandLineTable &table, int argc, const char *const *argv, int first) {
  CommandLineResult result;
  // --help and --version wherever they stand: the answer asked for, whatever else is wrong.
  for (int a = first; a < argc; ++a)
    if (answerStandardRequest(argv[a], table.program, table.usage, &result.status, table.ownVersion)) {
      result.answered = true;
      return result;
    }
  result.status = table.refusedStatus;
  for (int a = first; a < argc; ++a) {
    const char *typed = argv[a];
    OptionWord word;
    if (table.numberOperands && isNumberWord(typed)) {
      const std::string refusal =
          table.operand ? table.operand(typed) : "unexpected argument \"" + std::string(typed) + "\"";
      if (!refusal.empty()) {
        refuse(table, table.refusedStatus, table.operand ? table.usageAfterOperand : true, refusal);
        return result;
      }
      continue;
    }
    if (!splitOptionWord(typed, &word)) {
      // A lone "-", "--" or "-=3" names no option and is no operand either.
      if (looksLikeOption(typed)) {
        refuse(table, table.refusedStatus, true, std::string("unknown option \"") + typed + "\"");
        return result;
      }
      if (!table.operand) {
        refuse(table, table.refusedStatus, true, std::string("unexpected argument \"") + typed + "\"");
        return result;
      }
      const std::string refusal = table.operand(typed);
      if (!refusal.empty()) {
        refuse(table, table.refusedStatus, table.usageAfterOperand, refusal);
        return result;
      }
      continue;
    }
    const OptionSpec *o = findOption(table, word.dashed);
    if (!o) {
      refuse(table, table.refusedStatus, true, std::string("unknown option \"") + typed + "\"");
      return result;
    }
    OptionValue value;
    if (o->refusedStatus) result.status = o->refusedStatus;
    if (o->kind == OptionKind::Switch) {
      if (word.value) {
        refuseValue(table, *o, word.value, o->notValid.empty() ? "takes no value" : o->notValid.c_str());
        return result;
      }
    } else {
      const char *text = word.value;
      if (!text && a + 1 < argc) {
        if (o->kind == OptionKind::Text && isOptionLikeValue(argv[a + 1])) {
          refuseOptionLikeValue(table, *o, argv[a + 1]);
          return result;
        }
        text = argv[++a];
      }
      if (!readValue(table, *o, text, &value)) return result;
      // The further values of an option that takes several, each read as the first.
      for (int n = 1; n < o->valueCount; ++n) {
        OptionValue more;
        if (!readValue(table, *o, a + 1 < argc ? argv[++a] : nullptr, &more)) return result;
        value.integers.insert(value.integers.end(), more.integers.begin(), more.integers.end());
        value.reals.insert(value.reals.end(), more.reals.begin(), more.reals.end());
      }
    }
    if (o->apply) {
      const std::string refusal = o->apply(value);
      if (!refusal.empty()) {
        refuseValue(table, *o, value.text, refusal.c_str());
        return result;
      }
    }
  }
  result.run = true;
  result.status = 0;
  return result;
}

void printOptionTable(FILE *out, const CommandLineTable &table) {
  for (const OptionSpec &o : table.options) {
    const std::string head = std::string(o.name) + kindWord(o);
    std::fprintf(out, "  %-24s %s\n", head.c_str(), o.help ? o.help : "");
  }
}

} // namespace KUtils
