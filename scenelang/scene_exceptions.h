#pragma once

// Exceptions that travel inside the scene language; the parse entry points catch them
// into an error record. Each carries one message text and is thrown by value.

#include "utils/char_string.h"

namespace KUtils {

// A scene file that cannot be found, opened or read, or a directive that is not valid.
class InvalidSourceFile {
public:
  // `unreadable`: a file that was found but could not be opened or read to its end, so
  // what was parsed of it is not the whole file.
  explicit InvalidSourceFile(const CharString &message, bool unreadable = false)
      : message_(message), unreadable_(unreadable) {}
  const CharString &message() const { return message_; }
  bool unreadable() const { return unreadable_; }

private:
  CharString message_;
  bool unreadable_;
};

// A scene text that breaks the grammar; the parse run ends with the message.
class InvalidSyntaxException {
public:
  explicit InvalidSyntaxException(const CharString &message) : message_(message) {}
  const CharString &message() const { return message_; }

private:
  CharString message_;
};

// An operation on scene values or expressions that cannot be carried out (a deferred
// payload that cannot be read or decoded, a wrong operand).
class InvalidOpException {
public:
  explicit InvalidOpException(const CharString &message) : message_(message) {}
  const CharString &message() const { return message_; }

private:
  CharString message_;
};

// An index that an expression node does not have: a marker its catchers answer in their
// own words.
class NotIndexableException {};

} // namespace KUtils

namespace KUtils {

// A reference to an object or property that the parsed files do not define.
class BadRefException {
public:
  explicit BadRefException(const CharString &message) : message_(message) {}
  const CharString &message() const { return message_; }

private:
  CharString message_;
};

} // namespace KUtils
