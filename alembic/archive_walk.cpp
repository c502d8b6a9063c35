/*
 * Recursively passes an archive's objects, properties and samples to a visitor. object() handles
 * one object, hands its property tree to compound(), which recurses into nested compounds and
 * calls sampled() for the rest, and then recurses into the children. The two counters in Walker
 * run over the whole walk, so a Walker serves one walk. Any error unwinds straight to the caller,
 * and the visitor then gets no end calls for whatever was still open.
 */
#include "alembic/archive_walk.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

const char kContext[] = "Alembic archive walk";

std::string propertyPath(const std::string &parent, const std::string &name) { return parent + "/" + name; }

class Walker {
public:
  Walker(ArchiveVisitor &visitor, const WalkLimits &limits) : visitor(visitor), limits(limits) {}

  ErrorChain object(const ObjectReader &object, const ObjectReader *parent) {
    const std::string &name = object.fullName();
    // The counter moves just for objects reached through a reference, and the test comes before
    // beginObject: with a limit of 256, the 257th such object ends the walk unseen.
    if (object.isInstanceDescendant() && ++instanced > limits.maxInstancedObjects)
      return ErrorChain(kContext, 2, "instance references show more than %llu objects (at %s)",
                        (unsigned long long)limits.maxInstancedObjects, name.c_str());
    visitor.beginObject(object, parent);
    std::shared_ptr<const CompoundPropertyReader> properties;
    ErrorChain error = object.getProperties(properties);
    if (error.isError()) return ErrorChain(error, kContext, 2, "reading object %s", name.c_str());
    // The root's name is replaced by an empty path, so its properties read "/name" in errors and
    // not "//name".
    error = compound(*properties, name == "/" ? "" : name);
    if (error.isError()) return error;
    // This ends the object before its children start, so object begin and end calls do not nest; a
    // visitor that needs the hierarchy uses the parent pointer.
    visitor.endObject(object);
    for (size_t i = 0; i < object.numChildren(); ++i) {
      std::shared_ptr<const ObjectReader> child;
      error = object.getChild(i, child);
      if (error.isError()) return ErrorChain(error, kContext, 2, "reading child %zu of %s", i, name.c_str());
      error = this->object(*child, &object);
      if (error.isError()) return error;
    }
    return {};
  }

private:
  ErrorChain compound(const CompoundPropertyReader &compound, const std::string &path) {
    for (size_t i = 0; i < compound.numProperties(); ++i) {
      const PropertyHeader &header = compound.propertyHeader(i);
      const std::string childPath = propertyPath(path, header.name);
      ErrorChain error;
      if (header.isCompound()) {
        std::shared_ptr<const CompoundPropertyReader> child;
        error = compound.getCompound(i, child);
        if (error.isError()) return ErrorChain(error, kContext, 2, "reading property %s", childPath.c_str());
        visitor.beginCompound(*child);
        error = this->compound(*child, childPath);
        if (error.isError()) return error;
        visitor.endCompound(*child);
      } else {
        std::shared_ptr<const SampledPropertyReader> child;
        error = compound.getSampled(i, child);
        // Errors from sampled() do not say which property failed, so the path is added here;
        // errors from nested compounds already carry it.
        if (!error.isError()) error = sampled(*child);
        if (error.isError()) return ErrorChain(error, kContext, 2, "reading property %s", childPath.c_str());
      }
    }
    return {};
  }

  ErrorChain sampled(const SampledPropertyReader &property) {
    const size_t count = property.numSamples();
    if (count > limits.maxSamplesPerProperty)
      return ErrorChain(kContext, 2, "%zu samples, more than a walk lists", count);
    // The per-property limit is tested first, so one huge count is refused before it is added to
    // the running total.
    samplesListed += count;
    if (samplesListed > limits.maxSamples)
      return ErrorChain(kContext, 2, "more than %llu samples in all, more than a walk lists",
                        (unsigned long long)limits.maxSamples);
    visitor.beginSampled(property);
    for (size_t i = 0; i < count; ++i) {
      std::shared_ptr<const Sample> sample;
      ErrorChain error = property.getSample(i, sample);
      if (error.isError()) return ErrorChain(error, kContext, 2, "reading sample %zu", i);
      visitor.sample(property, i, *sample);
    }
    visitor.endSampled(property);
    return {};
  }

  ArchiveVisitor &visitor;
  // Held by reference: the caller's limits, or the default argument's temporary, outlive the walk.
  const WalkLimits &limits;
  uint64_t instanced = 0;
  uint64_t samplesListed = 0;
};

} // namespace

ErrorChain walkArchive(const ArchiveReader &archive, ArchiveVisitor &visitor, const WalkLimits &limits) {
  Walker walker(visitor, limits);
  return walker.object(*archive.top(), nullptr);
}

} // namespace KAlembic
