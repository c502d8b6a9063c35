// A test program that shows what the scene language makes of a file, as JSON on
// standard output. Modes:
//   klscene_dump tokens FILE   every token up to and including the end of input; a
//                              character that is no token is shown twice (it stays
//                              where it is), and the list ends there
//   klscene_dump tree FILE     the parsed objects in definition order, each property
//                              with the file and line of its definition and its
//                              expression as nested arrays: the node's kind followed by
//                              its contents, e.g. ["Binary", "+", ["Number", 2], ...];
//                              texts and lists kept in the file show {"deferred": length}
//   klscene_dump eval FILE [--file FILE]... TIME...
//                              parses the files in turn into one parser and prints every
//                              object's properties evaluated at each time:
//                              {"type": code, "value": ...} or {"error": message}
// Warnings and information messages of the run go to standard error.

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "utils/default_progress.h"
#include "utils/console.h"
#include "scenelang/ast.h"
#include "scenelang/preprocessor.h"
#include "scenelang/scene_parser.h"
#include "scenelang/scene_grammar.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/tokenizer.h"
#include "utils/process_start.h"
#include "utils/program_options.h"
#include "utils/escaped_exception.h"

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
  return token.kind == Token::Identifier && (token.text == "ListVectorHex" || token.text == "ListIntHex" ||
                                             token.text == "ListFloatHex" || token.text == "ListColorHex");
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
      out += "{\"kind\": " + std::to_string(token.kind) +
             ", \"text\": " + jsonString(token.text.data(), token.text.size()) + ", " + numbers +
             ", \"file\": " + jsonString(preprocessor.streamFileName(token.location.stream)) +
             ", \"offset\": " + std::to_string(token.location.offset) + "}";
      if (token.kind == Token::End) break;
      // A character that is no token is not consumed: asking again gives the same token,
      // and the grammar stops there with a syntax error. Show it twice, then stop.
      if (token.kind == Token::Unrecognised && previous.kind == Token::Unrecognised) break;
      beforePrevious = previous;
      previous = token;
    }
  } catch (const KUtils::InvalidSourceFile &e) {
    return printError(e.message(), preprocessor.currentFileName(), preprocessor.currentLine());
  }
  printf("%s\n]\n", out.c_str());
  return 0;
}

// JSON has no number for values that are not finite (readers refuse a bare NaN), so
// those are written as strings.
std::string jsonNumber(double v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  if (v == 0.0 && std::signbit(v)) return "-0.0";
  char text[40];
  snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string deferred(int64_t length) { return "{\"deferred\": " + std::to_string(length) + "}"; }

// Writes an expression as nested JSON arrays.
class JsonWriter : public KUtils::Visitor {
public:
  std::string out;

  void write(KUtils::ExpressionAST *node) {
    if (node)
      node->accept(*this);
    else
      out += "null";
  }

  void visitBinary(KUtils::BinaryExpressionAST &n) override {
    static const char *const ops[] = {"+", "-", "/", "*"};
    out += "[\"Binary\", \"";
    out += (n.op >= 13 && n.op <= 16) ? ops[n.op - 13] : "?";
    out += "\", ";
    write(n.left);
    out += ", ";
    write(n.right);
    out += "]";
  }
  void visitNumber(KUtils::NumberExpressionAST &n) override { out += "[\"Number\", " + jsonNumber(n.value) + "]"; }
  void visitBuiltinFunction(KUtils::BuiltinFunctionAST &n) override {
    out += "[\"BuiltinFunction\", " + std::to_string(n.builtinId);
    for (int i = 0; i < n.argCount; ++i) {
      out += ", ";
      write(n.args[i]);
    }
    out += "]";
  }
  // A list held as numbers shows as the literals it was written with: a number literal
  // has no sign, so one with its sign bit set was a negated literal.
  void writeNumber(double v) {
    out +=
        std::signbit(v) ? "[\"Negated\", [\"Number\", " + jsonNumber(-v) + "]]" : "[\"Number\", " + jsonNumber(v) + "]";
  }
  void writeVector(const KUtils::DVector &d) {
    out += "[\"Vector\", " + std::to_string(KUtils::Value::VectorType);
    for (double v : {d.x, d.y, d.z}) {
      out += ", ";
      writeNumber(v);
    }
    out += "]";
  }
  void visitList(KUtils::ListExpressionAST &n) override {
    out += "[\"List\"";
    for (int i = 0; n.holdsNumbers() && i < n.numbers.size; ++i) {
      out += ", ";
      writeNumber(n.numbers[i]);
    }
    for (int i = 0; n.holdsVectors() && i < n.vectors.size; ++i) {
      out += ", ";
      writeVector(n.vectors[i]);
    }
    for (int i = 0; n.holdsStrings() && i < n.strings.size; ++i)
      out += ", [\"String\", " + jsonString(n.strings[i]) + "]";
    // A packed list shows its items as the nodes they were; a number as above.
    for (int i = 0; n.holdsPacked() && i < n.count; ++i) {
      const KUtils::PackedList::Item &item = n.packed->item(n.packedList, i);
      out += ", ";
      if (item.kind == KUtils::PackedList::Number) {
        writeNumber(n.packed->numbers[size_t(item.index)]);
      } else if (item.kind == KUtils::PackedList::VectorItem) {
        writeVector(n.packed->vectors[size_t(item.index)]);
      } else {
        write(n.child(i));
      }
    }
    for (auto *l = n.first; l; l = l->next) {
      out += ", ";
      write(l->expression);
    }
    out += "]";
  }
  void visitPropertyReference(KUtils::PropertyReferenceAST &n) override {
    out += "[\"PropertyReference\", " + jsonString(n.objectName) + ", " + jsonString(n.propertyName) + "]";
  }
  void visitArray(KUtils::ArrayExpressionAST &n) override {
    out += "[\"Array\", ";
    write(n.base);
    for (auto *e : n.indexes) {
      out += ", ";
      write(e);
    }
    out += "]";
  }
  void visitInterpolate(KUtils::InterpolateExpressionAST &n) override {
    out += "[\"Interpolate\", [";
    for (auto *k = n.keys; k; k = k->next) {
      out += k == n.keys ? "[" : ", [";
      write(k->time);
      out += ", ";
      write(k->value);
      out += "]";
    }
    out += "]]";
  }
  void visitNegated(KUtils::NegatedExpressionAST &n) override { parts("Negated", {n.operand}); }
  void visitVector(KUtils::VectorExpressionAST &n) override {
    out += "[\"Vector\", " + std::to_string(n.resultType) + ", ";
    write(n.x);
    out += ", ";
    write(n.y);
    out += ", ";
    write(n.z);
    out += "]";
  }
  void visitMatrix(KUtils::MatrixExpressionAST &n) override {
    parts("Matrix", {n.columns[0], n.columns[1], n.columns[2]});
  }
  void visitAColor(KUtils::AColorExpressionAST &n) override { parts("AColor", {n.r, n.g, n.b, n.a}); }
  void visitTransform(KUtils::TransformExpressionAST &n) override { parts("Transform", {n.matrix, n.offset}); }
  void visitTransformHex(KUtils::TransformHexExpressionAST &n) override {
    out += "[\"TransformHex\", " + deferred(n.byteCount) + "]";
  }
  void visitString(KUtils::StringExpressionAST &n) override {
    out += "[\"String\", " + (n.loaded ? jsonString(n.text) : deferred(n.length)) + "]";
  }
  void visitObjectReference(KUtils::ObjectReferenceAST &n) override {
    out += "[\"ObjectReference\", " + jsonString(n.objectName) + "]";
  }
  void visitVectorList(KUtils::VectorListAST &n) override {
    list(n, "Vector", [this](const KUtils::Vector &v) { triple(v.x, v.y, v.z); });
  }
  void visitIntList(KUtils::IntListAST &n) override {
    list(n, "int", [this](int32_t v) { out += std::to_string(v); });
  }
  void visitColorList(KUtils::ColorListAST &n) override {
    list(n, "Color", [this](const KUtils::Color &c) { triple(c.r, c.g, c.b); });
  }
  void visitFloatList(KUtils::FloatListAST &n) override {
    list(n, "float", [this](float v) { out += jsonNumber(v); });
  }
  void visitStringList(KUtils::StringListAST &n) override {
    list(n, "CharString", [this](const CharString &s) { out += jsonString(s); });
  }
  void visitRuntimeValue(KUtils::RuntimeValueAST &n) override {
    out += "[\"RuntimeValue\", " + jsonString(n.objectName) + ", " + jsonString(n.memberName) + "]";
  }
  void visitObjectID(KUtils::ObjectIDExpressionAST &n) override {
    out += "[\"ObjectID\", " + std::to_string(n.id) + "]";
  }

private:
  void parts(const char *name, std::initializer_list<KUtils::ExpressionAST *> children) {
    out += "[\"";
    out += name;
    out += "\"";
    for (auto *c : children) {
      out += ", ";
      write(c);
    }
    out += "]";
  }
  void triple(float a, float b, float c) {
    out += "[" + jsonNumber(a) + ", " + jsonNumber(b) + ", " + jsonNumber(c) + "]";
  }
  template <typename T, typename F> void list(KUtils::ListTypeExpressionAST<T> &n, const char *element, F each) {
    out += "[\"ListType\", \"";
    out += element;
    out += "\", ";
    if (!n.isInline) {
      out += deferred(n.byteCount) + "]";
      return;
    }
    out += "[";
    for (int i = 0; i < n.list.size; ++i) {
      if (i) out += ", ";
      each(n.list[i]);
    }
    out += "]]";
  }
};

int dumpTree(const char *fileName) {
  StderrProgress progress;
  KUtils::Preprocessor preprocessor;
  if (!preprocessor.begin(fileName, &progress)) {
    const KUtils::ErrorInfo &error = preprocessor.errorInfo();
    return printError(error.message(), error.fileName(), error.line());
  }
  KUtils::TreePools pools;
  KUtils::ProgramAST *program = nullptr;
  try {
    KUtils::Tokenizer tokenizer(preprocessor);
    KUtils::SceneGrammar grammar(tokenizer, pools);
    program = grammar.parseProgram();
    preprocessor.restoreDirectory();
    if (!program) {
      const KUtils::ErrorInfo &error = grammar.errorInfo();
      return printError(error.message(), error.fileName(), error.line());
    }
  } catch (const KUtils::InvalidSourceFile &e) {
    preprocessor.restoreDirectory();
    return printError(e.message(), preprocessor.currentFileName(), preprocessor.currentLine());
  }
  // The program lists its objects and each object its properties newest first.
  std::vector<KUtils::ObjectAST *> objects;
  for (auto *o = program->objects; o; o = o->next) objects.insert(objects.begin(), o);
  std::string out = "{\"objects\": [";
  for (size_t i = 0; i < objects.size(); ++i) {
    std::vector<KUtils::PropertyAST *> properties;
    for (auto *p = objects[i]->properties; p; p = p->next) properties.insert(properties.begin(), p);
    out += i ? ",\n" : "\n";
    out += "{\"type\": " + jsonString(objects[i]->type) + ", \"name\": " + jsonString(objects[i]->name) +
           ", \"properties\": [";
    for (size_t j = 0; j < properties.size(); ++j) {
      JsonWriter writer;
      writer.write(properties[j]->expression);
      out += j ? ",\n  " : "\n  ";
      out += "{\"name\": " + jsonString(properties[j]->name) + ", \"file\": " + jsonString(properties[j]->fileName) +
             ", \"line\": " + std::to_string(properties[j]->line) + ", \"expr\": " + writer.out + "}";
    }
    out += "]}";
  }
  out += "\n]}";
  program->release();
  preprocessor.closeAll();
  printf("%s\n", out.c_str());
  return 0;
}

std::string jsonVector(double x, double y, double z) {
  return "[" + jsonNumber(x) + ", " + jsonNumber(y) + ", " + jsonNumber(z) + "]";
}

std::string jsonMatrix(const KUtils::Matrix &m) {
  return "[" + jsonVector(m.c[0].x, m.c[0].y, m.c[0].z) + ", " + jsonVector(m.c[1].x, m.c[1].y, m.c[1].z) + ", " +
         jsonVector(m.c[2].x, m.c[2].y, m.c[2].z) + "]";
}

// Lists of values may hold one list many times over (each a reference to the same storage):
// a dump shows only up to this many such elements in all, the values past them as an error.
constexpr int64_t kMaxShownElements = int64_t(1) << 20;
int64_t shownElements = 0;
struct TooLargeToShow {};

template <typename T, typename F> std::string jsonArray(const KUtils::RefArray<T> &list, F each) {
  if constexpr (std::is_same_v<T, KUtils::Value>) {
    shownElements += list.size;
    if (shownElements > kMaxShownElements) throw TooLargeToShow();
  }
  std::string out = "[";
  for (int i = 0; i < list.size; ++i) {
    if (i) out += ", ";
    out += each(list[i]);
  }
  return out + "]";
}

std::string jsonValue(const KUtils::Value &v);

std::string jsonPayload(const KUtils::Value &v) {
  using V = KUtils::Value;
  switch (v.getType()) {
  case V::Number: return jsonNumber(v.getNumber());
  case V::List:
    // Counted before the values of a list held as numbers are made.
    if (shownElements + int64_t(v.getListSize()) > kMaxShownElements) throw TooLargeToShow();
    return jsonArray(v.getList(), [](const V &e) { return jsonValue(e); });
  case V::VectorType: {
    const KUtils::DVector d = v.getDVector();
    return jsonVector(d.x, d.y, d.z);
  }
  case V::MatrixType: return jsonMatrix(v.getMatrix());
  case V::ColorType: {
    const KUtils::Color c = v.getColor();
    return jsonVector(c.r, c.g, c.b);
  }
  case V::AColorType: {
    const KUtils::AColor c = v.getAColor();
    return "[" + jsonNumber(c.color.r) + ", " + jsonNumber(c.color.g) + ", " + jsonNumber(c.color.b) + ", " +
           jsonNumber(c.alpha) + "]";
  }
  case V::TransformType: {
    const KUtils::Transform t = v.getTransform();
    return "{\"matrix\": " + jsonMatrix(t.m) + ", \"offset\": " + jsonVector(t.offset[0], t.offset[1], t.offset[2]) +
           "}";
  }
  case V::ListVector:
    return jsonArray(v.getVectorList(), [](const KUtils::Vector &e) { return jsonVector(e.x, e.y, e.z); });
  case V::ListInt: return jsonArray(v.getIntList(), [](int32_t e) { return std::to_string(e); });
  case V::ListColor:
    return jsonArray(v.getColorList(), [](const KUtils::Color &e) { return jsonVector(e.r, e.g, e.b); });
  case V::ListFloat: return jsonArray(v.getFloatList(), [](float e) { return jsonNumber(e); });
  case V::ListString: return jsonArray(v.getStringList(), [](const CharString &e) { return jsonString(e); });
  case V::String: return jsonString(v.getString());
  case V::ObjectType: return v.getObject() ? jsonString(v.getObject()->getName()) : "null";
  case V::ObjectID: return std::to_string(v.getObjectID());
  case V::RuntimeReferenceType: {
    const KUtils::RuntimeReference r = v.getRuntimeReference();
    return "{\"object\": " + (r.object ? jsonString(r.object->getName()) : std::string("null")) +
           ", \"member\": " + jsonString(r.member) + "}";
  }
  default: return "null";
  }
}

std::string jsonValue(const KUtils::Value &v) {
  return "{\"type\": " + std::to_string(v.getType()) + ", \"value\": " + jsonPayload(v) + "}";
}

// Collects the objects and properties in the order the parser hands them out.
struct ObjectList : KUtils::EnumObjCallback {
  std::vector<KUtils::Object *> objects;
  int32_t onObject(KUtils::Object *object) override {
    objects.push_back(object);
    return 1;
  }
};
struct PropertyList : KUtils::EnumPropCallback {
  std::vector<KUtils::Property *> properties;
  int32_t onProperty(KUtils::Property *property) override {
    properties.push_back(property);
    return 1;
  }
};

int dumpValues(const std::vector<const char *> &files, const std::vector<double> &times) {
  StderrProgress progress;
  KUtils::Parser *parser = KUtils::newParser();
  for (const char *file : files) {
    if (!parser->parse(file, &progress, nullptr, false)) {
      const KUtils::ErrorInfo error = parser->getErrorInfo();
      KUtils::deleteParser(parser);
      return printError(error.message(), error.fileName(), error.line());
    }
  }
  ObjectList objects;
  parser->enumObjects(&objects, 0);
  std::string out = "{\"objects\": [";
  for (size_t i = 0; i < objects.objects.size(); ++i) {
    KUtils::Object *object = objects.objects[i];
    PropertyList properties;
    object->enumProperties(&properties);
    out += i ? ",\n" : "\n";
    out += "{\"type\": " + jsonString(object->getType()) + ", \"name\": " + jsonString(object->getName()) +
           ", \"properties\": [";
    for (size_t j = 0; j < properties.properties.size(); ++j) {
      KUtils::Property *property = properties.properties[j];
      out += j ? ",\n  " : "\n  ";
      out += "{\"name\": " + jsonString(property->getName()) + ", \"values\": [";
      for (size_t k = 0; k < times.size(); ++k) {
        KUtils::Value value;
        out += k ? ", " : "";
        if (!property->evaluate(value, times[k], 0)) {
          out += "{\"error\": " + jsonString(property->getErrorInfo().message()) + "}";
          continue;
        }
        try {
          out += jsonValue(value);
        } catch (const TooLargeToShow &) {
          out +=
              "{\"error\": \"the dump has shown " + std::to_string(kMaxShownElements) + " values in lists already\"}";
        }
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "\n]}";
  KUtils::deleteParser(parser);
  printf("%s\n", out.c_str());
  return 0;
}

} // namespace

static void printUsage(FILE *out) {
  fputs("usage: klscene_dump tokens FILE\n       klscene_dump tree FILE\n"
        "       klscene_dump eval FILE [--file FILE]... TIME...\n",
        out);
}

static int runDump(int argc, char **argv) {
  int answered = 0;
  for (int i = 1; i < argc; ++i)
    if (KUtils::answerStandardRequest(argv[i], "klscene_dump", printUsage, &answered)) return answered;
  // A file operand never begins with '-' (a file that does is "./-name"); eval's options and
  // negative times go through its table.
  if (argc >= 2 && KUtils::looksLikeOption(argv[1])) {
    KUtils::refuseUnknownOption("klscene_dump", argv[1], printUsage);
    return 2;
  }
  if (argc >= 2 && (strcmp(argv[1], "tokens") == 0 || strcmp(argv[1], "tree") == 0))
    if (const char *stray = KUtils::firstOptionLikeOperand(argc, argv, 2)) {
      KUtils::refuseUnknownOption("klscene_dump", stray, printUsage);
      return 2;
    }
  if (argc == 3 && strcmp(argv[1], "tokens") == 0) return dumpTokens(argv[2]);
  if (argc == 3 && strcmp(argv[1], "tree") == 0) return dumpTree(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "eval") == 0) {
    // The scene, then its times (a negative one too); each --file adds a scene.
    std::vector<const char *> files, operands;
    KUtils::CommandLineTable table;
    table.program = "klscene_dump";
    table.usage = printUsage;
    table.refusedStatus = 2;
    table.numberOperands = true;
    table.options = {KUtils::textOption("--file", [&files](const char *v) { files.push_back(v); })};
    table.operand = KUtils::collectOperands(operands);
    const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv, 2);
    if (!line.run) return line.status;
    if (operands.empty()) {
      KUtils::refuseCommandLine("klscene_dump", printUsage, "eval needs a scene file");
      return 2;
    }
    files.insert(files.begin(), operands[0]);
    std::vector<double> times;
    for (size_t i = 1; i < operands.size(); ++i) {
      double time = 0;
      if (KUtils::readRealValue(operands[i], KUtils::RealRange{-DBL_MAX, DBL_MAX}, &time) !=
          KUtils::ValueReading::Taken) {
        fprintf(stderr, "klscene_dump: \"%s\" is not a time\n", operands[i]);
        return 2;
      }
      times.push_back(time);
    }
    return dumpValues(files, times);
  }
  // Every refusal names what was wrong, not the usage alone.
  if (argc < 2)
    KUtils::refuseCommandLine("klscene_dump", printUsage, "a command is needed");
  else if (strcmp(argv[1], "tokens") == 0 || strcmp(argv[1], "tree") == 0 || strcmp(argv[1], "eval") == 0)
    KUtils::refuseCommandLine("klscene_dump", printUsage, "%s takes %s", argv[1],
                              strcmp(argv[1], "eval") == 0 ? "a scene file, then its times" : "one file");
  else
    KUtils::refuseCommandLine("klscene_dump", printUsage, "unknown command \"%s\"", argv[1]);
  return 2;
}

int main(int argc, char **argv) {
  KUtils::startProcess();
  // A scene too large for the memory at hand fails with that reason, not by an abort.
  // The listing is the result: one that cannot be written (a full disk, a closed pipe) fails.
  return KUtils::finishStandardOutput(KUtils::runCatchingAll("klscene_dump", 1, [&] { return runDump(argc, argv); }));
}
