#pragma once

#include "utils/char_string.h"

// One text in two encodings, UTF-8 and UTF-16, converted on demand. The text
// handed to a constructor is borrowed (it must outlive the object); a
// conversion makes an owned copy, at most one per encoding, which the view of
// that encoding then refers to.
class ArgumentString {
public:
  explicit ArgumentString(const char *text) : narrowView(text) {}
  explicit ArgumentString(const char16_t *text) : wideView(text) {}
  explicit ArgumentString(const KUtils::CharString &text) : narrowView(text.ptr()) {}
  ArgumentString(const ArgumentString &other);
  ArgumentString &operator=(const ArgumentString &other);
  ~ArgumentString();

  // Null when there is no text at all.
  const char *narrow();
  const char16_t *wide();
  // Units of each form with its terminator; 0 without text.
  unsigned narrowSize() const;
  unsigned wideSize() const;
  // Bounded copies: at most size units, the rest of the size filled with NUL,
  // so a text of size units or more is not terminated. Without text of that
  // encoding the other one is converted into the buffer; without any text
  // nothing is written.
  void copyNarrow(char *buffer, int size) const;
  void copyWide(char16_t *buffer, unsigned size) const;
  KUtils::CharString toCharString();

private:
  void copyOwned(const ArgumentString &other);
  void freeOwned();

  const char *narrowView = nullptr;
  char *ownedNarrow = nullptr;
  unsigned ownedNarrowSize = 0;
  const char16_t *wideView = nullptr;
  char16_t *ownedWide = nullptr;
  unsigned ownedWideSize = 0;
};
