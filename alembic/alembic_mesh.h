#pragma once

// The voxel source of a polygon mesh or a subdivision surface: positions blended between
// samples when the topology stays the same, polygons fanned into triangles (the archive
// winds them the other way round), face info with material ids from ".materialids" or
// the face sets, normals from the file or smoothed, velocities, UV, colour and scalar
// sets, the object id and the user-attribute text.

#include <memory>
#include <string>
#include <vector>

#include "alembic/alembic_voxel.h"

namespace KAlembic {

class AlembicMesh : public AlembicVoxel {
public:
  AlembicMesh(AlembicMeshFile *owner, std::shared_ptr<const ObjectReader> object, const GeomSchema &schema);

  uint32_t getFlags() const override { return flagBits | SOURCE_MESH; }
  KUtils::Box getBoxAt(double time, float duration) override;
  KUtils::MeshVoxel *buildVoxel(int index, double time, float duration, KUtils::ErrorChain &error) override;
  int getNumShaderSets() const override { return faceSets.empty() ? 1 : int(faceSets.size()); }
  int getNumElements(double time) override;
  std::string getName() const override { return object->name(); }
  std::string getFullName() const override { return object->fullName(); }
  int getNumFaceSets() const override { return int(faceSets.size()); }
  std::string getFaceSetName(int i) const override {
    return i >= 0 && i < int(faceSets.size()) ? faceSets[size_t(i)].name : std::string();
  }

private:
  struct FaceSet {
    std::string name;
    GeomSchema schema;
  };
  // The values of one sample being built.
  struct Build {
    uint64_t floor = 0, ceil = 0;
    std::vector<int64_t> counts;
    std::vector<int64_t> faceIndices;
    int32_t vertexCount = 0;
    double time = 0.0;
  };

  KUtils::ErrorChain makeFaceInfo(ChannelList &out, const Build &build, size_t triangles);
  KUtils::ErrorChain makeNormals(ChannelList &out, const Build &build, double time);
  // The face channel `faceId` of value channel `value` (the corners' value indices, as the
  // parameter's scope and indices map them; the point faces for unindexed per-point values).
  // made false, with the value channel removed and a notice naming `what`, when the values
  // fit no scope.
  KUtils::ErrorChain makeMapFaces(ChannelList &out, uint16_t valueId, uint16_t faceId, GeomScope scope,
                                  const std::shared_ptr<const SampledPropertyReader> &indices, const Build &build,
                                  const std::string &what, bool &made);
  KUtils::ErrorChain makeVelocityChannel(ChannelList &out, double time, float duration, bool &made);
  KUtils::ErrorChain deriveVelocityChannel(ChannelList &out, double time, float duration, bool &made);
  KUtils::ErrorChain makeUVChannel(ChannelList &out, int i, const Build &build, double time);
  KUtils::ErrorChain makeColourSetChannel(ChannelList &out, int set, const Build &build, double time);
  void makeObjectIdChannel(ChannelList &out, double time);
  void makeUserAttributesChannel(ChannelList &out, double time);
  KUtils::ErrorChain addSubdivisionTags(ChannelList &out, double time);
  KUtils::Box storedBox(double time);
  KUtils::Box pointBox(double time, float duration);

  std::shared_ptr<const ObjectReader> object;
  GeomSchema schema;
  std::shared_ptr<const CompoundPropertyReader> arbGeomParams;
  std::vector<FaceSet> faceSets;
  int32_t numTriangles = 0;
  int64_t numFaceIndices = 0;
  bool canInterpolate = false;
  bool subdivisionSurface = false;
};

// The source for a geometry schema (mesh, subdivision surface, curves or points); null
// for a kind this import does not take. error: the object is damaged.
std::unique_ptr<AlembicVoxel> makeGeometrySource(AlembicMeshFile *owner, std::shared_ptr<const ObjectReader> object,
                                                 const GeomSchema &schema, KUtils::ErrorChain &error);

} // namespace KAlembic
