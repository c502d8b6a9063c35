/*
 * Cuts the preprocessor's characters into tokens with a single character of look-ahead. Between
 * calls current_ holds the first character not yet consumed, and its class decides which kind of
 * token is read. Each read marks the start, resets the caller's token, then takes characters while
 * counting them. Ordinary strings are read through to their closing quote, whereas a buffer token
 * may jump over a compressed payload, and its length then comes from the count instead of from the
 * stored text.
 */
#include "scenelang/tokenizer.h"

#include <cstring>

#include "scenelang/list_buffer.h"

namespace KUtils {

namespace {

// Character classes by table; index 0 stands for the end of input (-1).
enum : uint8_t { kWhite = 1, kDigit = 2, kIdentifierStart = 4 };

// Entry c + 1 describes character c, so the end of input lands on entry 0, which has no class and
// ends each scanning loop by itself.
struct CharClasses {
  uint8_t bits[257] = {};
  CharClasses() {
    for (int c = 0; c < 256; ++c) {
      uint8_t k = 0;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k |= kWhite;
      if (c >= '0' && c <= '9') k |= kDigit;
      // Bytes from 128 up count as letters, so UTF-8 names pass through whole without being
      // decoded.
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '@' || c == '_' || c == '|' || c >= 128)
        k |= kIdentifierStart;
      bits[c + 1] = k;
    }
  }
};

const CharClasses kClasses;

// Requires c from -1 to 255; a byte widened as a negative char would index outside the table.
bool hasClass(int c, uint8_t k) { return (kClasses.bits[c + 1] & k) != 0; }
bool isWhite(int c) { return hasClass(c, kWhite); }
bool isDigit(int c) { return hasClass(c, kDigit); }
bool isIdentifierStart(int c) { return hasClass(c, kIdentifierStart); }
bool isIdentifierChar(int c) { return hasClass(c, kIdentifierStart | kDigit); }

// The kind of a one-character token, or -1.
int punctuationKind(int c) {
  switch (c) {
  case '(': return Token::OpenParen;
  case ')': return Token::CloseParen;
  case '*': return Token::Star;
  case '+': return Token::Plus;
  case ',': return Token::Comma;
  case '-': return Token::Minus;
  case '.': return Token::Dot;
  case ':': return Token::Colon;
  case ';': return Token::Semicolon;
  case '=': return Token::Equals;
  case '[': return Token::OpenBracket;
  case ']': return Token::CloseBracket;
  case '^': return Token::Caret;
  case '{': return Token::OpenBrace;
  case '}': return Token::CloseBrace;
  default: return -1;
  }
}

} // namespace

Tokenizer::Tokenizer(Preprocessor &preprocessor) : preprocessor_(preprocessor) { current_ = preprocessor_.getChar(); }

// Leaves location and length as they were; the callers set them once the token has been read.
void Tokenizer::begin(Token &token, int32_t kind) {
  token.kind = kind;
  token.overflow = 0;
  token.escapes = 0;
  token.text.clear();
}

// A string of 1030 characters stores 1023 and counts 7 in overflow, so the full length can still
// be told.
void Tokenizer::appendCapped(Token &token) {
  if (token.text.size() < size_t(Token::kMaxStoredText))
    token.text += char(current_);
  else
    ++token.overflow;
}

// Does not refresh current_, which is stale until the next take().
void Tokenizer::skip(int64_t n) {
  preprocessor_.skip(n);
  taken_ += n;
}

// Entered with a digit as the current character. A sign or a leading dot is therefore a token of
// its own: "-.5" gives Minus, Dot and the number 5.
void Tokenizer::readNumber(Token &token) {
  begin(token, Token::Number);
  while (isDigit(current_)) {
    token.text += char(current_);
    take();
  }
  bool dot = false;
  if (current_ == '.') {
    dot = true;
    token.text += '.';
    take();
    while (isDigit(current_)) {
      token.text += char(current_);
      take();
    }
  }
  if (current_ == 'E' || current_ == 'e') {
    token.text += char(current_);
    take();
    if (current_ == '+' || current_ == '-') {
      token.text += char(current_);
      take();
    }
    // The characters read so far are gone: "2em" gives End, and the next token is the identifier
    // "m".
    if (!isDigit(current_)) {
      begin(token, Token::End);
      return;
    }
    while (isDigit(current_)) {
      token.text += char(current_);
      take();
    }
    return;
  }
  if (current_ == '#' && dot) {
    // 1.#QNAN, 1.#INF and 1.#IND, as some C libraries print special values.
    token.text += '#';
    take();
    // Letters still to take after the first: three for QNAN, two for INF and IND. They are not
    // compared, only counted.
    int more = 0;
    if (current_ == 'Q' || current_ == 'q')
      more = 3;
    else if (current_ == 'I' || current_ == 'i')
      more = 2;
    else
      return;
    token.text += char(current_);
    take();
    for (int i = 0; i < more && current_ != -1; ++i) {
      token.text += char(current_);
      take();
    }
  }
}

void Tokenizer::readString(Token &token, int quote) {
  begin(token, Token::String);
  take();
  // Read after the opening quote has been taken, so the location is that of the first content
  // character.
  start_ = preprocessor_.currentLocation();
  while (current_ != quote && current_ != -1) {
    // Only single quotes know escapes, and the character after the backslash is stored as it
    // stands: \' gives a quote, \n the letter n. In double quotes a backslash is ordinary text.
    if (quote == '\'' && current_ == '\\') {
      ++token.escapes;
      take();
      if (current_ == -1) break;
    }
    appendCapped(token);
    take();
  }
  take();
}

void Tokenizer::nextToken(Token &token) {
  // Goes round again only after a line comment, which yields no token.
  for (;;) {
    while (isWhite(current_)) take();
    markStart();
    const int c = current_;
    if (isIdentifierStart(c)) {
      begin(token, Token::Identifier);
      while (isIdentifierChar(current_)) {
        token.text += char(current_);
        take();
      }
      if (token.text == "nan") token.kind = Token::Number;
    } else if (isDigit(c)) {
      readNumber(token);
    } else if (c == '"' || c == '\'') {
      readString(token, c);
    } else if (c == '/') {
      // One look-ahead character cannot tell a division from a comment, so the slash is taken
      // first. For a lone slash the current character is then already the next one.
      take();
      if (current_ == '/') {
        while (current_ != -1 && current_ != '\r' && current_ != '\n') take();
        while (current_ == '\r' || current_ == '\n') take();
        continue;
      }
      begin(token, Token::Slash);
      token.text.assign(1, '/');
    } else if (punctuationKind(c) >= 0) {
      begin(token, punctuationKind(c));
      token.text.assign(1, char(c));
      take();
    } else if (c == -1) {
      // Nothing is taken at the end, so further calls give End again.
      begin(token, Token::End);
    } else {
      begin(token, Token::Unrecognised);
    }
    token.location = start_;
    // Escapes are left out: 'a\'b' has length 3 and one escape, though the file holds four
    // characters between the quotes.
    token.length = int64_t(token.text.size()) + (token.kind == Token::String ? token.overflow : 0);
    return;
  }
}

void Tokenizer::nextBufferToken(Token &token) {
  while (isWhite(current_)) take();
  markStart();
  if (current_ != '"') {
    begin(token, Token::Unrecognised);
    token.location = start_;
    token.length = 0;
    return;
  }
  take();
  begin(token, Token::String);
  start_ = preprocessor_.currentLocation();

  char header[20];
  int headerLength = 0;
  // The limit is a total, not an amount to add: the second call continues from 4 to 20. A closing
  // quote or the end of input stops it early, and the string is then treated as plain.
  auto readHeader = [&](int upTo) {
    while (headerLength < upTo && current_ != '"' && current_ != -1) {
      header[headerLength++] = char(current_);
      appendCapped(token);
      take();
    }
  };
  readHeader(4);
  bool skipped = false;
  if (headerLength == 4 && (memcmp(header, "ZIPB", 4) == 0 || memcmp(header, "ZIPC", 4) == 0)) {
    readHeader(20);
    if (headerLength == 20) {
      // The payload's first character is current, so this passes the rest of it and the
      // closing quote. The length is computed in 64 bits: a hostile header can announce
      // at most about 5.7e9 characters, which runs to the end of the file.
      skip(getPayloadLength(header));
      skipped = true;
    }
  }
  if (!skipped) {
    // Plain content is counted to its end but stored only up to the cap. After an incomplete
    // header this loop stops at once.
    while (current_ != '"' && current_ != -1) {
      appendCapped(token);
      take();
    }
  }
  take();
  // The count includes both quotes. A payload of 100 gives 1 + 20 + 100 + 1 = 122 characters
  // taken, hence a length of 120, header included.
  token.length = taken_ - 2;
  token.overflow = token.length - Token::kMaxStoredText;
  token.location = start_;
}

} // namespace KUtils
