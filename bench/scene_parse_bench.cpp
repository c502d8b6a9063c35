// A whole parse of a generated scene (preprocessor, tokenizer, grammar, pools, reference
// resolution, wrappers) in MB/s, against the project's XML parser on an XML document of
// the same size and content, and against the preprocessor + tokenizer pass alone (the
// ratio shows what the grammar and the pools cost); peak memory per MB of scene. Then
// every encoded list of a compressed copy evaluated through the parser, against one
// `gzip -dc` of that file.
// Usage: scene_parse_bench [MB]   (default 300)

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/gzip_timing.h"
#include "scenelang/list_buffer.h"
#include "scenelang/preprocessor.h"
#include "scenelang/pz_file_stream.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/scene_parser.h"
#include "scenelang/tokenizer.h"
#include "utils/scratch_folder.h"
#include "utils/xml_document.h"

namespace {

// Generates scene text block by block into a plain and a compressed file, then times the parser,
// the tokenizer alone and the XML parser on matching content, and last the lists of the compressed
// copy. Both files must be closed before they are read. The value returned here is the process's
// high-water mark, in KiB on Linux, and it never falls. So the parse has to be measured against a
// baseline taken just before it, and before the large XML string is built.
long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Property {
  std::string name, value;
};
// Neutral form of one object, from which sceneText and xmlText both print, so the two parsers get
// the same content.
struct SceneObject {
  std::string type, name;
  std::vector<Property> properties;
};

// A block of objects: nodes with transforms and references to their meshes, meshes
// with encoded lists, materials with numbers and colours.
std::vector<SceneObject> block(std::mt19937 &rng, int index) {
  std::uniform_real_distribution<double> real(-100.0, 100.0);
  std::vector<SceneObject> out;
  char text[512];
  for (int o = 0; o < 100; ++o) {
    // Block index and object number together make the name unique: object 17 of block 2 is
    // mesh_2_17. The node below refers to its mesh by this name.
    const std::string mesh = "mesh_" + std::to_string(index) + "_" + std::to_string(o);
    std::vector<KUtils::Vector> points(300);
    for (auto &p : points) p = KUtils::Vector(float(real(rng)), float(real(rng)), float(real(rng)));
    std::vector<int32_t> faces(600);
    // Indices stay in 0 to 299, the range of the 300 points above.
    for (auto &f : faces) f = int32_t(rng() % 300);
    KUtils::CharString vertices, indices;
    KUtils::getListVectorHex(points.data(), int64_t(points.size()), 1, vertices);
    KUtils::getListIntHex(faces.data(), int64_t(faces.size()), 1, indices);
    out.push_back({"GeomStaticMesh",
                   mesh,
                   {{"vertices", std::string("ListVectorHex(\"") + vertices.ptr() + "\")"},
                    {"faces", std::string("ListIntHex(\"") + indices.ptr() + "\")"}}});
    snprintf(text, sizeof text,
             "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(%.6f, %.6f, %.6f))",
             real(rng), real(rng), real(rng));
    out.push_back({"Node",
                   "node_" + std::to_string(index) + "_" + std::to_string(o),
                   {{"transform", text}, {"geometry", mesh}, {"visible", "1"}}});
    // Dividing by 100 brings the numbers from -100..100 down to -1..1.
    snprintf(text, sizeof text, "Color(%.4f, %.4f, %.4f)", real(rng) / 100, real(rng) / 100, real(rng) / 100);
    // The name value carries its own quotes, since sceneText prints values exactly as they stand.
    out.push_back({"Material",
                   "mtl_" + std::to_string(index) + "_" + std::to_string(o),
                   {{"diffuse", text}, {"roughness", std::to_string(real(rng) / 100)}, {"name", "\"material\""}}});
  }
  return out;
}

std::string sceneText(const std::vector<SceneObject> &objects) {
  std::string text;
  for (const auto &o : objects) {
    text += o.type + " " + o.name + " {\n";
    for (const auto &p : o.properties) text += "  " + p.name + " = " + p.value + ";\n";
    text += "}\n";
  }
  return text;
}

std::string xmlText(const std::vector<SceneObject> &objects) {
  std::string text;
  for (const auto &o : objects) {
    text += "<object type=\"" + o.type + "\" name=\"" + o.name + "\">\n";
    for (const auto &p : o.properties) {
      std::string value;
      // Each double quote grows from one character to six, one reason why the XML text differs in
      // size from the scene text.
      for (char c : p.value) value += c == '"' ? std::string("&quot;") : std::string(1, c);
      text += "  <property name=\"" + p.name + "\">" + value + "</property>\n";
    }
    text += "</object>\n";
  }
  return text;
}

// One visitor for both levels: onObject hands the same instance to the object's properties, so the
// two counters add up over the whole scene. A generated block holds 100 meshes with two lists
// each, so it should add 200 lists and 100 * (300 + 600) = 90000 elements.
struct EvaluateLists : KUtils::EnumObjCallback, KUtils::EnumPropCallback {
  int64_t lists = 0, elements = 0;
  int32_t onObject(KUtils::Object *object) override {
    object->enumProperties(this);
    return 1;
  }
  int32_t onProperty(KUtils::Property *property) override {
    KUtils::Value value;
    if (property->evaluate(value, 0.0, 0) &&
        (value.getType() == KUtils::Value::ListVector || value.getType() == KUtils::Value::ListInt)) {
      ++lists;
      // Adds both sizes without asking which type matched, so it counts on the accessor of the
      // other type giving size 0.
      elements += value.getVectorList().size + value.getIntList().size;
    }
    return 1;
  }
};

double tokenizeOnly(const std::string &name) {
  const double start = secondsNow();
  KUtils::Preprocessor preprocessor;
  preprocessor.begin(name.c_str(), nullptr);
  KUtils::Tokenizer tokenizer(preprocessor);
  KUtils::Token token, previous, beforePrevious;
  for (;;) {
    // An encoded list needs the buffer call for the token right after its opening parenthesis. In
    // ListVectorHex("...") the identifier and the parenthesis are read normally; with these two as
    // the last tokens, the third read takes the buffer path.
    const bool buffer = previous.kind == KUtils::Token::OpenParen && beforePrevious.kind == KUtils::Token::Identifier &&
                        (beforePrevious.text == "ListVectorHex" || beforePrevious.text == "ListIntHex");
    if (buffer)
      tokenizer.nextBufferToken(token);
    else
      tokenizer.nextToken(token);
    // An unrecognised token ends the loop as well as the end of the file.
    if (token.kind == KUtils::Token::End || token.kind == KUtils::Token::Unrecognised) break;
    // The older token must be saved first, or both would hold the current one.
    beforePrevious = previous;
    previous = token;
  }
  return secondsNow() - start;
}

} // namespace

int main(int argc, char **argv) {
  const int64_t megabytes = argc > 1 ? atoll(argv[1]) : 300;
  const KUtils::ScratchFolder scratch("kelo-scene-parse-bench");
  if (scratch.path().empty()) return 1;
  const std::string &folder = scratch.path();
  const std::string plain = folder + "/scene.klscene", packed = folder + "/scene_pz.klscene";

  // Blocks repeat with fresh names, so every object is its own.
  std::mt19937 rng(11);
  FILE *out = fopen(plain.c_str(), "wb");
  PZFileStream pz;
  pz.create(packed.c_str(), 0);
  int64_t size = 0;
  std::string firstXml, firstScene;
  // The size is tested between blocks, so the scene ends on a whole block and may run past the
  // requested size by part of one.
  for (int b = 0; size < megabytes * 1000000; ++b) {
    const std::vector<SceneObject> objects = block(rng, b);
    const std::string text = sceneText(objects);
    fwrite(text.data(), 1, text.size(), out);
    int written = 0;
    pz.write(text.data(), int(text.size()), &written);
    size += int64_t(text.size());
    // One block is enough for the XML side, which repeats it to reach its size.
    if (b == 0) {
      firstXml = xmlText(objects);
      firstScene = text;
    }
  }
  fclose(out);
  pz.close();
  const double mb = double(size) / 1e6;
  printf("scene: %.1f MB of text\n", mb);

  const long baseline = peakKiB();
  double start = secondsNow();
  KUtils::Parser *parser = KUtils::newParser();
  if (!parser->parse(plain.c_str(), nullptr, nullptr, false)) {
    fprintf(stderr, "parse failed: %s\n", parser->getErrorInfo().message().ptr());
    return 1;
  }
  const double parseSeconds = secondsNow() - start;
  // Read before the parser is deleted and before the other measurements, which could raise the
  // mark themselves.
  const long peak = peakKiB();
  const int objects = parser->getNumObjects();
  KUtils::deleteParser(parser);
  const double tokenSeconds = tokenizeOnly(plain);

  // The XML document of the same objects and size (the first block's text repeated).
  std::string xml = "<?xml version=\"1.0\"?>\n<scene>\n";
  // XML characters per scene character in the first block. With a factor of 1.1, a 300 MB scene is
  // matched by about 330 MB of XML, so both hold about the same number of objects.
  const double perBlock = double(firstXml.size()) / double(firstScene.size());
  while (double(xml.size()) < double(size) * perBlock) xml += firstXml;
  xml += "</scene>\n";
  start = secondsNow();
  {
    // The inner scope ends before the clock is read, so destroying the document counts in the XML
    // time.
    PXML doc;
    doc.parse(xml.c_str());
    if (doc.nodeCount() == 0) fprintf(stderr, "xml parse failed\n");
  }
  const double xmlSeconds = secondsNow() - start;
  const double xmlMb = double(xml.size()) / 1e6;
  // Swapping with an empty temporary gives the memory back at once, which clear() need not do.
  std::string().swap(xml);

  printf("full parse (%d objects):         %8.1f MB/s\n", objects, mb / parseSeconds);
  // The ratio compares MB/s, not seconds, so above 1 means the scene parser is the faster one.
  printf("XML parser, same content (%.0f MB): %8.1f MB/s   parse / xml = %.2f\n", xmlMb, xmlMb / xmlSeconds,
         (mb / parseSeconds) / (xmlMb / xmlSeconds));
  printf("preprocessor + tokenizer only:   %8.1f MB/s   parse / tokenizer = %.2f\n", mb / tokenSeconds,
         (mb / parseSeconds) / (mb / tokenSeconds));
  // Growth in KiB becomes MiB, then is divided by the scene's size: 614400 KiB over 300 MB prints
  // 2.00.
  printf("peak memory of the parse: %.2f MB per MB of scene\n", double(peak - baseline) / 1024.0 / mb);

  // Every encoded list of the compressed copy, read lazily through the parser.
  start = secondsNow();
  parser = KUtils::newParser();
  if (!parser->parse(packed.c_str(), nullptr, nullptr, false)) {
    fprintf(stderr, "parse failed: %s\n", parser->getErrorInfo().message().ptr());
    return 1;
  }
  const double packedParse = secondsNow() - start;
  EvaluateLists lists;
  // The clock restarts after the parse, so the list time holds only the walk over objects and
  // properties.
  start = secondsNow();
  parser->enumObjects(&lists, 0);
  const double evaluate = secondsNow() - start;
  KUtils::deleteParser(parser);
  const double gzip = timeGzipDecompress(packed);
  printf("compressed copy: parse %.2f s, evaluating %lld lists (%lld elements) %.2f s\n", packedParse,
         static_cast<long long>(lists.lists), static_cast<long long>(lists.elements), evaluate);
  // Without a positive gzip time there is nothing to divide by, and the line is left out.
  if (gzip > 0)
    printf("gzip -dc of the compressed copy: %.2f s   list evaluation / gzip = %.2f\n", gzip, evaluate / gzip);

  return 0;
}
