// The preprocessor and tokenizer over any bytes as a main file, alone in a scratch folder of
// its own; buffer tokens are asked for after the four list keywords and "(", as the grammar
// does. Includes name files that do not exist there, so they end the run with an error, which
// is fine: only crashes, hangs and overruns are findings.

#include <cstdint>
#include <cstdio>
#include <string>

#include "utils/fuzz_input_file.h"
#include "scenelang/preprocessor.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("main.klscene", data, size);
  if (name.empty()) return 0;
  {
    KUtils::Preprocessor preprocessor;
    if (preprocessor.begin(name.c_str(), nullptr)) {
      try {
        KUtils::Tokenizer tokenizer(preprocessor);
        KUtils::Token token, previous, beforePrevious;
        for (int i = 0; i < 1000000; ++i) {
          const bool list = previous.kind == KUtils::Token::OpenParen &&
                            beforePrevious.kind == KUtils::Token::Identifier &&
                            (beforePrevious.text == "ListIntHex" || beforePrevious.text == "ListFloatHex" ||
                             beforePrevious.text == "ListVectorHex" || beforePrevious.text == "ListColorHex");
          if (list)
            tokenizer.nextBufferToken(token);
          else
            tokenizer.nextToken(token);
          if (token.kind == KUtils::Token::End || token.kind == KUtils::Token::Unrecognised) break;
          beforePrevious = previous;
          previous = token;
        }
      } catch (const KUtils::InvalidSourceFile &) {
      }
    }
  }
  return 0;
}
