// abc_reference_dump ARCHIVE: what the reference Alembic library reads from an archive, as
// JSON in the layout abc2json writes: the archive (version, metadata, time samplings), then
// every object depth first with its names, instance links, digests, its schema's sample
// count and times, the whole property tree with every sample, and for polygon meshes,
// subdivision surfaces and curves the topology variance the library reports.
//
// A test program, built against the library's own source; nothing of it reaches a
// deliverable. An archive the library cannot read gives its message on standard error and
// exit status 1.

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace Abc = Alembic::Abc;
namespace AbcA = Alembic::AbcCoreAbstract;
namespace AbcG = Alembic::AbcGeom;
namespace Util = Alembic::Util;

namespace {

// Opens an archive with the Alembic library and turns all it reads into one JSON text. The
// functions append to this shared buffer in the order of the output, so the order of calls is the
// layout of the file. The dump function first writes the archive's own data and fills the list of
// time samplings, which must be complete before any object is written because objects and
// properties refer to it by index. It then goes through the objects depth first, and each of them
// writes its property tree on the way. The main function prints the buffer only at the end, so an
// archive that fails half way leaves nothing on standard output.
std::string out;

// Returns the length in bytes of the UTF-8 sequence at s, or 0 if there is none. The lead byte
// gives the length: 0xe2 shifted right by 4 is 14, so three bytes are expected. At least one byte
// must be left.
size_t utf8Length(const unsigned char *s, size_t left) {
  const unsigned char c = s[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text counts as malformed, which also keeps the loop below
  // from reading past it.
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((s[i] & 0xc0) != 0x80) return 0;
  return n;
}

void str(const std::string &text) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  const auto *s = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = s[i];
    // Control characters are valid UTF-8 but may not stand bare in a JSON string, so they get
    // length 0 and take the escape branch, together with malformed bytes.
    const size_t n = c < 0x20 ? 0 : utf8Length(s + i, text.size() - i);
    // Has to come before the length is looked at, as a quote or backslash is a valid one-byte
    // sequence and would be copied without its escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (n == 0) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  out += '"';
}

// Appends code point c as UTF-8, with 6 bits in each byte after the first. For 0x2603 the third
// branch gives 0xe0 | 2, 0x80 | 0x18 and 0x80 | 3, which are the bytes e2 98 83.
void utf8(std::string &s, uint32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xc0 | (c >> 6)), s += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    s += char(0xe0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3f)), s += char(0x80 | (c & 0x3f));
  } else {
    s += char(0xf0 | (c >> 18)), s += char(0x80 | ((c >> 12) & 0x3f)), s += char(0x80 | ((c >> 6) & 0x3f));
    s += char(0x80 | (c & 0x3f));
  }
}

// JSON has no notation for NaN and the infinities, so they are written as strings. 17 significant
// digits are enough to read back the same double, and callers pass 9 for a float, for which that
// is enough.
void num(double v, int digits = 17) {
  if (std::isnan(v)) return void(out += "\"NaN\"");
  if (std::isinf(v)) return void(out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", digits, v);
  out += buffer;
}
void integer(long long v) { out += std::to_string(v); }
// Kept apart from integer because a 64-bit unsigned value of 2^63 or more would turn negative as a
// long long.
void unsignedInteger(unsigned long long v) { out += std::to_string(v); }
// Writes the name without escaping it, so it must be plain text. Names that come from the archive
// go through str.
void key(const char *name) {
  out += '"';
  out += name;
  out += "\": ";
}

// Sorts the pairs by key, so that the text does not depend on the order in which the library hands
// them out and two dumps can be compared directly.
void metaData(const AbcA::MetaData &md) {
  std::vector<std::pair<std::string, std::string>> pairs(md.begin(), md.end());
  std::sort(pairs.begin(), pairs.end());
  out += '{';
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ", ";
    str(pairs[i].first);
    out += ": ";
    str(pairs[i].second);
  }
  out += '}';
}

// Writes the 16 bytes as 32 hex digits in stored order, the high half of each byte first.
void digest(const Util::Digest &d) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (int i = 0; i < 16; ++i) {
    out += hex[d.d[i] >> 4];
    out += hex[d.d[i] & 15];
  }
  out += '"';
}

// Filled once by dump, in the archive's order, so that a position in this list is the time
// sampling index in the archive.
std::vector<AbcA::TimeSamplingPtr> samplings;

// Looks for the very same object first and for an equal one only after that. If an archive holds
// two equal samplings at different indices, comparing by value at once would report the first for
// both. The result is -1 if neither search finds one.
long samplingIndex(const AbcA::TimeSamplingPtr &ts) {
  for (size_t i = 0; i < samplings.size(); ++i)
    if (samplings[i] == ts) return long(i);
  for (size_t i = 0; i < samplings.size(); ++i)
    if (*samplings[i] == *ts) return long(i);
  return -1;
}

// Value v of a buffer of plain type pod.
void value(Util::PlainOldDataType pod, const void *data, size_t v) {
  // The caller guarantees that data really holds elements of this type, as each case casts the
  // pointer without a check. For the two string types that means std::string and std::wstring
  // objects, not characters.
  switch (pod) {
  case Util::kBooleanPOD: out += static_cast<const Util::bool_t *>(data)[v] ? "true" : "false"; break;
  case Util::kUint8POD: integer(static_cast<const uint8_t *>(data)[v]); break;
  case Util::kInt8POD: integer(static_cast<const int8_t *>(data)[v]); break;
  case Util::kUint16POD: integer(static_cast<const uint16_t *>(data)[v]); break;
  case Util::kInt16POD: integer(static_cast<const int16_t *>(data)[v]); break;
  case Util::kUint32POD: integer(static_cast<const uint32_t *>(data)[v]); break;
  case Util::kInt32POD: integer(static_cast<const int32_t *>(data)[v]); break;
  case Util::kUint64POD: unsignedInteger(static_cast<const uint64_t *>(data)[v]); break;
  case Util::kInt64POD: integer(static_cast<const int64_t *>(data)[v]); break;
  // A half is widened to float without loss and then written with the 9 digits of a float.
  case Util::kFloat16POD: num(float(static_cast<const Util::float16_t *>(data)[v]), 9); break;
  case Util::kFloat32POD: num(static_cast<const float *>(data)[v], 9); break;
  case Util::kFloat64POD: num(static_cast<const double *>(data)[v]); break;
  case Util::kStringPOD: str(static_cast<const std::string *>(data)[v]); break;
  case Util::kWstringPOD: {
    std::string s;
    // Takes each wide character as one complete code point, which fits platforms where wchar_t has
    // 32 bits.
    for (wchar_t c : static_cast<const std::wstring *>(data)[v]) utf8(s, uint32_t(c));
    str(s);
    break;
  }
  default: out += "null";
  }
}

// An element with extent 1 is written as a bare value and a larger one as a list. Element 5 with
// extent 3 consists of the values 15, 16 and 17 of the buffer.
void element(Util::PlainOldDataType pod, unsigned extent, const void *data, size_t e) {
  if (extent == 1) return value(pod, data, e);
  out += '[';
  for (unsigned c = 0; c < extent; ++c) {
    if (c) out += ", ";
    value(pod, data, e * extent + c);
  }
  out += ']';
}

// Writes the fields that scalar and array properties share. It leaves the object open and ends
// with a comma, so the caller has to add the samples and the closing brace. The comma operators
// run from left to right, which keeps one field with its separator on one line.
void propertyHead(const AbcA::PropertyHeader &h, const AbcA::TimeSamplingPtr &ts, size_t numSamples, bool constant) {
  key("name"), str(h.getName()), out += ", ";
  key("kind"), out += h.isScalar() ? "\"scalar\", " : "\"array\", ";
  key("pod"), str(Util::PODName(h.getDataType().getPod())), out += ", ";
  key("extent"), integer(h.getDataType().getExtent()), out += ", ";
  key("interpretation"), str(h.getMetaData().get("interpretation")), out += ", ";
  key("metadata"), metaData(h.getMetaData()), out += ", ";
  key("timeSamplingIndex"), integer(samplingIndex(ts)), out += ", ";
  key("numSamples"), integer(long(numSamples)), out += ", ";
  key("isConstant"), out += constant ? "true, " : "false, ";
}

void scalar(Abc::IScalarProperty p) {
  const AbcA::DataType type = p.getDataType();
  const Util::PlainOldDataType pod = type.getPod();
  const unsigned extent = type.getExtent();
  out += '{';
  propertyHead(p.getHeader(), p.getTimeSampling(), p.getNumSamples(), p.isConstant());
  key("samples"), out += '[';
  for (size_t i = 0; i < p.getNumSamples(); ++i) {
    // The library writes into memory supplied by the caller, and for strings it assigns to string
    // objects that must already exist. So one of three buffers is sized to the extent and used:
    // for three floats it is bytes, with 12 bytes. They are made anew for each sample, so nothing
    // is left over from the one before.
    std::vector<char> bytes;
    std::vector<std::string> strings;
    std::vector<std::wstring> wide;
    void *data = nullptr;
    if (pod == Util::kStringPOD)
      strings.resize(extent), data = strings.data();
    else if (pod == Util::kWstringPOD)
      wide.resize(extent), data = wide.data();
    else
      bytes.resize(size_t(Util::PODNumBytes(pod)) * extent), data = bytes.data();
    p.get(data, Abc::ISampleSelector(Abc::index_t(i)));
    out += i ? ", {" : "{";
    key("index"), integer(long(i)), out += ", ";
    key("time"), num(p.getTimeSampling()->getSampleTime(Abc::index_t(i))), out += ", ";
    // A scalar sample is a single element, hence the index 0. The extent decides whether it is
    // written as one value or as a list.
    key("value"), element(pod, extent, data, 0);
    out += '}';
  }
  out += "]}";
}

void array(Abc::IArrayProperty p) {
  const AbcA::DataType type = p.getDataType();
  const Util::PlainOldDataType pod = type.getPod();
  const unsigned extent = type.getExtent();
  out += '{';
  propertyHead(p.getHeader(), p.getTimeSampling(), p.getNumSamples(), p.isConstant());
  key("samples"), out += '[';
  for (size_t i = 0; i < p.getNumSamples(); ++i) {
    const Abc::ISampleSelector selector{Abc::index_t(i)};
    AbcA::ArraySamplePtr sample;
    p.get(sample, selector);
    AbcA::ArraySampleKey sampleKey;
    // The digest is not part of the sample but of its key, which the library returns through a
    // separate call.
    p.getKey(sampleKey, selector);
    out += i ? ", {" : "{";
    key("index"), integer(long(i)), out += ", ";
    key("time"), num(p.getTimeSampling()->getSampleTime(Abc::index_t(i))), out += ", ";
    key("digest"), digest(sampleKey.digest), out += ", ";
    key("dims"), out += '[';
    const Util::Dimensions &dims = sample->getDimensions();
    // The conditional writes a separator before each item but the first. Its other branch names
    // the buffer without changing it, only because both branches need the same type.
    for (size_t d = 0; d < dims.rank(); ++d) (d ? out += ", " : out), integer(long(dims[d]));
    out += "], ";
    key("values"), out += '[';
    // Here size counts elements and not single values, as element itself multiplies by the extent.
    // Three points with extent 3 make three rounds and nine numbers.
    for (size_t e = 0; e < sample->size(); ++e) (e ? out += ", " : out), element(pod, extent, sample->getData(), e);
    out += "]}";
  }
  out += "]}";
}

// Writes the properties as a comma-separated list without the brackets around it. Both the
// recursion below and object put those in themselves, so an empty compound gives an empty list.
void compound(Abc::ICompoundProperty c) {
  for (size_t i = 0; i < c.getNumProperties(); ++i) {
    const AbcA::PropertyHeader &h = c.getPropertyHeader(i);
    out += i ? ", " : "";
    if (h.isCompound()) {
      out += '{';
      key("name"), str(h.getName()), out += ", \"kind\": \"compound\", ";
      key("metadata"), metaData(h.getMetaData()), out += ", ";
      key("properties"), out += '[';
      // Opens the nested compound by name and goes down into it, so the output has the same
      // nesting as the archive.
      compound(Abc::ICompoundProperty(c, h.getName()));
      out += "]}";
    } else if (h.isScalar()) {
      scalar(Abc::IScalarProperty(c, h.getName()));
    } else {
      array(Abc::IArrayProperty(c, h.getName()));
    }
  }
}

// Any value besides the two named ones is reported as heterogeneous, the case that promises a
// reader nothing about the topology staying the same.
const char *variance(AbcG::MeshTopologyVariance v) {
  switch (v) {
  case AbcG::kConstantTopology: return "constant";
  case AbcG::kHomogeneousTopology: return "homogeneous";
  default: return "heterogeneous";
  }
}

const char *scopeName(AbcG::GeometryScope scope) {
  switch (scope) {
  case AbcG::kConstantScope: return "constant";
  case AbcG::kUniformScope: return "uniform";
  case AbcG::kVaryingScope: return "varying";
  case AbcG::kVertexScope: return "vertex";
  case AbcG::kFacevaryingScope: return "facevarying";
  default: return "unknown";
  }
}

// The library's own reading of a geometry parameter: its values at every sample, expanded
// through its indices (one per corner or vertex, as its scope says).
template <class PARAM> std::string expandedParam(PARAM param, bool schemaOwn) {
  // The helpers num and str can only append to the shared buffer. Its content is set aside here,
  // the parameter is written into the empty buffer, and the swaps at the end take that text out
  // and put the old content back. Without the last swap all output so far would be lost.
  std::string saved;
  saved.swap(out);
  out += "{\"name\": ";
  str(param.getName());
  out += std::string(", \"schema\": ") + (schemaOwn ? "true" : "false") + ", \"scope\": \"" +
         scopeName(param.getScope()) + "\", \"samples\": [";
  for (size_t i = 0; i < param.getNumSamples(); ++i) {
    typename PARAM::Sample sample = param.getExpandedValue(Abc::ISampleSelector(Abc::index_t(i)));
    out += i ? ", [" : "[";
    const auto &vals = *sample.getVals();
    for (size_t k = 0; k < vals.size(); ++k) {
      if (k) out += ", ";
      // Decided at compile time because the two element types need different code: a UV pair is
      // indexed and written as a list, while a float cannot be indexed, so that branch would not
      // compile for it.
      if constexpr (std::is_same_v<PARAM, AbcG::IV2fGeomParam>) {
        out += '[', num(vals[k][0], 9), out += ", ", num(vals[k][1], 9), out += ']';
      } else {
        num(vals[k], 9);
      }
    }
    out += ']';
  }
  out += "]}";
  std::string text;
  text.swap(out);
  out.swap(saved);
  return text;
}

// The UV sets (the schema's and those the library's isUV finds among the arbitrary
// parameters) and the float parameters of a mesh, as the library expands them.
std::string meshParams(AbcG::IPolyMeshSchema s) {
  std::string uvs, numbers;
  // A mesh need not have UVs, and then the parameter is not valid and must not be read.
  if (s.getUVsParam().valid()) uvs += expandedParam(s.getUVsParam(), true);
  Abc::ICompoundProperty arb = s.getArbGeomParams();
  // The validity test is part of the loop condition and comes first, so a mesh without arbitrary
  // parameters runs no round and is never asked for their number.
  for (size_t i = 0; arb.valid() && i < arb.getNumProperties(); ++i) {
    const AbcA::PropertyHeader &h = arb.getPropertyHeader(i);
    // Asks for UVs before floats. A parameter that is neither is left out here, but its raw data
    // still appears in the property tree.
    if (AbcG::isUV(h)) {
      uvs += (uvs.empty() ? "" : ", ") + expandedParam(AbcG::IV2fGeomParam(arb, h.getName()), false);
    } else if (AbcG::IFloatGeomParam::matches(h)) {
      numbers += (numbers.empty() ? "" : ", ") + expandedParam(AbcG::IFloatGeomParam(arb, h.getName()), false);
    }
  }
  // Starts with a comma because object puts this text right after the topology variance, inside
  // the same braces.
  return ", \"uvSets\": [" + uvs + "], \"floatParams\": [" + numbers + "]";
}

// Writes the three sampling fields of any schema type, each followed by a comma. They have to keep
// the same names and order as the null versions in object, so that all objects share one layout.
template <class SCHEMA> void schemaSamples(SCHEMA schema) {
  const AbcA::TimeSamplingPtr ts = schema.getTimeSampling();
  key("numSamples"), integer(long(schema.getNumSamples())), out += ", ";
  key("timeSamplingIndex"), integer(samplingIndex(ts)), out += ", ";
  key("sampleTimes"), out += '[';
  for (size_t i = 0; i < schema.getNumSamples(); ++i) (i ? out += ", " : out), num(ts->getSampleTime(Abc::index_t(i)));
  out += "], ";
}

void object(Abc::IObject o, bool top) {
  const AbcA::MetaData &md = o.getMetaData();
  // Objects form one flat list and not a nested one. The top comes first, so every other object
  // can start with the comma that separates it from the one before.
  out += top ? "\n    {" : ",\n    {";
  key("fullName"), str(o.getFullName()), out += ", ";
  key("name"), str(o.getName()), out += ", ";
  key("parentFullName");
  if (top)
    out += "null";
  else
    str(o.getParent().getFullName());
  out += ", ";
  key("schema");
  if (md.get("schema").empty())
    out += "null";
  else
    str(md.get("schema"));
  out += ", ";
  key("metadata"), metaData(md), out += ", ";
  key("children"), out += '[';
  // Lists only the names, taken from the child headers, so no child is opened here. The full
  // entries follow after this object is closed.
  for (size_t i = 0; i < o.getNumChildren(); ++i) (i ? out += ", " : out), str(o.getChildHeader(i).getName());
  out += "], ";
  key("isInstanceRoot"), out += o.isInstanceRoot() ? "true, " : "false, ";
  key("isInstanceDescendant"), out += o.isInstanceDescendant() ? "true, " : "false, ";
  key("instanceSourcePath");
  if (o.isInstanceRoot())
    str(o.instanceSourcePath());
  else
    out += "null";
  out += ", ";
  // Shared by the two hash calls below. Each returns false if the archive holds no such hash, and
  // null is written then, so an old value in d is never printed.
  Util::Digest d;
  key("propertiesHash");
  if (o.getPropertiesHash(d))
    digest(d);
  else
    out += "null";
  out += ", ";
  key("childrenHash");
  if (o.getChildrenHash(d))
    digest(d);
  else
    out += "null";
  out += ", ";
  // Collected apart from the buffer because the schema is opened here but the geometry field comes
  // last, after the properties. It stays null for transforms, points, face sets and objects of
  // other kinds.
  std::string geometry = "null";
  // The type is told from the metadata alone. The flag kWrapExisting makes the schema object use o
  // itself; without it the library would look for a child of o.
  if (AbcG::IXform::matches(md)) {
    schemaSamples(AbcG::IXform(o, Abc::kWrapExisting).getSchema());
  } else if (AbcG::IPolyMesh::matches(md)) {
    AbcG::IPolyMeshSchema s = AbcG::IPolyMesh(o, Abc::kWrapExisting).getSchema();
    schemaSamples(s);
    geometry = std::string("{\"type\": \"polymesh\", \"topologyVariance\": \"") + variance(s.getTopologyVariance()) +
               "\"" + meshParams(s) + "}";
  } else if (AbcG::ISubD::matches(md)) {
    AbcG::ISubDSchema s = AbcG::ISubD(o, Abc::kWrapExisting).getSchema();
    schemaSamples(s);
    geometry = std::string("{\"type\": \"subd\", \"topologyVariance\": \"") + variance(s.getTopologyVariance()) + "\"}";
  } else if (AbcG::ICurves::matches(md)) {
    AbcG::ICurvesSchema s = AbcG::ICurves(o, Abc::kWrapExisting).getSchema();
    schemaSamples(s);
    geometry =
        std::string("{\"type\": \"curves\", \"topologyVariance\": \"") + variance(s.getTopologyVariance()) + "\"}";
  } else if (AbcG::IPoints::matches(md)) {
    schemaSamples(AbcG::IPoints(o, Abc::kWrapExisting).getSchema());
  } else if (AbcG::IFaceSet::matches(md)) {
    schemaSamples(AbcG::IFaceSet(o, Abc::kWrapExisting).getSchema());
  } else {
    // An object with no known schema has no samples of its own but still gets all three fields.
    out += "\"numSamples\": null, \"timeSamplingIndex\": null, \"sampleTimes\": null, ";
  }
  key("properties"), out += '[';
  compound(o.getProperties());
  out += "], ";
  key("geometry"), out += geometry;
  out += '}';
  // Runs after the closing brace, which is what makes the list flat and depth first: a child and
  // all below it come before the next child.
  for (size_t i = 0; i < o.getNumChildren(); ++i) object(o.getChild(i), false);
}

void dump(const char *path, const std::string &name) {
  // The constructor throws if the file cannot be opened as an Ogawa archive, and main turns that
  // into a message and exit status 1.
  Abc::IArchive archive(Alembic::AbcCoreOgawa::ReadArchive(), path);
  out += "{\n  \"file\": ";
  str(name);
  out += ",\n  \"backend\": \"Ogawa\",\n  \"archive\": {\n    \"archiveVersion\": ";
  integer(archive.getArchiveVersion());
  out += ",\n    \"metadata\": ";
  metaData(archive.getPtr()->getMetaData());
  out += ",\n    \"timeSamplings\": [";
  // Has to be complete before the objects are written, because samplingIndex looks up their
  // samplings in this list and would return -1 for a missing one.
  for (uint32_t i = 0; i < archive.getNumTimeSamplings(); ++i) samplings.push_back(archive.getTimeSampling(i));
  for (uint32_t i = 0; i < samplings.size(); ++i) {
    const AbcA::TimeSampling &ts = *samplings[i];
    const AbcA::TimeSamplingType type = ts.getTimeSamplingType();
    out += i ? ",\n      {" : "\n      {";
    key("index"), integer(i), out += ", ";
    key("type"), out += type.isAcyclic() ? "\"acyclic\", " : type.isCyclic() ? "\"cyclic\", " : "\"uniform\", ";
    key("samplesPerCycle");
    // For an acyclic sampling the library keeps marker values in the cycle fields, not real counts
    // or durations, so null is written for both.
    if (type.isAcyclic())
      out += "null";
    else
      integer(type.getNumSamplesPerCycle());
    out += ", ";
    key("timePerCycle");
    if (type.isAcyclic())
      out += "null";
    else
      num(type.getTimePerCycle());
    out += ", ";
    const std::vector<double> &stored = ts.getStoredTimes();
    key("startTime"), num(stored.empty() ? 0.0 : stored[0]), out += ", ";
    key("storedTimes"), out += '[';
    for (size_t t = 0; t < stored.size(); ++t) (t ? out += ", " : out), num(stored[t]);
    out += "], ";
    // The highest number of samples any property has with this sampling, or INDEX_UNKNOWN if the
    // archive does not record it. In the unknown case the field is null and the list of sample
    // times below stays empty.
    const Abc::index_t max = archive.getMaxNumSamplesForTimeSamplingIndex(i);
    key("maxNumSamples");
    if (max == INDEX_UNKNOWN)
      out += "null";
    else
      integer(max);
    out += ", ";
    key("sampleTimes"), out += '[';
    for (Abc::index_t s = 0; max != INDEX_UNKNOWN && s < max; ++s) (s ? out += ", " : out), num(ts.getSampleTime(s));
    out += "]}";
  }
  out += "]\n  },\n  \"objects\": [";
  object(archive.getTop(), true);
  out += "\n  ]\n}\n";
}

} // namespace

// Exit status 2 means a wrong call, 1 an archive that could not be read or output that could not
// be written, and 0 a complete dump.
int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: abc_reference_dump ARCHIVE\n");
    return 2;
  }
  const std::string path = argv[1];
  try {
    // Passes the bare file name for the text, so the output does not depend on the directory:
    // "data/x.abc" gives "x.abc". Without a slash the search returns npos, which wraps to 0 when 1
    // is added, and the whole path is used.
    dump(argv[1], path.substr(path.find_last_of('/') + 1));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "abc_reference_dump: %s\n", e.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Standard output is buffered, so a failed write, for example on a full disk, may show only when
  // it is flushed.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
