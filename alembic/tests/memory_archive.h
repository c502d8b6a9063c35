/*
 * Turns plain lists of values into samples, properties, compounds and an object that can be read
 * like those of an archive. makeProperty passes each list through makeSample and wraps the results
 * in a MemoryProperty; a MemoryCompound collects such properties and nested compounds, and a
 * MemoryObject hands out one compound as its properties. Everything is held by shared pointers, so
 * a sample stays readable after the property it came from is gone.
 */
#pragma once

// Properties held in memory behind the reader interfaces, for testing what reads them
// (samplers, value readers) with kinds and values that no test archive holds.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alembic/archive_reader.h"

namespace KAlembic::test {

// A sample of values of type T (extent values per element); an empty list gives an empty
// sample.
template <class T> std::shared_ptr<const Sample> makeSample(DataType type, const std::vector<T> &values) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(values.size() * sizeof(T));
  // The bytes are copied raw, so T must be trivially copyable and laid out as the data type says.
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!values.empty()) std::memcpy(bytes->data(), values.data(), bytes->size());
  auto sample = std::make_shared<Sample>();
  sample->dataType = type;
  // Six floats with an extent of 3 make 2 elements. The number of values should be a multiple of
  // the extent, because the division drops a remainder.
  sample->numElements = values.size() / type.extent;
  sample->dims = {sample->numElements};
  sample->bytes = bytes->data();
  sample->byteCount = bytes->size();
  // bytes is a bare pointer into this buffer; owner keeps the buffer alive as long as the sample.
  sample->owner = bytes;
  return sample;
}

class MemoryProperty : public SampledPropertyReader {
public:
  MemoryProperty(PropertyHeader header, std::vector<std::shared_ptr<const Sample>> samples)
      : h(std::move(header)), samples(std::move(samples)) {
    // this-> is needed: the parameter of the same name has already been moved from and would give
    // 0.
    h.numSamples = uint32_t(this->samples.size());
    if (!h.timeSampling) h.timeSampling = std::make_shared<TimeSampling>();
    // Declares every sample after the first as changed, even if the values are equal: three
    // samples give the range 1 to 2, while one or none gives 0 and 0.
    h.lastChangedIndex = h.numSamples > 1 ? h.numSamples - 1 : 0;
    h.firstChangedIndex = h.numSamples > 1 ? 1 : 0;
  }
  const PropertyHeader &header() const override { return h; }
  KUtils::ErrorChain getSample(size_t index, std::shared_ptr<const Sample> &out) const override {
    // Also catches a property without samples. On this error out is left as it was and the read is
    // not counted.
    if (index >= samples.size()) return KUtils::ErrorChain("memory property", 1, "no sample %zu", index);
    ++reads;
    out = samples[index];
    return {};
  }
  // Mutable because getSample is const. It is a plain int, so the count holds for reads from one
  // thread.
  mutable int reads = 0; // samples handed out

private:
  PropertyHeader h;
  std::vector<std::shared_ptr<const Sample>> samples;
};

// A property of values of type T, one list per sample.
template <class T>
std::shared_ptr<MemoryProperty>
makeProperty(const std::string &name, PropertyKind kind, DataType type, const std::vector<std::vector<T>> &samples,
             std::shared_ptr<const TimeSampling> sampling = nullptr, const std::string &metaData = "") {
  PropertyHeader header;
  header.name = name;
  header.kind = kind;
  header.dataType = type;
  header.metaData = MetaData::parse(metaData);
  header.timeSampling = sampling;
  std::vector<std::shared_ptr<const Sample>> stored;
  // An empty list still becomes a sample, so sample indexes match the positions in the given
  // lists.
  for (const auto &values : samples) stored.push_back(makeSample(type, values));
  return std::make_shared<MemoryProperty>(header, stored);
}

class MemoryCompound : public CompoundPropertyReader {
public:
  explicit MemoryCompound(const std::string &name = "", const std::string &metaData = "") {
    h.name = name;
    h.metaData = MetaData::parse(metaData);
  }
  // The three vectors run in parallel: each add appends to all of them, with null in the one that
  // does not apply, so an index means the same property everywhere.
  void add(std::shared_ptr<const SampledPropertyReader> property) {
    headers.push_back(property->header());
    sampled.push_back(property);
    compounds.push_back(nullptr);
  }
  // The header is copied now but the compound is shared, so properties added to it later are still
  // seen through this one.
  void add(std::shared_ptr<const MemoryCompound> compound) {
    headers.push_back(compound->header());
    sampled.push_back(nullptr);
    compounds.push_back(compound);
  }
  const PropertyHeader &header() const override { return h; }
  size_t numProperties() const override { return headers.size(); }
  const PropertyHeader &propertyHeader(size_t i) const override { return headers.at(i); }
  using CompoundPropertyReader::propertyHeader;
  // For a sampled property this gives null without an error, and getSampled does the same for a
  // compound. An index out of range throws from at().
  KUtils::ErrorChain getCompound(size_t i, std::shared_ptr<const CompoundPropertyReader> &out) const override {
    out = compounds.at(i);
    return {};
  }
  KUtils::ErrorChain getSampled(size_t i, std::shared_ptr<const SampledPropertyReader> &out) const override {
    out = sampled.at(i);
    return {};
  }

private:
  PropertyHeader h;
  std::vector<PropertyHeader> headers;
  std::vector<std::shared_ptr<const SampledPropertyReader>> sampled;
  std::vector<std::shared_ptr<const CompoundPropertyReader>> compounds;
};

// An object without children whose properties are a compound held in memory.
class MemoryObject : public ObjectReader {
public:
  MemoryObject(const std::string &name, const std::string &metaData,
               std::shared_ptr<const CompoundPropertyReader> properties)
      : properties(std::move(properties)) {
    h.name = name;
    // The full path places the object directly below the root.
    h.fullName = "/" + name;
    h.metaData = MetaData::parse(metaData);
  }
  const ObjectHeader &header() const override { return h; }
  size_t numChildren() const override { return 0; }
  // A reference has to be returned, so the object's own header stands in; with numChildren at 0 no
  // index is valid here.
  const ObjectHeader &childHeader(size_t) const override { return h; }
  KUtils::ErrorChain getChild(size_t, std::shared_ptr<const ObjectReader> &out) const override {
    out.reset();
    return KUtils::ErrorChain("memory object", 1, "no children");
  }
  using ObjectReader::getChild;
  KUtils::ErrorChain getProperties(std::shared_ptr<const CompoundPropertyReader> &out) const override {
    out = properties;
    return {};
  }
  // False says that there is no hash, and the digest is left untouched.
  bool getPropertiesHash(Digest16 &) const override { return false; }
  bool getChildrenHash(Digest16 &) const override { return false; }
  bool isInstanceRoot() const override { return false; }
  bool isInstanceDescendant() const override { return false; }
  std::string instanceSourcePath() const override { return {}; }

private:
  ObjectHeader h;
  std::shared_ptr<const CompoundPropertyReader> properties;
};

} // namespace KAlembic::test
