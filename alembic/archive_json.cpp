/*
 * Writes an archive as JSON by appending text to a single string, front to back, with no document
 * tree built first. writeArchiveJson emits the archive fields and time samplings itself, then
 * passes a JsonWriter to walkArchive, whose callbacks add the objects, properties and samples. The
 * callbacks share the string and the flags that place commas, so begin and end calls must arrive
 * paired and in order. An error met inside a callback is stored in the writer and returned after
 * the walk, which leaves the JSON unfinished.
 */
#include "alembic/archive_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "alembic/archive_walk.h"
#include "alembic/geometry_json.h"
#include "alembic/json_text.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

// Listing the times of a sampling whose recorded sample count is absurd would not end.
constexpr int64_t kMaxListedSampleTimes = int64_t(1) << 22;

// Objects go into one flat array, so endObject must come before the next beginObject; otherwise
// the new object would land inside the previous one's "properties" array. The hierarchy survives
// through "parentFullName" and "children".
class JsonWriter : public ArchiveVisitor {
public:
  explicit JsonWriter(std::string &out) : out(out) {}

  void beginObject(const ObjectReader &object, const ObjectReader *parent) override {
    out += firstObject ? "\n    {" : ",\n    {";
    firstObject = false;
    // The comma operator runs left to right, which guarantees key, value, separator in that order.
    field("fullName"), appendString(out, object.fullName()), out += ", ";
    field("name"), appendString(out, object.name()), out += ", ";
    field("parentFullName");
    if (parent)
      appendString(out, parent->fullName());
    else
      out += "null";
    out += ",\n      ";
    const std::string schema = object.header().metaData.get("schema");
    field("schema");
    if (schema.empty())
      out += "null";
    else
      appendString(out, schema);
    out += ", ";
    field("metadata"), appendMetaData(out, object.header().metaData), out += ",\n      ";
    field("children"), out += '[';
    // Names come from the child headers, so no child has to be opened here.
    for (size_t i = 0; i < object.numChildren(); ++i) {
      if (i) out += ", ";
      appendString(out, object.childHeader(i).name);
    }
    out += "],\n      ";
    field("isInstanceRoot"), out += object.isInstanceRoot() ? "true, " : "false, ";
    field("isInstanceDescendant"), out += object.isInstanceDescendant() ? "true, " : "false, ";
    field("instanceSourcePath");
    // The path is empty except for an instance root, so an object below a root has
    // "isInstanceDescendant" true and a null source path.
    const std::string source = object.instanceSourcePath();
    if (source.empty())
      out += "null";
    else
      appendString(out, source);
    out += ",\n      ";
    Digest16 digest;
    field("propertiesHash");
    if (object.getPropertiesHash(digest))
      appendDigest(out, digest);
    else
      out += "null";
    out += ", ";
    field("childrenHash");
    if (object.getChildrenHash(digest))
      appendDigest(out, digest);
    else
      out += "null";
    out += ",\n      ";
    // No key is written here, unlike for "geometry", so the callee has to supply its own. An error
    // is kept and the object is still continued.
    keep(appendSchemaSamplesJson(out, object));
    out += ",\n      ";
    field("properties"), out += '[';
    first = true;
  }
  void endObject(const ObjectReader &object) override {
    out += "],\n      \"geometry\": ";
    keep(appendGeometryJson(out, object));
    out += '}';
  }

  // The first error of the schema-level views.
  KUtils::ErrorChain error;

  void beginCompound(const CompoundPropertyReader &compound) override {
    const PropertyHeader &header = compound.header();
    separator();
    out += '{';
    field("name"), appendString(out, header.name), out += ", \"kind\": \"compound\", ";
    field("metadata"), appendMetaData(out, header.metaData), out += ", ";
    field("properties"), out += '[';
    first = true;
  }
  void endCompound(const CompoundPropertyReader &) override {
    out += "]}";
    // An empty compound would otherwise leave the flag true, and the next sibling would lack its
    // comma.
    first = false;
  }

  void beginSampled(const SampledPropertyReader &property) override {
    const PropertyHeader &header = property.header();
    separator();
    out += '{';
    field("name"), appendString(out, header.name), out += ", ";
    field("kind"), out += header.isScalar() ? "\"scalar\", " : "\"array\", ";
    field("pod"), appendString(out, podName(header.dataType.pod)), out += ", ";
    field("extent"), appendNumber(out, unsigned(header.dataType.extent)), out += ", ";
    field("interpretation"), appendString(out, header.interpretation()), out += ", ";
    field("metadata"), appendMetaData(out, header.metaData), out += ", ";
    field("timeSamplingIndex"), appendNumber(out, header.timeSamplingIndex), out += ", ";
    field("numSamples"), appendNumber(out, header.numSamples), out += ", ";
    field("isConstant"), out += header.isConstant() ? "true, " : "false, ";
    field("samples"), out += '[';
    firstSample = true;
  }
  void sample(const SampledPropertyReader &property, size_t index, const Sample &sample) override {
    // After an error no further samples are written, but the walk itself goes on and the other
    // callbacks still append.
    if (error.isError()) return;
    // Tested before the sample's brace is opened, so a refused sample leaves no fragment behind.
    if (ErrorChain tooLong = checkListingSize(out); tooLong.isError()) return keep(tooLong);
    out += firstSample ? "\n        {" : ",\n        {";
    firstSample = false;
    field("index"), appendNumber(out, index), out += ", ";
    field("time"), appendNumber(out, property.timeSampling().sampleTime(index)), out += ", ";
    if (property.header().isScalar()) {
      field("value"), appendElement(out, sample, 0);
    } else {
      field("digest"), appendDigest(out, sample.key), out += ", ";
      field("dims"), out += '[';
      for (size_t d = 0; d < sample.dims.size(); ++d) {
        if (d) out += ", ";
        appendNumber(out, sample.dims[d]);
      }
      out += "], ";
      field("values"), out += '[';
      // Elements are listed flat whatever the rank: dims of 2 and 3 give six elements in a row,
      // and "dims" is what lets a reader restore the shape.
      for (uint64_t e = 0; e < sample.numElements; ++e) {
        if (e) out += ", ";
        appendElement(out, sample, e);
      }
      out += ']';
    }
    out += '}';
  }
  void endSampled(const SampledPropertyReader &) override {
    out += "]}";
    first = false;
  }

private:
  // Keeps the earliest error; later ones are dropped, as they may merely follow from it.
  void keep(KUtils::ErrorChain e) {
    if (e.isError() && !error.isError()) error = std::move(e);
  }
  // The name is written without escaping, so pass plain literals free of quotes and backslashes.
  void field(const char *name) {
    out += '"';
    out += name;
    out += "\": ";
  }
  void separator() {
    out += first ? "\n      " : ",\n      ";
    first = false;
  }

  std::string &out;
  bool firstObject = true;
  // One flag serves every nesting depth: opening a list sets it, and closing a compound clears it
  // because the enclosing list then holds at least that compound.
  bool first = true;
  bool firstSample = true;
};

void appendDoubles(std::string &out, const std::vector<double> &values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    appendNumber(out, values[i]);
  }
  out += ']';
}

} // namespace

// Appends to out without clearing it, so the caller should pass an empty string to get a valid
// document.
ErrorChain writeArchiveJson(const ArchiveReader &archive, const std::string &displayName, std::string &out) {
  out += "{\n  \"file\": ";
  appendString(out, displayName);
  out += ",\n  \"backend\": \"Ogawa\",\n  \"archive\": {\n    \"archiveVersion\": ";
  appendNumber(out, archive.archiveVersion());
  out += ",\n    \"metadata\": ";
  appendMetaData(out, archive.metaData());
  out += ",\n    \"timeSamplings\": [";
  for (size_t i = 0; i < archive.numTimeSamplings(); ++i) {
    const TimeSampling &sampling = *archive.timeSampling(i);
    const bool acyclic = sampling.kind() == TimeSamplingKind::Acyclic;
    out += i ? ",\n      {\"index\": " : "\n      {\"index\": ";
    appendNumber(out, i);
    out += ", \"type\": ";
    out += acyclic ? "\"acyclic\"" : sampling.kind() == TimeSamplingKind::Cyclic ? "\"cyclic\"" : "\"uniform\"";
    out += ", \"samplesPerCycle\": ";
    if (acyclic)
      out += "null";
    else
      appendNumber(out, sampling.samplesPerCycle());
    out += ", \"timePerCycle\": ";
    if (acyclic)
      out += "null";
    else
      appendNumber(out, sampling.timePerCycle());
    out += ", \"startTime\": ";
    appendNumber(out, sampling.startTime());
    out += ", \"storedTimes\": ";
    appendDoubles(out, sampling.storedTimes());
    // A negative count means none is recorded: it becomes null, and the loop below then leaves
    // "sampleTimes" empty.
    const int64_t max = archive.maxNumSamples(i);
    out += ", \"maxNumSamples\": ";
    if (max < 0)
      out += "null";
    else
      appendNumber(out, max);
    // Must precede the loop, whose length comes straight from the archive. A count of 4194304 is
    // still listed; 4194305 ends the whole listing with an error.
    if (max > kMaxListedSampleTimes)
      return ErrorChain("Alembic JSON listing", 2, "time sampling %zu records %lld samples, too many to list", i,
                        (long long)max);
    out += ", \"sampleTimes\": [";
    for (int64_t s = 0; s < max; ++s) {
      if (s) out += ", ";
      appendNumber(out, sampling.sampleTime(uint64_t(s)));
    }
    out += "]}";
  }
  out += "]\n  },\n  \"objects\": [";
  JsonWriter writer(out);
  ErrorChain error = walkArchive(archive, writer);
  // A failure of the walk takes precedence over one stored in the writer. The closing brackets are
  // added when both are clear.
  if (error.isError()) return error;
  if (writer.error.isError()) return writer.error;
  out += "\n  ]\n}\n";
  return {};
}

} // namespace KAlembic
