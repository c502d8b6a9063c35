#pragma once

// What hair (Alembic curves) and particles (Alembic points) share: positions in the
// object's own space, a radius per point from the schema's widths (halved) or from a
// ".radius" parameter (as stored), times a width multiplier, the displacement over the
// step from the stored velocities, and boxes from the stored bounds or from the points.

#include <memory>
#include <string>

#include "alembic/alembic_voxel.h"

namespace KAlembic {

class AlembicPointSource : public AlembicVoxel {
public:
  AlembicPointSource(AlembicMeshFile *owner, std::shared_ptr<const ObjectReader> object, const GeomSchema &schema,
                     const char *widthName, bool interpolate);

  std::string getName() const override { return object->name(); }
  std::string getFullName() const override { return object->fullName(); }
  KUtils::Box getBoxAt(double time, float duration) override;

protected:
  // Channel 47, then 48 for an instance (which holds nothing else: false) or 49 for a
  // master with instances. False with error set when a transform cannot be read.
  bool beginVoxel(ChannelList &out, double time, float duration, KUtils::ErrorChain &error) const;
  KUtils::MeshVoxel *finishVoxel(ChannelList &out, int index) const;
  virtual float widthMultiplier() const = 0;
  // The stored widths at time as radii (through their indices when indexed), in the order
  // stored; made false when there are none. An index outside the values is an error.
  KUtils::ErrorChain readWidthValues(std::vector<float> &out, double time, bool &made) const;
  // Radii of the elementCount points at time from widths given per point, one for all, or
  // (with the strands' point counts) one per strand; made false when the widths fit none.
  KUtils::ErrorChain readRadii(std::vector<float> &out, double time, bool &made,
                               const std::vector<int32_t> *strands = nullptr) const;
  // The same, with every point at the width multiplier where the widths cannot be used.
  KUtils::ErrorChain readRadiiOrDefault(std::vector<float> &out, double time,
                                        const std::vector<int32_t> *strands = nullptr) const;
  // The stored velocities times the step (and the velocity multiplier); false when
  // there are none or their count is not elementCount.
  KUtils::ErrorChain readDisplacements(std::vector<KUtils::Vector> &out, double time, float duration, bool &made) const;
  KUtils::ErrorChain readPositions(KUtils::CountedPtr<VectorSampler> &out, double time) const;
  // The elementCount positions of a sampler from readPositions.
  std::vector<KUtils::Vector> positionsOf(VectorSampler &points) const;
  // A channel of elementCount elements copied from values.
  template <class T>
  KUtils::MeshChannel *addChannel(ChannelList &out, const std::vector<T> &values, uint16_t id, uint16_t dep,
                                  uint32_t flags) const {
    KUtils::MeshChannel *c = out.add(uint32_t(sizeof(T)), values.size(), id, dep, flags);
    if (c && !values.empty()) std::copy(values.begin(), values.end(), c->as<T>());
    return c;
  }

  std::shared_ptr<const ObjectReader> object;
  GeomSchema schema;
  std::shared_ptr<const CompoundPropertyReader> arbGeomParams;
  GeomParam widthParam;
  bool widthsFromSchema = true;
  bool interpolate = true;
};

} // namespace KAlembic
