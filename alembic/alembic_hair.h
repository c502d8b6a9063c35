#pragma once

// Hair from an Alembic curves object: every curve's stored vertices become one strand
// (type, basis, knots and orders are not read), with a radius per vertex, the
// displacement over the step, UV and colour sets, the object number and the first
// shader id.

#include "alembic/alembic_point_source.h"

namespace KAlembic {

class AlembicHair : public AlembicPointSource {
public:
  AlembicHair(AlembicMeshFile *owner, std::shared_ptr<const ObjectReader> object, const GeomSchema &schema);

  uint32_t getFlags() const override { return flagBits | SOURCE_HAIR; }
  KUtils::MeshVoxel *buildVoxel(int index, double time, float duration, KUtils::ErrorChain &error) override;
  int getNumElements(double time) override;

protected:
  float widthMultiplier() const override;
};

// Particles from an Alembic points object: positions, radii, displacements over the step,
// colour sets, the object number and the first shader id; point ids are not read.
class AlembicParticle : public AlembicPointSource {
public:
  AlembicParticle(AlembicMeshFile *owner, std::shared_ptr<const ObjectReader> object, const GeomSchema &schema);

  uint32_t getFlags() const override { return flagBits | SOURCE_PARTICLES; }
  KUtils::MeshVoxel *buildVoxel(int index, double time, float duration, KUtils::ErrorChain &error) override;
  int getNumElements(double time) override;

protected:
  float widthMultiplier() const override;
};

} // namespace KAlembic
