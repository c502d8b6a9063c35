// abcsample: reads one property of one object of an archive at a time through the samplers
// and prints what they give as JSON, for checking them against values computed elsewhere.
//
//   abcsample ARCHIVE OBJECT PROPERTY KIND TIME INTERPOLATE
//     PROPERTY is a name in the object's schema compound, or "arb:NAME" for a parameter
//     of its .arbGeomParams. KIND is P3f, V3f, N3f, C3f, C4f or V2f (a typed sampler on the
//     property, or on the values of a parameter), or vector / scalar (the dispatchers).
//     Prints {"count": n, "values": [...]}.
//   abcsample ARCHIVE OBJECT world TIME
//     The object's transform composed with those of its ancestors (each at its floor
//     sample), stopping at the first that does not inherit: {"matrix": [[...], ...]}.
//
// Exits with 1 and the reason on standard error when the archive, object or property
// cannot be read.

#include <Imath/ImathMatrix.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alembic/json_text.h"
#include "alembic/open_archive.h"
#include "alembic/samplers.h"
#include "alembic/schemas.h"
#include "alembic/xform_schema.h"
#include "utils/escaped_exception.h"
#include "utils/console.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

using namespace KAlembic;

namespace {

int fail(const std::string &why) {
  std::fprintf(stderr, "abcsample: %s\n", why.c_str());
  return 1;
}

// The objects from the top down to fullName.
KUtils::ErrorChain findPath(const ArchiveReader &archive, const std::string &fullName,
                            std::vector<std::shared_ptr<const ObjectReader>> &path) {
  path = {archive.top()};
  size_t start = 1;
  while (start < fullName.size()) {
    size_t end = fullName.find('/', start);
    if (end == std::string::npos) end = fullName.size();
    std::shared_ptr<const ObjectReader> child;
    KUtils::ErrorChain error = path.back()->getChild(fullName.substr(start, end - start), child);
    if (error.isError()) return error;
    if (!child) return KUtils::ErrorChain("abcsample", 1, "no object %s", fullName.c_str());
    path.push_back(child);
    start = end + 1;
  }
  return {};
}

int world(const std::vector<std::shared_ptr<const ObjectReader>> &path, double time) {
  Imath::M44d result;
  for (size_t i = path.size(); i-- > 0;) {
    XformSchema xform;
    KUtils::ErrorChain error = XformSchema::open(*path[i], xform);
    if (error.isError()) return fail(error.getText().ptr());
    if (!xform.valid() || xform.numSamples() == 0) continue;
    uint64_t floor = 0, ceil = 0;
    getSampleInterval(time, xform.timeSampling(), xform.numSamples(), floor, ceil);
    XformSample sample;
    if ((error = xform.getSample(floor, sample)).isError()) return fail(error.getText().ptr());
    Imath::M44d local;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) local[r][c] = sample.matrix[r][c];
    // Nearest first: what is composed so far moves points before this ancestor does.
    result = result * local;
    if (!sample.inheritsXforms) break;
  }
  std::string out = "{\"matrix\": [";
  for (int r = 0; r < 4; ++r) {
    out += r ? ", [" : "[";
    for (int c = 0; c < 4; ++c) (c ? out += ", " : out), appendNumber(out, result[r][c]);
    out += ']';
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

template <class SAMPLER> void appendSampler(std::string &out, const SAMPLER &sampler) {
  out += "{\"count\": ";
  appendNumber(out, sampler.getCount());
  out += ", \"values\": [";
  for (int i = 0; i < sampler.getCount(); ++i) {
    if (i) out += ", ";
    const auto v = sampler.getValue(i);
    if constexpr (std::is_same_v<SAMPLER, VectorSampler>) {
      out += '[', appendNumber(out, v.x), out += ", ", appendNumber(out, v.y), out += ", ";
      appendNumber(out, v.z), out += ']';
    } else if constexpr (std::is_same_v<SAMPLER, Vector2Sampler>) {
      out += '[', appendNumber(out, v.x), out += ", ", appendNumber(out, v.y), out += ']';
    } else {
      appendNumber(out, v);
    }
  }
  out += "]}\n";
}

int sample(const ObjectReader &object, std::string name, const std::string &kind, double time, bool interpolate) {
  GeomSchema schema;
  KUtils::ErrorChain error = GeomSchema::open(object, schemaKindOf(object.header().metaData), schema);
  if (error.isError()) return fail(error.getText().ptr());
  if (!schema.valid()) return fail("not a geometry object");
  std::shared_ptr<const CompoundPropertyReader> parent = schema.propertiesPtr();
  if (name.compare(0, 4, "arb:") == 0) {
    name = name.substr(4);
    if ((error = schema.getArbGeomParams(parent)).isError()) return fail(error.getText().ptr());
    if (!parent) return fail("no .arbGeomParams");
  }
  GeomParam param;
  if ((error = openGeomParam(*parent, name, param)).isError()) return fail(error.getText().ptr());
  if (!param.valid()) return fail("no property " + name);
  std::string out;
  KUtils::CountedPtr<VectorSampler> vector;
  KUtils::CountedPtr<Vector2Sampler> vector2;
  KUtils::CountedPtr<ScalarSampler> scalar;
  if (kind == "P3f")
    error = createVectorSampler<P3fTPTraits>(time, param.values, interpolate, vector);
  else if (kind == "V3f")
    error = createVectorSampler<V3fTPTraits>(time, param.values, interpolate, vector);
  else if (kind == "N3f")
    error = createVectorSampler<N3fTPTraits>(time, param.values, interpolate, vector);
  else if (kind == "C3f")
    error = createVectorSampler<C3fTPTraits>(time, param.values, interpolate, vector);
  else if (kind == "C4f")
    error = createVectorSampler<C4fTPTraits>(time, param.values, interpolate, vector);
  else if (kind == "V2f")
    error = createVector2Sampler<V2fTPTraits>(time, param.values, interpolate, vector2);
  else if (kind == "vector") {
    if (!createVectorGeomParamSampler(time, *parent, name, interpolate, vector, nullptr, &error) && !error.isError())
      return fail(name + " is of no vector kind");
  } else if (kind == "scalar") {
    if (!createScalarGeomParamSampler(time, *parent, name, interpolate, scalar, nullptr, &error) && !error.isError())
      return fail(name + " is of no scalar kind");
  } else
    return fail("unknown kind " + kind);
  if (error.isError()) return fail(error.getText().ptr());
  if (vector)
    appendSampler(out, *vector);
  else if (vector2)
    appendSampler(out, *vector2);
  else
    appendSampler(out, *scalar);
  std::fputs(out.c_str(), stdout);
  return 0;
}

void printUsage(FILE *out) {
  std::fputs("usage: abcsample ARCHIVE OBJECT PROPERTY KIND TIME INTERPOLATE\n"
             "       abcsample ARCHIVE OBJECT world TIME\n",
             out);
}

int run(int argc, char **argv) {
  // The operands in order, a negative time among them; a word that begins with '-' and is no
  // number is no operand.
  std::vector<const char *> words{argv[0]};
  KUtils::CommandLineTable table;
  table.program = "abcsample";
  table.usage = printUsage;
  table.refusedStatus = 2;
  table.numberOperands = true;
  table.operand = KUtils::collectOperands(words);
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv);
  if (!line.run) return line.status;
  argc = static_cast<int>(words.size());
  const char *const *const operands = words.data();
  const bool isWorld = argc == 5 && std::string(operands[3]) == "world";
  // A mistake of the command line is refused as one, with its status, before any file is read.
  if (argc != 7 && !isWorld) {
    KUtils::refuseCommandLine("abcsample", printUsage, "%d operands, not 6 (or 4 for world)", argc - 1);
    return 2;
  }
  double time = 0.0;
  const char *timeText = operands[isWorld ? 4 : 5];
  const KUtils::ValueReading reading = KUtils::readRealValue(timeText, KUtils::RealRange{-DBL_MAX, DBL_MAX}, &time);
  if (reading != KUtils::ValueReading::Taken) {
    KUtils::refuseCommandLine("abcsample", nullptr, "TIME \"%s\" %s", timeText,
                              KUtils::valueProblemText(reading, false));
    return 2;
  }
  if (!isWorld && std::string(operands[6]) != "0" && std::string(operands[6]) != "1") {
    KUtils::refuseCommandLine("abcsample", nullptr, "INTERPOLATE \"%s\" is neither 0 nor 1", operands[6]);
    return 2;
  }
  std::shared_ptr<const ArchiveReader> archive;
  KUtils::ErrorChain error = openArchive(operands[1], archive);
  if (error.isError()) return fail(error.getText().ptr());
  std::vector<std::shared_ptr<const ObjectReader>> path;
  if ((error = findPath(*archive, operands[2], path)).isError()) return fail(error.getText().ptr());
  if (isWorld) return world(path, time);
  return sample(*path.back(), operands[3], operands[4], time, std::string(operands[6]) == "1");
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Out of memory, or anything else thrown, is this program's failure with its reason.
  // The listing is the result: one that cannot be written (a full disk, a closed pipe) fails.
  return KUtils::finishStandardOutput(KUtils::runCatchingAll("abcsample", 1, [&] { return run(argc, argv); }));
}
