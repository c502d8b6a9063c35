#pragma once

// The last source of every Alembic mesh file: a voxel that stands in for the whole
// archive at the current frame. Triangles, strands and particles are taken evenly from
// all sources within the file's budgets and placed by each source's motion transform
// (an instance repeats its master's picks under its own transform), with one object list
// per kind, the file's mesh sets, its info text and its start frame.

#include "alembic/alembic_voxel.h"

namespace KAlembic {

class AlembicPreview : public AlembicVoxel {
public:
  explicit AlembicPreview(AlembicMeshFile *owner) : AlembicVoxel(owner) {}

  uint32_t getFlags() const override { return SOURCE_PREVIEW; }
  KUtils::Box getBoxAt(double time, float duration) override;
  KUtils::MeshVoxel *buildVoxel(int index, double time, float duration, KUtils::ErrorChain &error) override;

private:
  void buildKind(ChannelList &out, uint32_t kind, double time);
};

} // namespace KAlembic
