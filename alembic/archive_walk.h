#pragma once

// A depth-first walk over everything an archive holds: each object (pre-order, children in
// stored order), its property tree in stored order and every sample of every scalar and
// array property. The visitor sees an object, then its properties, then its children.
// The first read that fails ends the walk with an error naming the object or property.

#include <cstdint>

#include "alembic/archive_reader.h"

namespace KAlembic {

class ArchiveVisitor {
public:
  virtual ~ArchiveVisitor() = default;
  virtual void beginObject(const ObjectReader & /*object*/, const ObjectReader * /*parent*/) {}
  virtual void endObject(const ObjectReader & /*object*/) {}
  virtual void beginCompound(const CompoundPropertyReader & /*compound*/) {}
  virtual void endCompound(const CompoundPropertyReader & /*compound*/) {}
  virtual void beginSampled(const SampledPropertyReader & /*property*/) {}
  virtual void sample(const SampledPropertyReader & /*property*/, size_t /*index*/, const Sample & /*sample*/) {}
  virtual void endSampled(const SampledPropertyReader & /*property*/) {}
};

struct WalkLimits {
  // A damaged header can claim billions of repeated samples; a walk that lists each of
  // them stops with an error past this count instead.
  uint64_t maxSamplesPerProperty = uint64_t(1) << 22;
  // Repeated samples cost the header a few bits each: a walk lists at most this many samples
  // in all.
  uint64_t maxSamples = uint64_t(1) << 24;
  // An instance reference shows the tree of its source again, and sources may hold further
  // references: a few hundred bytes of references can show billions of objects. A walk
  // stops with an error once it has shown more objects through references than this.
  uint64_t maxInstancedObjects = uint64_t(1) << 16;
};

KUtils::ErrorChain walkArchive(const ArchiveReader &archive, ArchiveVisitor &visitor,
                               const WalkLimits &limits = WalkLimits());

} // namespace KAlembic
