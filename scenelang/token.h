#pragma once

// One token of scene text, as the tokenizer fills it.

#include <cstdint>
#include <string>

#include "scenelang/source_location.h"

namespace KUtils {

struct Token {
  enum Kind : int32_t {
    Number = 0, // also the identifier spelled "nan"
    OpenParen = 2,
    CloseParen = 3,
    Unrecognised = 4, // the character is left in place
    End = 5,          // end of input, and an exponent marker without digits
    Dot = 6,
    Identifier = 7,
    OpenBrace = 8,
    CloseBrace = 9,
    String = 10, // both quote forms, and buffer tokens
    Semicolon = 11,
    Equals = 12,
    Plus = 13,
    Minus = 14,
    Slash = 15,
    Star = 16,
    Comma = 17,
    OpenBracket = 18,
    CloseBracket = 19,
    Caret = 20,
    Colon = 21,
  };

  static constexpr int kMaxStoredText = 1023;

  int32_t kind = End;
  // Strings: characters not stored because the text had reached kMaxStoredText. Buffer
  // tokens: the content length minus kMaxStoredText (negative for short contents).
  int64_t overflow = 0;
  // Strings in single quotes: the backslashes taken as escapes, which the file holds beside
  // the characters (a long text read again from the file is that many bytes longer).
  int64_t escapes = 0;
  // The characters read (for strings without the quotes, at most kMaxStoredText).
  std::string text;
  // Strings and buffer tokens: the length of the content between the quotes, which a
  // reader takes from the file at `location`. Other tokens: the text's length.
  int64_t length = 0;
  // The token's first character (for strings the first one after the opening quote).
  SourceLocation location;

  const char *c_str() const { return text.c_str(); }
};

} // namespace KUtils
