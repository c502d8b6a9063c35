#pragma once

// Read-only access to an Alembic archive: the archive, its objects and their properties.
//
// These are interfaces so that code that samples geometry can run over an archive file
// (openArchive, open_archive.h) or over objects built in memory by a test. Every reader is
// immutable once made: one open archive may be read from any number of threads at once.
// Readers and samples keep what they point into alive, so they may outlive the objects that
// handed them out.
//
// Reading that can meet damaged bytes returns a KUtils::ErrorChain (empty on success) and
// never throws; the error says what was being read.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "alembic/data_type.h"
#include "alembic/metadata.h"
#include "alembic/time_sampling.h"
#include "utils/digest.h"
#include "utils/error_chain.h"

namespace KAlembic {

// A 16-byte digest as the archive stores it (sample keys, object hashes), in byte order.
using Digest16 = std::array<uint8_t, 16>;

// The digest as a key of the digest map (KUtils::HashMap<KUtils::Digest, int>), which finds
// objects whose stored properties are equal.
inline KUtils::Digest digestKey(const Digest16 &digest) {
  KUtils::Digest key;
  std::memcpy(&key.low, digest.data(), 8);
  std::memcpy(&key.high, digest.data() + 8, 8);
  return key;
}

enum class PropertyKind { Compound, Scalar, Array };

struct PropertyHeader {
  std::string name;
  PropertyKind kind = PropertyKind::Compound;
  MetaData metaData;
  // The rest describes scalar and array properties only.
  DataType dataType;
  uint32_t timeSamplingIndex = 0;
  std::shared_ptr<const TimeSampling> timeSampling;
  uint32_t numSamples = 0;
  // Samples before firstChangedIndex repeat sample 0, samples from lastChangedIndex on
  // repeat that one; both 0 when every sample is the same.
  uint32_t firstChangedIndex = 0;
  uint32_t lastChangedIndex = 0;
  bool isHomogeneous = false; // every sample has the same dimensions
  bool isScalarLike = false;  // an array property whose samples hold one element each

  bool isCompound() const { return kind == PropertyKind::Compound; }
  bool isScalar() const { return kind == PropertyKind::Scalar; }
  bool isArray() const { return kind == PropertyKind::Array; }
  // Every sample equal to the first.
  bool isConstant() const { return firstChangedIndex == 0 && lastChangedIndex == 0; }
  std::string interpretation() const { return metaData.get("interpretation"); }
};

// One sample of a scalar or array property: elements of dataType.extent values each, as a
// view into the archive's bytes (not copied). A scalar sample holds one element.
class Sample {
public:
  DataType dataType;
  Digest16 key{};                 // the key stored with an array sample
  std::vector<uint64_t> dims;     // array dimensions; {1} for a scalar sample
  uint64_t numElements = 0;       // product of dims
  const uint8_t *bytes = nullptr; // numElements * extent values, unaligned
  uint64_t byteCount = 0;
  // String samples: every value, as a view of its bytes (wide strings: UTF-32 units).
  std::vector<std::string_view> strings;
  std::shared_ptr<const void> owner; // keeps bytes alive

  uint64_t numValues() const { return numElements * dataType.extent; }
  // Value v (element v / extent, component v % extent) of a fixed-size type, converted.
  double valueAsDouble(uint64_t v) const;
  float valueAsFloat(uint64_t v) const { return float(valueAsDouble(v)); }
  int64_t valueAsInt64(uint64_t v) const;
  uint64_t valueAsUint64(uint64_t v) const;
  // Copies value v of the stored type T (which must match the pod size).
  template <class T> T value(uint64_t v) const {
    T out;
    std::memcpy(&out, bytes + v * sizeof(T), sizeof(T));
    return out;
  }
};

class SampledPropertyReader;

// A compound property: an ordered list of property headers and their readers.
class CompoundPropertyReader {
public:
  virtual ~CompoundPropertyReader() = default;
  virtual const PropertyHeader &header() const = 0;
  virtual size_t numProperties() const = 0;
  virtual const PropertyHeader &propertyHeader(size_t i) const = 0;
  // Null when there is no property of that name.
  const PropertyHeader *propertyHeader(std::string_view name) const;
  // The index of the property of that name, or -1.
  long propertyIndex(std::string_view name) const;

  virtual KUtils::ErrorChain getCompound(size_t i, std::shared_ptr<const CompoundPropertyReader> &out) const = 0;
  virtual KUtils::ErrorChain getSampled(size_t i, std::shared_ptr<const SampledPropertyReader> &out) const = 0;
};

// A scalar or an array property.
class SampledPropertyReader {
public:
  virtual ~SampledPropertyReader() = default;
  virtual const PropertyHeader &header() const = 0;
  size_t numSamples() const { return header().numSamples; }
  const TimeSampling &timeSampling() const { return *header().timeSampling; }
  // Sample index of numSamples(). Repeated samples come back as the sample they repeat.
  virtual KUtils::ErrorChain getSample(size_t index, std::shared_ptr<const Sample> &out) const = 0;
};

struct ObjectHeader {
  std::string name;
  std::string fullName; // "/" for the top object
  MetaData metaData;
};

class ObjectReader {
public:
  virtual ~ObjectReader() = default;
  virtual const ObjectHeader &header() const = 0;
  const std::string &name() const { return header().name; }
  const std::string &fullName() const { return header().fullName; }

  virtual size_t numChildren() const = 0;
  virtual const ObjectHeader &childHeader(size_t i) const = 0;
  virtual KUtils::ErrorChain getChild(size_t i, std::shared_ptr<const ObjectReader> &out) const = 0;
  // Out is null (and no error) when there is no child of that name.
  KUtils::ErrorChain getChild(std::string_view name, std::shared_ptr<const ObjectReader> &out) const;

  // The object's own properties (a compound without a name).
  virtual KUtils::ErrorChain getProperties(std::shared_ptr<const CompoundPropertyReader> &out) const = 0;
  // Digests of all the object's properties and of all its children, as the writer stored
  // them; false when the archive keeps none. Objects with equal property digests have
  // equal properties.
  virtual bool getPropertiesHash(Digest16 &out) const = 0;
  virtual bool getChildrenHash(Digest16 &out) const = 0;

  // An instance reference stands in for the object it names: it has that object's
  // metadata, properties and children, under its own name and full name.
  virtual bool isInstanceRoot() const = 0;
  // The object is an instance root or lies below one.
  virtual bool isInstanceDescendant() const = 0;
  // For an instance root, the full name of the object it shows; otherwise empty.
  virtual std::string instanceSourcePath() const = 0;
};

class ArchiveReader {
public:
  virtual ~ArchiveReader() = default;
  virtual const std::string &fileName() const = 0;
  // The version of the library that wrote the archive, e.g. 10808 for 1.8.8.
  virtual int32_t archiveVersion() const = 0;
  virtual const MetaData &metaData() const = 0;
  virtual size_t numTimeSamplings() const = 0;
  virtual std::shared_ptr<const TimeSampling> timeSampling(size_t i) const = 0;
  // The largest sample count recorded for sampling i, or -1 when none is recorded.
  virtual int64_t maxNumSamples(size_t i) const = 0;
  virtual std::shared_ptr<const ObjectReader> top() const = 0;
};

} // namespace KAlembic
