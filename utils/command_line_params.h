#pragma once

#include "utils/char_string.h"
#include "utils/table.h"

// Named parameters of a command line: a name after one or two dashes,
// optionally joined to its value by an equals sign (-radius=10, --display=0).
// The store keeps every entry in the order given (duplicates too) and looks
// names up by a linear scan, comparing ASCII letters without regard to case.
// Nothing here prints: parse results and typed getters report failure by
// their results, and the getters also through a progress callback when given.

namespace KUtils {
class ProgressCallback;
}

class CommandLineParam {
public:
  CommandLineParam() = default;
  ~CommandLineParam();
  CommandLineParam(const CommandLineParam &) = delete;
  CommandLineParam &operator=(const CommandLineParam &) = delete;

  // Replace the text by an owned copy of exactly length bytes plus a NUL.
  void setName(const char *text, int length);
  void setValue(const char *text, int length);

  const char *getName() const { return name; }
  const char *getValue() const { return value; }

  bool nameIs(const char *other) const;
  // False when the name differs (buffer untouched). Otherwise at most size - 1
  // bytes of the value and a NUL; nothing at all for a size of 0 or less.
  bool getString(const char *other, char *buffer, int size) const;
  // The whole value as a number; on failure the message goes to the
  // callback's error line when one is given.
  bool getInt(int *out, KUtils::ProgressCallback *progress) const;
  // 0 or 1 only; another number is stored before false is answered.
  bool getBool(unsigned int *out, KUtils::ProgressCallback *progress) const;
  bool getFloat(float *out, KUtils::ProgressCallback *progress) const;

private:
  char *name = nullptr;
  char *value = nullptr;
};

class CommandLineParams {
public:
  CommandLineParams() : entries(100) {}
  ~CommandLineParams();
  CommandLineParams(const CommandLineParams &) = delete;
  CommandLineParams &operator=(const CommandLineParams &) = delete;

  void clear();

  // The process's arguments without the program name. A value may follow its
  // name after '=' or as the next argument. 0, or -1 at an argument that is a
  // value no parameter awaits (the entries before it stay; its index goes to *stray when
  // given).
  int parseArguments(const KUtils::Table<KUtils::CharString> &args, int *stray = nullptr);
  // One text of entries; a value follows its name only after '='. A quoted
  // value ends at the first quote not escaped; in a value `escape` takes the
  // byte after it as it is (a quote or another escape byte) and is removed
  // itself (escape 0: none). 0, -1 for an entry not
  // beginning with a dash, -2 for an unclosed quoted value.
  int parseString(const char *text, char escape);
  // A whole command line whose first word is the program name.
  int parseCommandLine(const char *text, char escape);

  int count() const { return entries.count(); }
  // 0 <= i < count().
  CommandLineParam *param(int i) const { return entries[i]; }

  // The first matching entry after index `after` (-1: from the start); -1
  // when there is none or after + 1 is out of range.
  int findParam(const char *name, int after) const;
  // The first match's value; null when no entry matches.
  const char *getValue(const char *name) const;
  bool findValue(const char *name, const char **value) const;
  // The first match's value read like atoi (leading blanks and a sign, up to
  // the first non-digit; no digits give 0). False, *out untouched, without a match.
  bool getInt(const char *name, int *out) const;
  int intValue(const char *name, bool *found) const;

private:
  CommandLineParam *append(const char *name, int length);

  KUtils::Table<CommandLineParam *> entries;
};

// Removes every occurrence of c from the NUL-terminated text, in place.
void removeChar(char *text, char c);
