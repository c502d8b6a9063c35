#pragma once

// Turns the tokens of one parse run into a program: a recursive-descent reader with one
// token of look-ahead over object definitions ("Type name { property = expression; }")
// and their expressions. Parsing stops at the first syntax error, which is kept in the
// error record together with the line and file the reader had reached; nothing of a
// failed run survives.

#include <cstdint>
#include <string>
#include <vector>

#include "scenelang/ast.h"
#include "scenelang/error_info.h"
#include "scenelang/token.h"
#include "scenelang/tokenizer.h"
#include "utils/sequence_pool.h"

namespace KUtils {

// Asked once for every new object of a parser: may change the name (in and out); an
// answer of 0 marks the object as rejected.
class ObjectNameCallback {
public:
  virtual ~ObjectNameCallback() = default;
  virtual int32_t nameObject(const CharString &type, CharString &name, Object *wrapper) = 0;
};

class SceneGrammar {
public:
  // Deeper nesting of expressions, parentheses and lists than this is a syntax error,
  // so that no input can exhaust the stack.
  static constexpr int kMaxNesting = 1000;

  SceneGrammar(Tokenizer &tokenizer, TreePools &pools);
  SceneGrammar(const SceneGrammar &) = delete;
  SceneGrammar &operator=(const SceneGrammar &) = delete;

  // A text joined to every object name of the file: after it when `after`, else before.
  void setNameAffix(const CharString &affix, bool after) {
    affix_ = affix;
    affixAfter_ = after;
  }
  // Whether the naming pass follows renames into the references of this run (set when
  // the run was given a naming callback).
  void setRecordReferences(bool on) { recordReferences_ = on; }

  // The program of the run, or null with the error record filled.
  ProgramAST *parseProgram();
  const ErrorInfo &errorInfo() const { return error_; }

  // Offers every object not offered before to the callback, renames the objects it
  // renames and carries the new names into the references of this run.
  void applyObjectNames(ProgramAST &program, ObjectNameCallback *callback);

  // The conversion of a number token's text.
  static double numberFromText(const char *text);

private:
  ObjectAST *parseObject();
  PropertyAST *parseProperty();
  ExpressionAST *parseExpression();
  ExpressionAST *parseTerm();
  ExpressionAST *parsePrimary();
  ExpressionAST *parseOperand();
  ExpressionAST *parseReference();
  ExpressionAST *parseCall();
  ExpressionAST *parseBuiltin(int32_t id, int32_t argCount);
  ExpressionAST *parseKeyword(const std::string &keyword);
  ExpressionAST *parseList();
  ExpressionAST *parseInterpolate();
  ExpressionAST *parseVectorList(bool color);
  ExpressionAST *parseNumberList(bool ints);
  ExpressionAST *parseStringList();
  // A string literal longer than a token keeps, its text left in the file until asked for.
  StringExpressionAST *deferredString(const Token &token);
  ExpressionAST *parseHexList(const std::string &keyword);
  double parseNumber();

  const Token &currentToken() const { return slots_[current_]; }
  int32_t kind() const { return slots_[current_].kind; }
  void deeper();
  void advance(bool bufferMode = false);
  void noteTimes(int slot);
  int accept(int32_t kind);
  void expect(int32_t kind, const char *message);
  [[noreturn]] void fail(const CharString &message);
  void recordError(const CharString &message);
  CharString objectName(const std::string &identifier) const;
  void renameReferences(ExpressionAST *node, const HashMap<const char *, CharString> &renamed);

  Tokenizer &tokenizer_;
  TreePools &pools_;
  Token slots_[2];
  // The time values when each token of the window was read, and those of the token that
  // ended the last definition: a "#time" line after a definition is passed by the
  // look-ahead before the definition is merged, and must not count for it.
  double slotTimes_[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
  double closedTimes_[2] = {0.0, 0.0};
  int current_ = 0;
  int lookAhead_ = -1;
  int depth_ = 0;
  bool recordReferences_ = false;
  CharString affix_;
  bool affixAfter_ = false;
  SequencePool<Vector> vectorScratch_{1000};
  SequencePool<Color> colorScratch_{1000};
  SequencePool<int32_t> intScratch_{1000};
  SequencePool<float> floatScratch_{1000};
  std::vector<CharString> stringScratch_;
  uint32_t run_; // stamps the reference nodes of this run
  ErrorInfo error_;
};

} // namespace KUtils
