#pragma once

#include <string>

// The command line of kelodr_check: -host=ADDRESS -port=NUMBER, each with
// one or two dashes, a value possibly in double quotes; any other option is
// refused, naming it.
struct CheckOptions {
  // The escape byte before a double quote inside a quoted value.
  static constexpr char kEscape = char(172);

  std::string host;
  int port = 0;

  // Reads the options from a whole command line (program name first); a port that
  // is not wholly a number from 0 to 65535 counts as no port. False on failure,
  // after the message of an unknown option or a missing or bad host or port (if any)
  // on standard error. The arguments the line was made of (when given) name an unknown
  // option as it was typed.
  bool parse(const char *commandLine, int argc = 0, const char *const *argv = nullptr);
};

// The command-line text of an argument vector, written so that the option
// store gets every argument back whole: a value holding blanks, tabs, double
// quotes or the escape byte, or an empty value, is written as -name="value"
// with the escape byte before each double quote and escape byte inside it; an
// empty argument as "".
std::string commandLineText(int argc, const char *const *argv);
