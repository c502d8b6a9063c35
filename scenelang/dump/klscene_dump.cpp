// A test program that shows what the scene language makes of a file, as JSON on
// standard output. Modes:
//   klscene_dump tokens FILE   every token up to and including the end of input; a
//                              character that is no token is shown twice (it stays
//                              where it is), and the list ends there
// Warnings and information messages of the run go to standard error.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "meshimport/default_progress.h"
#include "scenelang/preprocessor.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/tokenizer.h"

namespace {

using KUtils::CharString;
using KUtils::Token;

// The converter's reporter with every output off, except that warnings and information
// messages are written to standard error.
class StderrProgress : public KUtils::DefaultProgress {
public:
  StderrProgress() : DefaultProgress(0) {}
  void warning(const char *format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    write("warning", format, args);
    va_end(args);
  }
  void info(const char *format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    write("info", format, args);
    va_end(args);
  }

private:
  static void write(const char *label, const char *format, va_list args) __attribute__((format(printf, 2, 0))) {
    fprintf(stderr, "%s: ", label);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
  }
};

// A JSON string of raw bytes: every byte that is not printable ASCII is written as
// \u00XX, so a reader sees one character per byte (Latin-1).
std::string jsonString(const char *text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

std::string jsonString(const CharString &text) {
  return jsonString(text.ptr() ? text.ptr() : "", text.ptr() ? strlen(text.ptr()) : 0);
}

int printError(const CharString &message, const CharString &file, int line) {
  printf("{\"error\": {\"message\": %s, \"file\": %s, \"line\": %d}}\n", jsonString(message).c_str(),
         jsonString(file).c_str(), line);
  return 1;
}

bool isListHexKeyword(const Token &token) {
  return token.kind == Token::Identifier &&
         (token.text == "ListVectorHex" || token.text == "ListIntHex" || token.text == "ListFloatHex" ||
          token.text == "ListColorHex");
}

int dumpTokens(const char *fileName) {
  StderrProgress progress;
  KUtils::Preprocessor preprocessor;
  if (!preprocessor.begin(fileName, &progress)) {
    const KUtils::ErrorInfo &error = preprocessor.errorInfo();
    return printError(error.message(), error.fileName(), error.line());
  }
  std::string out = "[";
  try {
    KUtils::Tokenizer tokenizer(preprocessor);
    Token token, previous, beforePrevious;
    for (bool first = true;; first = false) {
      // The grammar asks for a buffer token where a list's encoded text stands.
      if (previous.kind == Token::OpenParen && isListHexKeyword(beforePrevious))
        tokenizer.nextBufferToken(token);
      else
        tokenizer.nextToken(token);
      char numbers[96];
      snprintf(numbers, sizeof numbers, "\"length\": %lld", static_cast<long long>(token.length));
      out += first ? "\n" : ",\n";
      out += "{\"kind\": " + std::to_string(token.kind) + ", \"text\": " +
             jsonString(token.text.data(), token.text.size()) + ", " + numbers +
             ", \"file\": " + jsonString(preprocessor.streamFileName(token.location.stream)) +
             ", \"offset\": " + std::to_string(token.location.offset) + "}";
      if (token.kind == Token::End)
        break;
      // A character that is no token is not consumed: asking again gives the same token,
      // and the grammar stops there with a syntax error. Show it twice, then stop.
      if (token.kind == Token::Unrecognised && previous.kind == Token::Unrecognised)
        break;
      beforePrevious = previous;
      previous = token;
    }
  } catch (const KUtils::InvalidSourceFile &e) {
    return printError(e.message(), preprocessor.currentFileName(), preprocessor.currentLine());
  }
  printf("%s\n]\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "tokens") == 0)
    return dumpTokens(argv[2]);
  fprintf(stderr, "usage: klscene_dump tokens FILE\n");
  return 2;
}
