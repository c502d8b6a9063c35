#pragma once

// The one implementation of Parser: runs the preprocessor, tokenizer and grammar over a
// file, binds the references of the result, merges a later file's program into the one
// held, and keeps a wrapper for every object of the held program.

#include <vector>

#include "scenelang/ast.h"
#include "scenelang/preprocessor.h"
#include "scenelang/scene_objects.h"
#include "scenelang/scene_parser.h"

namespace KUtils {

class ParserImpl : public Parser {
public:
  ParserImpl() = default;
  ~ParserImpl() override;

  int32_t parse(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress) override;
  int32_t parse(const char *fileName, ProgressCallback *progress, const char *nameAffix, bool affixAfter) override;
  int32_t parse(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress, const char *nameAffix,
                bool affixAfter) override;
  void freeObjects() override;
  int32_t getNumObjects() override { return int32_t(objects_.size()); }
  int32_t enumObjects(EnumObjCallback *callback, int32_t mode) override;
  Object *findObject(const char *name) override;
  ErrorInfo getErrorInfo() override { return error_; }
  void setIncludePaths(const char *paths) override;

private:
  int32_t run(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress, const char *nameAffix,
              bool affixAfter);
  int32_t drive(const char *fileName, ObjectNameCallback *names, ProgressCallback *progress, const char *nameAffix,
                bool affixAfter);
  void mergeIntoHeld(ProgramAST *program, const class DecorationVisitor &decoration);
  ObjectImpl *takeWrapper();

  ProgramAST *held_ = nullptr;
  ErrorInfo error_;
  std::vector<ObjectImpl *> objects_;
  std::vector<ObjectAST *> changed_;
  CharString includeText_;
  Preprocessor preprocessor_;
  int32_t firstNew_ = 0;
  ObjectPool<ObjectImpl> objectPool_;
  TreePools pools_;
};

} // namespace KUtils
