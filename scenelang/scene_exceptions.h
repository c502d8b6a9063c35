#pragma once

// Exceptions that travel inside the scene language; the parse entry points catch them
// into an error record. Each carries one message text and is thrown by value.

#include "utils/char_string.h"

namespace KUtils {

// A scene file that cannot be found, opened or read, or a directive that is not valid.
class InvalidSourceFile {
public:
  explicit InvalidSourceFile(const CharString &message) : message_(message) {}
  const CharString &message() const { return message_; }

private:
  CharString message_;
};

}  // namespace KUtils
