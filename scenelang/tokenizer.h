#pragma once

// Cuts the character stream of a preprocessor into tokens: numbers, identifiers, strings
// and one-character punctuation. Directive lines never reach it. Keywords are not
// recognised here; they are identifiers that the grammar compares.
//
// The string after ListIntHex, ListFloatHex, ListVectorHex and ListColorHex is asked for
// as a buffer token: only its start is read, a compressed payload is passed over by the
// length its header announces, and the token keeps where the content lies and how long
// it is, so the list is read from the file when it is needed.

#include <cstdint>

#include "scenelang/preprocessor.h"
#include "scenelang/token.h"

namespace KUtils {

class Tokenizer {
public:
  // Takes the first character, which opens the main file.
  explicit Tokenizer(Preprocessor &preprocessor);

  void nextToken(Token &token);
  void nextBufferToken(Token &token);
  void skip(int64_t n);

  // Where the look-ahead character stands (not where the last token began).
  CharString currentFileName() const { return preprocessor_.currentFileName(); }
  int currentLine() const { return preprocessor_.currentLine(); }
  CharString currentDirectory() const { return preprocessor_.currentDirectory(); }
  double previousTime() const { return preprocessor_.previousTime(); }
  double currentTime() const { return preprocessor_.currentTime(); }

private:
  void take() {
    current_ = preprocessor_.getChar();
    ++taken_;
  }
  void markStart() {
    start_ = preprocessor_.currentLocation();
    taken_ = 0;
  }
  void begin(Token &token, int32_t kind);
  void appendCapped(Token &token);
  void readNumber(Token &token);
  void readString(Token &token, int quote);

  Preprocessor &preprocessor_;
  int current_ = -1;
  SourceLocation start_;
  int64_t taken_ = 0;
};

} // namespace KUtils
