// Compound, scalar and array properties of Ogawa archives.
//
// A compound is a group: one child per property (a group in every case), then a data block
// with the headers of all its properties. A property header starts with a 32-bit word:
//   bits 0-1   kind: 0 compound, 1 scalar, 2 array, 3 array whose samples hold one element
//   bits 2-3   width of the sizes that follow: 1, 2 or 4 bytes
//   bits 4-7   plain data type
//   bit 8      a time sampling index follows (else sampling 0)
//   bit 9      first and last changed sample indices follow
//   bit 10     every sample has the same dimensions
//   bit 11     every sample is the same
//   bits 12-19 extent
//   bits 20-27 metadata index; 255 means the metadata follows inline
// then, for scalars and arrays, the sample count, the changed indices and the sampling index
// as bits 8 and 9 ask; then the name and the inline metadata, each after its length.
//
// A scalar property's group holds one data block per stored sample, an array property's two:
// the values and the dimensions. Each values block starts with the sample's 16-byte key.
// Only changed samples are stored (see storedIndex).

#include <algorithm>

#include "alembic/ogawa_readers.h"

namespace KAlembic {

using KUtils::ErrorChain;

// Decodes the packed property headers of a compound and hands out samples whose values are views
// into the archive's bytes. makeOgawaCompound reads all headers of a compound at once through
// ByteCursor and checks the sample counts against the children stored; getCompound and getSampled
// then open single properties on request. getSample relies on that check when it turns a sample
// index into a stored one and reads the values and, for arrays, the dimensions. The cursor's reads
// return false without moving when too few bytes are left, so a truncated block ends in an error
// instead of a read past its end.
bool ByteCursor::readU8(uint32_t &out) {
  if (left() < 1) return false;
  out = *p++;
  return true;
}

bool ByteCursor::readU32(uint32_t &out) {
  if (left() < 4) return false;
  out = loadU32(p);
  p += 4;
  return true;
}

// bytes must be 1, 2 or 4, as the header's width field gives it. The value is little-endian: the
// two bytes 34 12 (hex) read as 0x1234.
bool ByteCursor::readSized(int bytes, uint32_t &out) {
  if (left() < uint64_t(bytes)) return false;
  if (bytes == 1)
    out = p[0];
  else if (bytes == 2)
    out = uint32_t(p[0] | p[1] << 8);
  else
    out = loadU32(p);
  p += bytes;
  return true;
}

bool ByteCursor::readDouble(double &out) {
  if (left() < 8) return false;
  __builtin_memcpy(&out, p, 8);
  p += 8;
  return true;
}

// The length is compared with the bytes left before anything is allocated, so a damaged length of
// some gigabytes fails at once.
bool ByteCursor::readText(uint64_t length, std::string &out) {
  if (left() < length) return false;
  out.assign(reinterpret_cast<const char *>(p), size_t(length));
  p += length;
  return true;
}

// v counts single values, not elements: with extent 3, component 1 of element 2 is value 7. The
// index is not checked here, so the caller must keep it below numElements times the extent. 64-bit
// integers beyond 2^53 may be rounded, and strings give 0.
double Sample::valueAsDouble(uint64_t v) const {
  switch (dataType.pod) {
  case PodType::Bool:
  case PodType::Uint8: return bytes[v];
  case PodType::Int8: return int8_t(bytes[v]);
  case PodType::Uint16: return value<uint16_t>(v);
  case PodType::Int16: return value<int16_t>(v);
  case PodType::Uint32: return value<uint32_t>(v);
  case PodType::Int32: return value<int32_t>(v);
  case PodType::Uint64: return double(value<uint64_t>(v));
  case PodType::Int64: return double(value<int64_t>(v));
  case PodType::Float16: return halfToFloat(value<uint16_t>(v));
  case PodType::Float32: return value<float>(v);
  case PodType::Float64: return value<double>(v);
  default: return 0.0;
  }
}

// 64-bit integers are read directly, because a detour through double would turn 2^53 + 1 into
// 2^53. The narrower integers fit a double exactly and can take that way. Fractions are cut
// towards zero, so 2.7 gives 2 and -2.7 gives -2. A uint64 above the int64 range comes out
// negative.
int64_t Sample::valueAsInt64(uint64_t v) const {
  switch (dataType.pod) {
  case PodType::Uint64: return int64_t(value<uint64_t>(v));
  case PodType::Int64: return value<int64_t>(v);
  case PodType::Float16:
  case PodType::Float32:
  case PodType::Float64: return int64_t(valueAsDouble(v));
  default: return int64_t(valueAsDouble(v));
  }
}

// Only uint64 needs its own read, to keep the upper half of its range. A negative integer wraps
// around: -1 becomes 2^64 - 1.
uint64_t Sample::valueAsUint64(uint64_t v) const {
  if (dataType.pod == PodType::Uint64) return value<uint64_t>(v);
  return uint64_t(valueAsInt64(v));
}

// Returns null for an unknown name. Otherwise the pointer refers to a header held by the reader,
// so it must not outlive the reader.
const PropertyHeader *CompoundPropertyReader::propertyHeader(std::string_view name) const {
  const long i = propertyIndex(name);
  return i < 0 ? nullptr : &propertyHeader(size_t(i));
}

// Scans in stored order and returns the first match, or -1. Repeated names are not refused when
// the headers are read, so a later duplicate can be reached by index only.
long CompoundPropertyReader::propertyIndex(std::string_view name) const {
  for (size_t i = 0, n = numProperties(); i < n; ++i)
    if (propertyHeader(i).name == name) return long(i);
  return -1;
}

namespace {

const char kCompoundContext[] = "Alembic compound property";
const char kPropertyContext[] = "Alembic property";

// Reads the property headers of one compound's header block.
ErrorChain readPropertyHeaders(const OgawaArchiveData &archive, const OgawaData &data, const std::string &path,
                               std::vector<PropertyHeader> &out) {
  // Headers have no fixed size and no index, so each one must be decoded in full to find where the
  // next begins.
  ByteCursor in(data.bytes, data.size);
  while (!in.atEnd()) {
    const size_t index = out.size();
    auto bad = [&](const char *what) {
      return ErrorChain(kCompoundContext, 2, "%s: property header %zu: %s", path.c_str(), index, what);
    };
    uint32_t info = 0;
    if (!in.readU32(info)) return bad("truncated");
    PropertyHeader header;
    // For example, 0x0FF03102 is an array (kind 2) with one-byte sizes, data type 0 and extent 3,
    // followed by a sampling index and inline metadata. After the word come the sample count,
    // sampling index, name length, name, metadata length and metadata.
    const uint32_t kind = info & 3;
    const uint32_t hint = (info >> 2) & 3;
    if (hint == 3) return bad("invalid size width");
    const int width = 1 << hint;
    header.kind = kind == 0 ? PropertyKind::Compound : kind == 1 ? PropertyKind::Scalar : PropertyKind::Array;
    // A compound has no samples, so its name follows the first word directly.
    if (kind != 0) {
      header.isScalarLike = kind == 3;
      const uint32_t pod = (info >> 4) & 0xf;
      // The four-bit field can hold values beyond the last PodType, which must not be cast.
      if (pod > uint32_t(PodType::Wstring)) return bad("unknown data type");
      header.dataType.pod = PodType(pod);
      header.dataType.extent = uint8_t((info >> 12) & 0xff);
      // readValues divides by the extent, so 0 has to be refused here.
      if (header.dataType.extent == 0) return bad("extent 0");
      header.isHomogeneous = (info & 0x400) != 0;
      if (!in.readSized(width, header.numSamples)) return bad("truncated sample count");
      if (info & 0x200) {
        if (!in.readSized(width, header.firstChangedIndex) || !in.readSized(width, header.lastChangedIndex))
          return bad("truncated changed indices");
        // Two zeros mean that the samples are all the same. Otherwise sample 0 cannot be a change,
        // and the indices must satisfy 1 <= first <= last < numSamples, which storedIndex depends
        // on.
        const bool allSame = header.firstChangedIndex == 0 && header.lastChangedIndex == 0;
        if (!allSame && (header.firstChangedIndex == 0 || header.firstChangedIndex > header.lastChangedIndex ||
                         header.lastChangedIndex >= header.numSamples))
          return bad("changed sample indices outside the samples");
      } else if ((info & 0x800) || header.numSamples == 0) {
        // Zero samples must be caught here too, or numSamples - 1 below would wrap around to
        // 4294967295.
        header.firstChangedIndex = header.lastChangedIndex = 0;
      } else {
        // Every sample after the first counts as a change. A single sample gives first 1 and last
        // 0, which storedIndex still maps to stored sample 0.
        header.firstChangedIndex = 1;
        header.lastChangedIndex = header.numSamples - 1;
      }
      if (info & 0x100) {
        if (!in.readSized(width, header.timeSamplingIndex)) return bad("truncated time sampling");
        if (header.timeSamplingIndex >= archive.timeSamplings.size()) return bad("time sampling index out of range");
      }
      // Without bit 8 the index has not been compared with the list, so the archive's time
      // samplings must be loaded, with at least one entry, before any property is read.
      header.timeSampling = archive.timeSamplings[header.timeSamplingIndex];
    }
    uint32_t nameLength = 0;
    if (!in.readSized(width, nameLength) || !in.readText(nameLength, header.name)) return bad("truncated name");
    if (header.name.empty()) return bad("empty name");
    const uint32_t metaIndex = (info >> 20) & 0xff;
    // The inline length uses this header's own size width, unlike an object header, where it is
    // always 32 bits.
    if (metaIndex == 0xff) {
      uint32_t length = 0;
      std::string text;
      if (!in.readSized(width, length) || !in.readText(length, text)) return bad("truncated metadata");
      header.metaData = MetaData::parse(text);
    } else {
      if (metaIndex >= archive.indexedMetaData.size()) return bad("metadata index out of range");
      header.metaData = archive.indexedMetaData[metaIndex];
    }
    out.push_back(std::move(header));
  }
  return {};
}

// group is the property's own group, head a copy of its header in the compound, and path serves
// the error texts.
class OgawaSampledProperty : public SampledPropertyReader {
public:
  const PropertyHeader &header() const override { return head; }
  ErrorChain getSample(size_t index, std::shared_ptr<const Sample> &out) const override;

  ArchiveDataPtr archive;
  OgawaGroup group;
  PropertyHeader head;
  std::string path;

private:
  // Which stored sample holds sample index: samples before the first change repeat the
  // first stored one, samples from the last change on repeat the last stored one.
  uint64_t storedIndex(uint64_t index) const {
    // With 10 samples, first 3 and last 6, samples 0 to 2 use stored sample 0, samples 3, 4 and 5
    // use 1, 2 and 3, and samples 6 to 9 use 4. That makes 5 stored samples, the 6 - 3 + 2 that
    // makeOgawaCompound demands.
    const uint64_t first = head.firstChangedIndex, last = head.lastChangedIndex;
    if ((first == 0 && last == 0) || index < first) return 0;
    if (index >= last) return last - first + 1;
    return index - first + 1;
  }
  ErrorChain readValues(const OgawaData &data, Sample &sample, const char *what) const;
};

// Fills the values of sample from a values block (key, then the values).
ErrorChain OgawaSampledProperty::readValues(const OgawaData &data, Sample &sample, const char *what) const {
  const DataType type = head.dataType;
  sample.dataType = type;
  if (data.size < 16)
    return ErrorChain(kPropertyContext, 2, "%s: %s has %llu bytes, less than its key", path.c_str(), what,
                      (unsigned long long)data.size);
  std::memcpy(sample.key.data(), data.bytes, 16);
  // Points into the archive's buffer without copying; the owner that getSample sets keeps the
  // buffer alive for the sample's lifetime.
  sample.bytes = data.bytes + 16;
  sample.byteCount = data.size - 16;
  if (type.pod == PodType::String || type.pod == PodType::Wstring) {
    const size_t unit = type.pod == PodType::String ? 1 : 4;
    if (sample.byteCount % unit != 0)
      return ErrorChain(kPropertyContext, 2, "%s: %s is not made of whole characters", path.c_str(), what);
    // Testing for zero units first keeps units - 1 from wrapping. As the last unit must be a
    // terminator, the loop below leaves no unfinished string behind.
    const uint64_t units = sample.byteCount / unit;
    if (units == 0 ||
        !std::all_of(sample.bytes + (units - 1) * unit, sample.bytes + units * unit, [](uint8_t b) { return b == 0; }))
      return ErrorChain(kPropertyContext, 2, "%s: %s does not end its last string", path.c_str(), what);
    uint64_t start = 0;
    for (uint64_t u = 0; u < units; ++u) {
      const uint8_t *at = sample.bytes + u * unit;
      // A wide character may contain zero bytes, so only a unit that is zero throughout ends a
      // string. The bytes "ab", 0, "c", 0 give "ab" and "c", and two terminators in a row give an
      // empty string. Wide strings are stored as raw bytes, so their length is four times the
      // character count.
      if (std::all_of(at, at + unit, [](uint8_t b) { return b == 0; })) {
        sample.strings.emplace_back(reinterpret_cast<const char *>(sample.bytes + start * unit),
                                    size_t((u - start) * unit));
        start = u + 1;
      }
    }
    // An element consists of extent strings: with extent 2, four strings make two elements.
    if (sample.strings.size() % type.extent != 0)
      return ErrorChain(kPropertyContext, 2, "%s: %s holds %zu strings, not a multiple of %u", path.c_str(), what,
                        sample.strings.size(), type.extent);
    sample.numElements = sample.strings.size() / type.extent;
    return {};
  }
  // Three 32-bit floats make elements of 12 bytes, so 36 bytes hold 3 elements and 40 bytes are
  // refused.
  const uint64_t elementSize = podSize(type.pod) * type.extent;
  if (sample.byteCount % elementSize != 0)
    return ErrorChain(kPropertyContext, 2, "%s: %s has %llu bytes, not a multiple of %llu", path.c_str(), what,
                      (unsigned long long)sample.byteCount, (unsigned long long)elementSize);
  sample.numElements = sample.byteCount / elementSize;
  return {};
}

ErrorChain OgawaSampledProperty::getSample(size_t index, std::shared_ptr<const Sample> &out) const {
  out.reset();
  if (index >= head.numSamples)
    return ErrorChain(kPropertyContext, 2, "%s has no sample %zu (%u samples)", path.c_str(), index, head.numSamples);
  const uint64_t stored = storedIndex(index);
  auto sample = std::make_shared<Sample>();
  sample->owner = archive->source;
  OgawaData values;
  // A scalar's stored samples are direct children of its group, with no dimensions block, and each
  // must hold exactly one element of extent values.
  if (head.isScalar()) {
    ErrorChain error = group.childData(stored, values);
    if (error.isError())
      return ErrorChain(error, kPropertyContext, 2, "%s: reading stored sample %llu", path.c_str(),
                        (unsigned long long)stored);
    error = readValues(values, *sample, "the scalar sample");
    if (error.isError()) return error;
    if (sample->numElements != 1)
      return ErrorChain(kPropertyContext, 2, "%s: the scalar sample holds %llu bytes, %llu expected", path.c_str(),
                        (unsigned long long)sample->byteCount,
                        (unsigned long long)(podSize(head.dataType.pod) * head.dataType.extent));
    sample->dims = {1};
    out = std::move(sample);
    return {};
  }
  OgawaData dims;
  // Values and dimensions alternate, so stored sample 4 has its values in child 8 and its
  // dimensions in child 9.
  ErrorChain error = group.childData(2 * stored, values);
  if (!error.isError()) error = group.childData(2 * stored + 1, dims);
  if (error.isError())
    return ErrorChain(error, kPropertyContext, 2, "%s: reading stored sample %llu", path.c_str(),
                      (unsigned long long)stored);
  if (values.size == 0) {
    // An empty array: no key is stored with it.
    sample->dataType = head.dataType;
    sample->numElements = 0;
  } else {
    error = readValues(values, *sample, "the array sample");
    if (error.isError()) return error;
  }
  // Without stored dimensions the array has a single one, its element count.
  if (dims.size == 0) {
    sample->dims = {sample->numElements};
  } else {
    if (dims.size % 8 != 0)
      return ErrorChain(kPropertyContext, 2, "%s: dimensions of %llu bytes", path.c_str(),
                        (unsigned long long)dims.size);
    // Dimensions count elements, not single values, so 4 by 3 needs 12 elements whatever the
    // extent. The overflow flag stays set once raised: 2^32 times 2^32 wraps to 0 and would
    // otherwise match an empty sample.
    uint64_t product = 1;
    bool overflow = false;
    for (uint64_t d = 0; d < dims.size / 8; ++d) {
      const uint64_t extent = loadU64(dims.bytes + 8 * d);
      sample->dims.push_back(extent);
      overflow |= __builtin_mul_overflow(product, extent, &product);
    }
    if (overflow || product != sample->numElements)
      return ErrorChain(kPropertyContext, 2, "%s: the dimensions do not match the %llu elements stored", path.c_str(),
                        (unsigned long long)sample->numElements);
  }
  out = std::move(sample);
  return {};
}

// Header i describes child i of the group; there is no offset as there is for child objects,
// because the header block comes last.
class OgawaCompound : public CompoundPropertyReader {
public:
  const PropertyHeader &header() const override { return head; }
  size_t numProperties() const override { return headers.size(); }
  const PropertyHeader &propertyHeader(size_t i) const override { return headers.at(i); }
  using CompoundPropertyReader::propertyHeader;
  ErrorChain getCompound(size_t i, std::shared_ptr<const CompoundPropertyReader> &out) const override;
  ErrorChain getSampled(size_t i, std::shared_ptr<const SampledPropertyReader> &out) const override;

  ArchiveDataPtr archive;
  OgawaGroup group;
  PropertyHeader head;
  std::vector<PropertyHeader> headers;
  std::string path;
  int depth = 0;

private:
  std::string childPath(size_t i) const { return path + "/" + headers[i].name; }
};

// The index is checked before childPath uses it. Each call builds a new reader, and the depth
// limit is enforced in makeOgawaCompound.
ErrorChain OgawaCompound::getCompound(size_t i, std::shared_ptr<const CompoundPropertyReader> &out) const {
  out.reset();
  if (i >= headers.size() || !headers[i].isCompound())
    return ErrorChain(kCompoundContext, 2, "%s has no compound property %zu", path.c_str(), i);
  OgawaGroup child;
  ErrorChain error = group.childGroup(i, child);
  if (error.isError()) return ErrorChain(error, kCompoundContext, 2, "reading %s", childPath(i).c_str());
  return makeOgawaCompound(archive, child, headers[i], childPath(i), depth + 1, out);
}

ErrorChain OgawaCompound::getSampled(size_t i, std::shared_ptr<const SampledPropertyReader> &out) const {
  out.reset();
  if (i >= headers.size() || headers[i].isCompound())
    return ErrorChain(kCompoundContext, 2, "%s has no scalar or array property %zu", path.c_str(), i);
  auto property = std::make_shared<OgawaSampledProperty>();
  ErrorChain error = group.childGroup(i, property->group);
  if (error.isError()) return ErrorChain(error, kCompoundContext, 2, "reading %s", childPath(i).c_str());
  property->archive = archive;
  property->head = headers[i];
  property->path = childPath(i);
  out = std::move(property);
  return {};
}

} // namespace

// out is set only at the end, so it stays null on any error. An empty group gives a compound
// without properties.
ErrorChain makeOgawaCompound(const ArchiveDataPtr &archive, const OgawaGroup &group, PropertyHeader header,
                             std::string path, int depth, std::shared_ptr<const CompoundPropertyReader> &out) {
  out.reset();
  if (depth > kMaxCompoundDepth)
    return ErrorChain(kCompoundContext, 2, "compounds nested more than %d deep at %s", kMaxCompoundDepth, path.c_str());
  auto compound = std::make_shared<OgawaCompound>();
  compound->archive = archive;
  compound->group = group;
  compound->head = std::move(header);
  compound->path = std::move(path);
  compound->depth = depth;
  const uint64_t children = group.numChildren();
  if (children > 0) {
    OgawaData data;
    ErrorChain error = group.childData(children - 1, data);
    if (error.isError())
      return ErrorChain(error, kCompoundContext, 2, "%s: reading the property headers", compound->path.c_str());
    error = readPropertyHeaders(*archive, data, compound->path, compound->headers);
    if (error.isError()) return error;
    // The header block is itself a child, so 4 children need exactly 3 headers. getCompound and
    // getSampled rely on this when they use one index for both.
    if (compound->headers.size() != children - 1)
      return ErrorChain(kCompoundContext, 2, "%s: %zu property headers for %llu properties", compound->path.c_str(),
                        compound->headers.size(), (unsigned long long)(children - 1));
    // A sample count is believed only as far as the samples are stored: each stored sample
    // is one child of the property's group (two for an array: values and dimensions).
    // Only repeats of a stored sample cost nothing.
    for (size_t i = 0; i < compound->headers.size(); ++i) {
      const PropertyHeader &h = compound->headers[i];
      if (h.isCompound()) continue;
      // A single sample may have first 1 and last 0; the unsigned sum 0 - 1 + 2 wraps round to the
      // right answer, 1.
      const uint64_t stored = h.numSamples == 0 ? 0
                              : h.isConstant()  ? 1
                                                : uint64_t(h.lastChangedIndex) - h.firstChangedIndex + 2;
      OgawaGroup property;
      error = group.childGroup(i, property);
      if (error.isError())
        return ErrorChain(error, kCompoundContext, 2, "reading %s/%s", compound->path.c_str(), h.name.c_str());
      // An array with 5 stored samples needs 10 children, and the highest that getSample reads is
      // 2 * 4 + 1 = 9. Surplus children are accepted.
      if (property.numChildren() < stored * (h.isArray() ? 2 : 1))
        return ErrorChain(kCompoundContext, 2, "%s/%s: %u samples, but only %llu stored of the %llu they need",
                          compound->path.c_str(), h.name.c_str(), h.numSamples,
                          (unsigned long long)(property.numChildren() / (h.isArray() ? 2 : 1)),
                          (unsigned long long)stored);
    }
  }
  out = std::move(compound);
  return {};
}

} // namespace KAlembic
