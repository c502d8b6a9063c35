#pragma once

// The base of every voxel source of an AlembicMeshFile: one per polygon mesh, subdivision
// surface, curve set or point set, plus the preview. A source knows its object's parent
// transforms, its number and first shader id in the file, whether it is an instance of
// another source, and the names of its UV, colour and packed scalar sets; it builds the
// voxel of a time and span on demand. The helpers below make the channels that the
// builders of every kind share.
//
// Reading errors: the helpers that read the archive return an ErrorChain only for a
// sample that is there but damaged; what is simply absent or of another type makes no
// channel and no error.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "alembic/archive_reader.h"
#include "alembic/samplers.h"
#include "alembic/schemas.h"
#include "alembic/xform_schema.h"
#include "meshfile/box.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/voxel_piece.h"
#include "scenelang/transform.h"
#include "utils/error_chain.h"

namespace KAlembic {

class AlembicMeshFile;

// Flags of a source (as the mesh file reports them).
enum : uint32_t {
  SOURCE_MESH = 1,
  SOURCE_PREVIEW = 2,
  SOURCE_HAIR = 4,
  SOURCE_PARTICLES = 16,
  SOURCE_INSTANCE = 0x40000000u,
  SOURCE_DISABLED = 0x80000000u,
};

// The voxel's channels while it is being built; handed to a MeshVoxel at the end.
class ChannelList {
public:
  ChannelList() = default;
  ChannelList(const ChannelList &) = delete;
  ChannelList &operator=(const ChannelList &) = delete;
  ~ChannelList();

  // A new channel with its own zeroed storage (none for a count of 0); null when the
  // memory cannot be had.
  KUtils::MeshChannel *add(uint32_t elementSize, size_t count, uint16_t id, uint16_t depId, uint32_t flags);
  // A descriptor that the caller fills (borrowed data, or a text channel).
  KUtils::MeshChannel *addEmpty();
  KUtils::MeshChannel *find(uint16_t id);
  void remove(uint16_t id);
  // A voxel that owns every channel, sorted by id; the list is left empty.
  KUtils::MeshVoxel *toVoxel(int index);

private:
  std::deque<KUtils::MeshChannel> channels;
};

// Where a geometry parameter's values go. Corners are a mesh's polygon corners (face
// indices order), or the points of curves or of a point set (each point its own corner).
struct CornerLayout {
  int64_t points = 0;
  // Corners of each face (each curve); null: every point is a face of one corner.
  const std::vector<int64_t> *faceCounts = nullptr;
  // The point of every corner; null: corner k is point k.
  const std::vector<int64_t> *cornerPoints = nullptr;

  int64_t corners() const { return cornerPoints ? int64_t(cornerPoints->size()) : points; }
  int64_t faces() const { return faceCounts ? int64_t(faceCounts->size()) : points; }
};

class AlembicVoxel {
public:
  explicit AlembicVoxel(AlembicMeshFile *owner);
  virtual ~AlembicVoxel();
  AlembicVoxel(const AlembicVoxel &) = delete;
  AlembicVoxel &operator=(const AlembicVoxel &) = delete;

  virtual uint32_t getFlags() const = 0;
  virtual KUtils::Box getBoxAt(double time, float duration) = 0;
  // The voxel of (time, span) or null when the source has nothing to give; a damaged
  // sample gives null and the reason in error.
  virtual KUtils::MeshVoxel *buildVoxel(int index, double time, float duration, KUtils::ErrorChain &error) = 0;
  virtual int getNumShaderSets() const { return 1; }
  virtual int getNumElements(double) { return 0; }
  virtual std::string getName() const { return std::string(); }
  virtual std::string getFullName() const { return std::string(); }
  virtual int getNumFaceSets() const { return 0; }
  virtual std::string getFaceSetName(int) const { return std::string(); }

  // The transforms of the parents in path (the object itself last), nearest first;
  // widens [start, end] by their sample times.
  KUtils::ErrorChain gatherParentTransforms(const std::vector<std::shared_ptr<const ObjectReader>> &path, double &start,
                                            double &end);
  // The "visible" properties of the object and its parents in path (the object itself
  // last), nearest first.
  KUtils::ErrorChain gatherVisibility(const std::vector<std::shared_ptr<const ObjectReader>> &path);
  // Whether the object is hidden at time: the nearest of its own and its parents' visibility
  // that is not deferred (-1) says hidden (0); without any, it is visible. A sample that
  // cannot be read counts as deferred.
  bool hiddenAt(double time) const;
  // The world transform at time; a transform sample that cannot be read counts as the
  // identity (for the box queries, which have no error path).
  KUtils::Transform getTransformAt(double time) const;
  // Channel 47: the transforms at time and time + duration. A transform sample that
  // cannot be read is an error.
  KUtils::ErrorChain makeTransformChannel(ChannelList &out, double time, float duration) const;
  // Channel 48 (an instance's master) and 49 (a master's instances); false when there is
  // nothing to hold.
  bool makeMasterChannel(ChannelList &out) const;
  bool makeInstanceChannel(ChannelList &out) const;

  // The colour and scalar sets of the arbitrary parameters (the UV sets among them are not).
  void gatherColourSetNames(const CompoundPropertyReader *arbGeomParams);
  // The schema's own UV sets ("uv..."), sorted, then the UV sets among the arbitrary
  // parameters in their stored order.
  void gatherUVSetNames(const CompoundPropertyReader &schema, const CompoundPropertyReader *arbGeomParams);
  // What of the arbitrary parameters a source reads besides its UV, colour and scalar sets.
  struct ParamsRead {
    bool userAttributes = false; // "keloUser..." (meshes)
    bool radius = false;         // ".radius" (curves and points, for their widths)
  };
  // Every arbitrary parameter that becomes none of the sets gathered above, nor is read as
  // `read` says, gets a notice that names it, its type and why: a parameter of a type no set
  // is made of must not vanish without a word. Called once the sets are gathered.
  void noticeParamsLeftOut(const CompoundPropertyReader *arbGeomParams, const ParamsRead &read) const;
  // The compound that holds UV set i, and the map channel it takes in the file: the
  // schema's sets by position, the others by name after every schema set of the file.
  const CompoundPropertyReader *uvSetParent(int i, const CompoundPropertyReader &schema,
                                            const CompoundPropertyReader *arbGeomParams) const;
  int uvSetMapIndex(int i) const;
  int getNumColourSets() const { return int(colourNames.size() + (scalarNames.size() + 2) / 3); }
  // False for a plain colour set; true with the first scalar name and the group's size
  // for a packed one.
  bool getPackedRange(int set, int &start, int &size) const;
  std::string getColourSetName(int set) const;
  // The map channel of colour set `set` (1000 + its map index in the file), values of the
  // sample at or before time; indices receives the parameter's index property when it
  // decides the value count. False (no channel) when it cannot be made. For a mesh,
  // corners are its polygons' corners: the scalars packed into one set that are given in
  // different scopes, counts or through indices of their own are brought to one value per
  // corner (each as its scope maps it), and perCorner says so.
  bool makeColourChannel(ChannelList &out, const CompoundPropertyReader *arbGeomParams, double time, int set,
                         std::shared_ptr<const SampledPropertyReader> &indices, KUtils::ErrorChain &error,
                         const CornerLayout *corners = nullptr, bool *perCorner = nullptr) const;
  // Channel `id` of a curve set or point set brought to one value per point, as the scope
  // of parameter `name` of parent and its indices (read at time) map it; strands: the
  // points of each curve (null for points). Values that fit no scope remove the channel,
  // with a notice naming `what`.
  KUtils::ErrorChain spreadOverPoints(ChannelList &out, uint16_t id, const CompoundPropertyReader &parent,
                                      const std::string &name, double time, const std::vector<int64_t> *strands,
                                      const std::string &what) const;
  // Velocities stored for another number of points than the object has are not used: the
  // notice says so.
  void noticeVelocitiesLeftOut(int values) const;
  // A normal, UV or colour parameter (named by `what`) of no values at all: a face or point
  // cannot get one, so it is left out, and the notice says so.
  void noticeNoValues(const std::string &what) const;
  // The "velocity" colour set: a map channel sharing the data of the velocity channel.
  bool makeVelocityMapChannel(ChannelList &out, const KUtils::MeshChannel &velocities) const;

  AlembicMeshFile *owner;
  std::vector<XformSchema> transforms;
  std::vector<std::shared_ptr<const SampledPropertyReader>> visibility;
  int staticGeometry = 1;
  int staticTransform = 1;
  int objectNumber = -1;
  int firstShaderId = -1;
  int elementCount = 0;
  int objectListIndex = -1;
  int hasVelocity = 0;
  uint32_t flagBits = 0;
  int masterIndex = -1;
  std::vector<int32_t> instances;
  std::vector<std::string> uvNames;
  // The first entries of uvNames that are the schema's own; the rest are arbitrary parameters.
  int schemaUVCount = 0;
  std::vector<std::string> colourNames;
  std::vector<std::string> scalarNames;

private:
  // A packed set of a mesh as one value per polygon corner.
  bool makeCornerColourChannel(ChannelList &out, const CompoundPropertyReader &arbGeomParams, double time, uint16_t id,
                               uint32_t flags, int start, int size, const KUtils::CountedPtr<ScalarSampler> samplers[3],
                               const std::shared_ptr<const SampledPropertyReader> indices[3],
                               const CornerLayout &corners, KUtils::ErrorChain &error) const;
  // The parents' transforms composed at time; strict: a damaged sample is an error, else
  // it counts as the identity.
  KUtils::ErrorChain composeTransforms(double time, bool strict, KUtils::Transform &result) const;
};

// t's matrix times p plus t's offset, as floats: the very sums the written pieces' boxes are made
// of, so that the archive's box and the box of the file converted from it agree to the last bit.
using KUtils::voxelsplit::transformPoint;

// Fan triangulation with the winding reversed: a face c0 .. c(n-1) gives (c(n-1), c(n-2),
// c(n-3)), then (c(n-1), c(n-k), c(n-k-1)) for k = 3 .. n-1. Without indices the corners
// are running numbers. False when there are no faces, or when a count is negative or the
// counts do not use up the indices exactly: the counts are damaged and no part of the mesh
// can be trusted.
bool triangulateFaces(const int64_t *indices, size_t indexCount, const std::vector<int64_t> &faceCounts,
                      std::vector<int32_t> &out);

// The value index of every corner of a parameter of `scope` with `values` values, through
// its indices when it has them: constant, one for every corner; uniform, the corner's
// face; vertex and varying, the corner's point; face-varying, the corner itself. A scope
// whose count does not fit (or none) is taken from the count (corners before points when
// they differ, then points, corners, faces, one). False when the values fit no scope or an
// index leaves them; `used` is the scope taken.
bool mapValuesToCorners(GeomScope scope, const std::vector<int64_t> *indices, int64_t values,
                        const CornerLayout &layout, std::vector<int64_t> &out, GeomScope &used);

// Crease chains as the subdivider takes them: each chain of lengths[c] vertices becomes
// its lengths[c] - 1 edges (two indices each), with the chain's sharpness when there is
// one per chain, or one per edge. Without lengths the indices are single edges. False
// when the lengths do not cover the indices or the sharpnesses fit neither count.
bool expandCreaseChains(const std::vector<int32_t> &indices, const std::vector<int32_t> &lengths,
                        const std::vector<float> &sharpnesses, std::vector<int32_t> &pairs,
                        std::vector<float> &weights);

// The first value of the int32 array parameter "keloObjectID" at time.
bool readObjectID(int32_t &out, double time, const CompoundPropertyReader *arbGeomParams);
// A user attribute's number: float, double, then the integer types, each as a scalar or
// an array property; the float types blend when interpolate allows it.
bool readScalarAttribute(float &out, double time, const PropertyHeader &header, const CompoundPropertyReader &parent,
                         bool interpolate);
bool readStringAttribute(std::string &out, double time, const PropertyHeader &header,
                         const CompoundPropertyReader &parent);
bool readColourAttribute(float out[3], double time, const PropertyHeader &header, const CompoundPropertyReader &parent,
                         bool interpolate);

// Every value of an integer array property at a sample index (clamped to its samples);
// empty for a null property.
KUtils::ErrorChain readIntArray(const std::shared_ptr<const SampledPropertyReader> &property, uint64_t index,
                                std::vector<int64_t> &out);

} // namespace KAlembic
