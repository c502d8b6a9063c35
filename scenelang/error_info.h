#pragma once

// The error record of the scene language: the parser, its objects and properties keep
// one and hand out copies. Texts are shared between copies.

#include "utils/char_string.h"

namespace KUtils {

class ErrorInfo {
public:
  ErrorInfo() = default;
  ErrorInfo(const CharString &fileName, int line, const CharString &message)
      : fileName_(fileName), line_(line), message_(message) {}

  void setMessage(const CharString &message) { message_ = message; }
  void setLine(int line) { line_ = line; }
  void setFileName(const CharString &fileName) { fileName_ = fileName; }

  const CharString &message() const { return message_; }
  int line() const { return line_; }
  const CharString &fileName() const { return fileName_; }
  // A scene file could not be opened or read to its end: nothing of the run is whole.
  void setUnreadable(bool unreadable) { unreadable_ = unreadable; }
  bool unreadable() const { return unreadable_; }

private:
  CharString fileName_;
  int line_ = 0;
  bool unreadable_ = false;
  CharString message_;
};

} // namespace KUtils
