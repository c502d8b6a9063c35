// The grammar over any bytes as a main file (alone in a scratch folder). A parsed program's
// deferred lists, strings and transforms are read back too, so the lazy readers see the
// same hostile texts. Errors are expected; only crashes, hangs, leaks and overruns are
// findings. Every node must be back in its pool once the program is released.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenelang/ast.h"
#include "utils/fuzz_input_file.h"
#include "scenelang/preprocessor.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/scene_grammar.h"
#include "scenelang/tokenizer.h"

namespace {

void readDeferred(KUtils::ExpressionAST *e) {
  try {
    if (auto *l = dynamic_cast<KUtils::IntListAST *>(e))
      l->getList();
    else if (auto *f = dynamic_cast<KUtils::FloatListAST *>(e))
      f->getList();
    else if (auto *v = dynamic_cast<KUtils::VectorListAST *>(e))
      v->getList();
    else if (auto *c = dynamic_cast<KUtils::ColorListAST *>(e))
      c->getList();
    else if (auto *t = dynamic_cast<KUtils::TransformHexExpressionAST *>(e))
      t->getTransform();
    else if (auto *s = dynamic_cast<KUtils::StringExpressionAST *>(e))
      s->getText();
  } catch (const KUtils::InvalidOpException &) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("main.klscene", data, size);
  if (name.empty()) return 0;
  {
    KUtils::TreePools pools;
    KUtils::Preprocessor preprocessor;
    if (preprocessor.begin(name.c_str(), nullptr)) {
      try {
        KUtils::Tokenizer tokenizer(preprocessor);
        KUtils::SceneGrammar grammar(tokenizer, pools);
        if (KUtils::ProgramAST *program = grammar.parseProgram()) {
          for (auto *o = program->objects; o; o = o->next)
            for (auto *p = o->properties; p; p = p->next) readDeferred(p->expression);
          program->release();
        }
      } catch (const KUtils::InvalidSourceFile &) {
      }
    }
    preprocessor.restoreDirectory();
    if (pools.inUse() != 0) abort();
  }
  return 0;
}
