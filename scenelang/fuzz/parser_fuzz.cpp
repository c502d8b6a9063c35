// The whole parser over any bytes as a main file (alone in a scratch folder), then every
// property of every object evaluated at a few times, the way a converter reads a scene.
// Parse and evaluation errors are expected; only crashes, hangs, leaks, overruns and
// exceptions that escape the parser's interface are findings.

#include <cstdint>
#include <string>

#include "utils/fuzz_input_file.h"
#include "scenelang/scene_parser.h"

namespace {

struct EvaluateAll : KUtils::EnumObjCallback, KUtils::EnumPropCallback {
  int32_t onObject(KUtils::Object *object) override {
    object->enumProperties(this);
    return 1;
  }
  int32_t onProperty(KUtils::Property *property) override {
    for (double time : {-1.0, 0.0, 0.5, 1.0, 2.75}) {
      KUtils::Value value;
      property->evaluate(value, time, 0);
      property->evaluate(value, time, 1);
    }
    return 1;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("main.klscene", data, size);
  if (name.empty()) return 0;
  KUtils::Parser *parser = KUtils::newParser();
  if (parser->parse(name.c_str(), nullptr, nullptr, false)) {
    EvaluateAll all;
    parser->enumObjects(&all, 0);
  }
  KUtils::deleteParser(parser);
  return 0;
}
