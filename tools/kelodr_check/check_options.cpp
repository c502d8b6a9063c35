#include "tools/kelodr_check/check_options.h"

#include <cstdio>
#include <cstring>

#include "utils/command_line_params.h"
#include "utils/program_options.h"

namespace {

bool needsQuotes(const std::string &text) {
  return text.find_first_of(std::string(" \t\"") + CheckOptions::kEscape) != std::string::npos;
}

// The escape byte is also a byte of "¬" and "€" in UTF-8: escaped like the
// quote, it reaches the value unchanged.
std::string quoted(const std::string &value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == CheckOptions::kEscape) out += CheckOptions::kEscape;
    out += c;
  }
  return out + "\"";
}

} // namespace

std::string commandLineText(int argc, const char *const *argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    if (i > 0) line += ' ';
    if (arg.empty()) {
      line += "\"\"";
    } else if (i == 0) {
      // The program name ends at its closing quote or the first blank.
      line += arg.find_first_of(" \t") != std::string::npos ? "\"" + arg + "\"" : arg;
    } else if (!needsQuotes(arg) && arg.back() != '=') {
      line += arg;
    } else {
      const size_t equals = arg.find('=');
      // An empty value is quoted too: the store would take the next option for it.
      if (arg[0] == '-' && equals != std::string::npos && !needsQuotes(arg.substr(0, equals)))
        line += arg.substr(0, equals + 1) + quoted(arg.substr(equals + 1));
      else
        line += quoted(arg); // not an option the store can take; it says so
    }
  }
  return line;
}

bool CheckOptions::parse(const char *commandLine, int argc, const char *const *argv) {
  const char *p = commandLine ? commandLine : "";
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '"') {
    const char *close = std::strchr(p + 1, '"');
    p = close ? close + 1 : p + std::strlen(p);
  } else {
    while (*p && *p != ' ' && *p != '\t') ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;

  CommandLineParams params;
  if (params.parseString(p, kEscape) != 0) return false;
  // A mistyped name ("-prot=20204") is refused, not ignored.
  for (int i = 0; i < params.count(); ++i) {
    const CommandLineParam &param = *params.param(i);
    if (param.nameIs("host") || param.nameIs("port")) continue;
    const std::string option = std::string("-") + (param.getName() ? param.getName() : "");
    const char *typed = KUtils::argumentNamingOption(argc, argv, param.getName() ? param.getName() : "");
    KUtils::refuseUnknownOption("kelodr_check", typed ? typed : option.c_str(), nullptr);
    return false;
  }
  const char *hostValue = params.getValue("host");
  // An empty host names none.
  if (!hostValue || !*hostValue) {
    std::fputs("kelodr_check: No host parameter specified.\n", stderr);
    return false;
  }
  host = hostValue;
  // The port is the whole value: "20204x" is no port, and a number past the port range
  // would wrap round to another service's port.
  const char *portValue = params.getValue("port");
  long long value = -1;
  const KUtils::ValueReading reading = KUtils::readIntegerValue(portValue, 0, 65535, &value);
  if (reading != KUtils::ValueReading::Taken) {
    if (reading == KUtils::ValueReading::Missing)
      std::fputs("kelodr_check: No port parameter specified or the port is not number.\n", stderr);
    else
      KUtils::refuseOptionValue("kelodr_check", "-port", portValue,
                                "No port parameter specified or the port is not number.");
    return false;
  }
  port = int(value);
  return true;
}
