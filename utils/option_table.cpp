// The one loop that reads every program's command line (utils/program_options.h).

#include <strings.h>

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

const char *kindWord(OptionKind kind) {
  switch (kind) {
  case OptionKind::Switch: return "";
  case OptionKind::Integer: return " N";
  case OptionKind::Real: return " X";
  case OptionKind::Text: return " TEXT";
  case OptionKind::Choice: return " WORD";
  }
  return "";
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
             valueMessage(o.name, nullptr, "needs a value"));
    return false;
  }
  ValueReading reading = ValueReading::Taken;
  switch (o.kind) {
  case OptionKind::Switch:
  case OptionKind::Text: return true;
  case OptionKind::Integer: reading = readIntegerValue(text, o.low, o.high, &out->integer); break;
  case OptionKind::Real:
    if (o.realIsFloat) {
      float f = 0.0f;
      reading = readFloatValue(text, o.real, &f);
      out->real = f;
    } else {
      reading = readRealValue(text, o.real, &out->real);
    }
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
      if (!text && a + 1 < argc) text = argv[++a];
      if (!readValue(table, *o, text, &value)) return result;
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
    const std::string head = std::string(o.name) + kindWord(o.kind);
    std::fprintf(out, "  %-24s %s\n", head.c_str(), o.help ? o.help : "");
  }
}

} // namespace KUtils
