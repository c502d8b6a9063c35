/*
 * Holds what the voxels of an archive share: a list that owns channels while a voxel is built, the
 * transforms and visibility gathered from an object's path, the naming of colour and UV sets, and
 * the channels made from them. The gather methods run first and fill the member lists; the make
 * methods then sample those at a given time and add to a ChannelList, which toVoxel empties into a
 * voxel. Values given per face, point or corner go through mapValuesToCorners, which decides how
 * they spread. Problems with one parameter are mostly reported through owner->notice while
 * building goes on; read errors travel back as an ErrorChain. The free helpers at the end read
 * single attributes and leave their output untouched when they return false.
 */
#include "alembic/alembic_voxel.h"

#include <algorithm>

#include "alembic/alembic_mesh_file.h"
#include "alembic/value_readers.h"
#include "scenelang/transform_interpolation.h"

namespace KAlembic {

using KUtils::ErrorChain;
using KUtils::MeshChannel;
using KUtils::Transform;

// --- ChannelList ---

ChannelList::~ChannelList() {
  // Channels still here were not handed to a voxel, so their data is freed with the list; this is
  // what cleans up when a build is abandoned halfway.
  for (MeshChannel &c : channels) c.freeData();
}

// Returns null when the count passes 2147483647, when the bytes pass kMaxChannelBytes or when init
// fails, and the list is then unchanged. The product is taken in 64 bits so that it cannot wrap
// before the comparison. A count of 0 is accepted and still adds a channel.
MeshChannel *ChannelList::add(uint32_t elementSize, size_t count, uint16_t id, uint16_t depId, uint32_t flags) {
  if (count > 0x7fffffffu || uint64_t(elementSize) * count > uint64_t(KUtils::kMaxChannelBytes)) return nullptr;
  MeshChannel c;
  if (!c.init(elementSize, uint32_t(count), id, depId, flags, count > 0)) return nullptr;
  channels.push_back(c);
  return &channels.back();
}

MeshChannel *ChannelList::addEmpty() {
  channels.emplace_back();
  return &channels.back();
}

MeshChannel *ChannelList::find(uint16_t id) {
  for (MeshChannel &c : channels)
    if (c.id == id) return &c;
  return nullptr;
}

// Removes the first channel with this id and does nothing when there is none. Its data is freed
// before the entry goes, so values still wanted must be copied out beforehand, as spreadOverPoints
// does.
void ChannelList::remove(uint16_t id) {
  for (size_t i = 0; i < channels.size(); ++i)
    if (channels[i].id == id) {
      channels[i].freeData();
      channels.erase(channels.begin() + long(i));
      return;
    }
}

// The channel records are copied with their data pointers, and the list is then cleared without
// freeing. Ownership passes to the voxel that way; without the clear, the destructor would free
// data the voxel still uses.
KUtils::MeshVoxel *ChannelList::toVoxel(int index) {
  auto *voxel = new KUtils::MeshVoxel;
  voxel->voxelIndex = index;
  for (const MeshChannel &c : channels) *voxel->addChannel() = c;
  channels.clear();
  voxel->sortChannels();
  return voxel;
}

// --- AlembicVoxel ---

AlembicVoxel::AlembicVoxel(AlembicMeshFile *file) : owner(file) {}
AlembicVoxel::~AlembicVoxel() = default;

// The path is walked from its last object to its first, so transforms holds the nearest one first,
// the order composeTransforms relies on. Objects without a usable transform are skipped and so act
// as the identity. The range start to end is only widened, which means the caller must set both
// beforehand.
ErrorChain AlembicVoxel::gatherParentTransforms(const std::vector<std::shared_ptr<const ObjectReader>> &path,
                                                double &start, double &end) {
  transforms.clear();
  for (size_t i = path.size(); i-- > 0;) {
    XformSchema xform;
    ErrorChain error = XformSchema::open(*path[i], xform);
    if (error.isError()) return error;
    if (!xform.valid() || xform.numSamples() == 0) continue;
    // Lowered by a transform with several samples and not raised again here.
    if (xform.numSamples() > 1) staticTransform = 0;
    start = std::min(start, xform.timeSampling().sampleTime(0));
    end = std::max(end, xform.timeSampling().sampleTime(xform.numSamples() - 1));
    transforms.push_back(std::move(xform));
  }
  return ErrorChain();
}

// Uses the same nearest-first order as the transforms, which hiddenAt needs to let the closest
// setting win.
ErrorChain AlembicVoxel::gatherVisibility(const std::vector<std::shared_ptr<const ObjectReader>> &path) {
  visibility.clear();
  for (size_t i = path.size(); i-- > 0;) {
    std::shared_ptr<const CompoundPropertyReader> properties;
    ErrorChain error = path[i]->getProperties(properties);
    if (error.isError()) return error;
    const long at = properties ? properties->propertyIndex("visible") : -1;
    if (at < 0) continue;
    const PropertyHeader &header = properties->propertyHeader(size_t(at));
    // The writers store it as one signed byte a sample; anything else is some other "visible".
    if (!header.isScalar() || !(header.dataType == DataType{PodType::Int8, 1}) || header.numSamples == 0) continue;
    std::shared_ptr<const SampledPropertyReader> property;
    if ((error = properties->getSampled(size_t(at), property)).isError()) return error;
    if (property) visibility.push_back(std::move(property));
  }
  return ErrorChain();
}

// The nearest value other than -1 decides, and -1 passes the question on to the next object up.
// Values -1 then 0 hide the object; 1 then 0 show it. An unreadable or empty sample is passed over
// like -1, and when nothing decides the object is visible. The floor sample is used without
// blending.
bool AlembicVoxel::hiddenAt(double time) const {
  for (const auto &property : visibility) {
    uint64_t floor = 0, ceil = 0;
    getSampleInterval(time, property->timeSampling(), property->numSamples(), floor, ceil);
    std::shared_ptr<const Sample> sample;
    if (property->getSample(size_t(floor), sample).isError() || !sample || sample->numElements == 0) continue;
    const int8_t value = sample->value<int8_t>(0);
    if (value != -1) return value == 0;
  }
  return false;
}

namespace {

Transform identityTransform() {
  Transform t;
  // Only the matrix is set; the offset stays as Transform's constructor leaves it.
  t.m = KUtils::Matrix(KUtils::Vector(1, 0, 0), KUtils::Vector(0, 1, 0), KUtils::Vector(0, 0, 1));
  return t;
}

// b applied after a.
Transform compose(const Transform &b, const Transform &a) {
  Transform out;
  out.m = b.m * a.m;
  // The offset of a is carried through b's matrix, whose columns are c, and b's own offset is
  // added. If a shifts x by 3 and b doubles and then shifts by 1, the result is 2 * 3 + 1 = 7. The
  // products are taken in double.
  for (int r = 0; r < 3; ++r)
    out.offset[r] = double(b.m.c[0][r]) * a.offset[0] + double(b.m.c[1][r]) * a.offset[1] +
                    double(b.m.c[2][r]) * a.offset[2] + b.offset[r];
  return out;
}

} // namespace

// Multiplies the gathered transforms from the nearest outwards. In strict mode an unreadable
// sample returns its error, with result composed only up to that point; otherwise an unreadable
// floor sample is replaced by a default one and an unreadable ceil sample by the floor, so that
// call cannot fail.
ErrorChain AlembicVoxel::composeTransforms(double time, bool strict, Transform &result) const {
  result = identityTransform();
  for (const XformSchema &xform : transforms) {
    uint64_t floor = 0, ceil = 0;
    const double fraction = getSampleInterval(time, xform.timeSampling(), xform.numSamples(), floor, ceil);
    XformSample a, b;
    ErrorChain error = xform.getSample(floor, a);
    if (error.isError()) {
      if (strict) return error;
      a = XformSample();
    }
    Transform m;
    matrixToTransform(a.matrix, m);
    bool inherits = a.inheritsXforms;
    // At an exact sample, or when both ends are the same one, the ceil sample is not read at all.
    if (fraction != 0.0 && floor != ceil) {
      if ((error = xform.getSample(ceil, b)).isError()) {
        if (strict) return error;
        b = a;
      }
      Transform mb;
      matrixToTransform(b.matrix, mb);
      // The blend works on the converted transforms, not on the raw matrices of the two samples.
      m = KUtils::interpolateTransform(m, mb, fraction);
      // Between two samples the parents apply if either sample inherits them.
      inherits = a.inheritsXforms || b.inheritsXforms;
    }
    result = compose(m, result);
    // The test comes after composing: a transform that does not inherit still applies itself, and
    // just those above it are dropped.
    if (!inherits) break;
  }
  return ErrorChain();
}

// The returned ErrorChain can be ignored, because without strict composeTransforms has no path
// that reports an error.
Transform AlembicVoxel::getTransformAt(double time) const {
  Transform result;
  composeTransforms(time, false, result);
  return result;
}

ErrorChain AlembicVoxel::makeTransformChannel(ChannelList &out, double time, float duration) const {
  // The voxel is built in the world: a transform above it that cannot be read leaves its
  // geometry nowhere to stand, so the sample is damaged (the box queries, which have no
  // error path, take such a transform as the identity).
  Transform at, after;
  ErrorChain error = composeTransforms(time, true, at);
  if (!error.isError()) error = composeTransforms(time + double(duration), true, after);
  if (error.isError()) return error;
  // Two transforms are stored, the first for time and the second for time plus duration. If the
  // channel cannot be added the voxel goes without it and no error is raised.
  MeshChannel *c = out.add(sizeof(Transform), 2, KUtils::CH_MOTION_TRANSFORMS, 0, KUtils::CHANNEL_PLAIN);
  if (!c) return ErrorChain();
  c->as<Transform>()[0] = at;
  c->as<Transform>()[1] = after;
  return ErrorChain();
}

// A negative masterIndex marks a source that is no instance, and it gets no channel.
bool AlembicVoxel::makeMasterChannel(ChannelList &out) const {
  if (masterIndex < 0) return false;
  MeshChannel *c = out.add(4, 1, KUtils::CH_INSTANCE_SOURCE, 0, KUtils::CHANNEL_PLAIN);
  if (c) c->as<int32_t>()[0] = masterIndex;
  return c != nullptr;
}

// AlembicPreview::buildKind reads this list to repeat the master's geometry, and expects elements
// of 4 bytes.
bool AlembicVoxel::makeInstanceChannel(ChannelList &out) const {
  if (instances.empty()) return false;
  MeshChannel *c = out.add(4, instances.size(), KUtils::CH_INSTANCE_LIST, 0, KUtils::CHANNEL_PLAIN);
  if (c) std::copy(instances.begin(), instances.end(), c->as<int32_t>());
  return c != nullptr;
}

// Fixes the numbering of colour sets: vector parameters in file order, then velocity, then the
// scalars in packs of three. Names are appended without clearing, so a second call would double
// them, and hasVelocity must already be set.
void AlembicVoxel::gatherColourSetNames(const CompoundPropertyReader *arbGeomParams) {
  if (arbGeomParams) {
    for (size_t i = 0; i < arbGeomParams->numProperties(); ++i) {
      const PropertyHeader &header = arbGeomParams->propertyHeader(i);
      // A UV set is no colour; and a scalar set packs numbers of one value each: read as
      // numbers, pairs (a UV set, or a V2f marked as none) would be taken one by one.
      if (isUVSetParam(header)) continue;
      // Several values an element would be read one an element: the counts go wrong.
      if (geomParamArrayExtent(header) > 1) continue;
      if (isVectorGeomParam(header))
        colourNames.push_back(header.name);
      else if (isScalarGeomParam(header) && geomParamExtent(header) == 1)
        scalarNames.push_back(header.name);
    }
  }
  if (hasVelocity) colourNames.emplace_back("velocity");
}

// The schema's own sets come first, sorted; those among the parameters follow in file order.
// schemaUVCount is taken between the two steps because it marks the border that uvSetParent and
// uvSetMapIndex test against.
void AlembicVoxel::gatherUVSetNames(const CompoundPropertyReader &schema, const CompoundPropertyReader *arbGeomParams) {
  uvNames = uvSetNames(schema);
  std::sort(uvNames.begin(), uvNames.end());
  schemaUVCount = int(uvNames.size());
  for (size_t i = 0; arbGeomParams && i < arbGeomParams->numProperties(); ++i)
    if (isUVSetParam(arbGeomParams->propertyHeader(i))) uvNames.push_back(arbGeomParams->propertyHeader(i).name);
}

// Compares the parameters with the name lists, so it has to run after those are gathered, or sets
// that are used would be reported as left out.
void AlembicVoxel::noticeParamsLeftOut(const CompoundPropertyReader *arbGeomParams, const ParamsRead &read) const {
  for (size_t i = 0; arbGeomParams && i < arbGeomParams->numProperties(); ++i) {
    const PropertyHeader &header = arbGeomParams->propertyHeader(i);
    const std::string &name = header.name;
    auto among = [&](const std::vector<std::string> &names, size_t from) {
      return std::find(names.begin() + long(std::min(from, names.size())), names.end(), name) != names.end();
    };
    // The search in uvNames starts behind the schema's sets: one of those with the same name says
    // nothing about whether this parameter was taken.
    if (among(uvNames, size_t(schemaUVCount)) || among(colourNames, 0) || among(scalarNames, 0)) continue;
    if (read.userAttributes && name.compare(0, 8, "keloUser") == 0) continue;
    if (read.radius && name == ".radius") continue;
    std::string why;
    // The reasons are tried in order and the first that holds is given, so a UV parameter with
    // several values an element is reported for its extent.
    if (geomParamArrayExtent(header) > 1)
      why = "it holds " + std::to_string(geomParamArrayExtent(header)) + " values an element, a set one";
    else if (isUVSetParam(header))
      why = "points keep no UV sets";
    else if (matchesGeomParam(header, TypeKind{PodType::Float32, 2, "vector"}, Matching::Strict))
      why = "a pair marked notUV is no UV set";
    else
      why = "no set is made of such values";
    owner->notice(getFullName() + ": parameter \"" + name + "\" (" + geomParamTypeName(header) + ") left out: " + why);
  }
}

const CompoundPropertyReader *AlembicVoxel::uvSetParent(int i, const CompoundPropertyReader &schema,
                                                        const CompoundPropertyReader *arbGeomParams) const {
  return i < schemaUVCount ? &schema : arbGeomParams;
}

// A schema set uses its own position as map index; a parameter set asks the owner by name.
int AlembicVoxel::uvSetMapIndex(int i) const {
  return i < schemaUVCount ? i : owner->uvSetMapIndex(uvNames[size_t(i)]);
}

// False means an unpacked colour set, with start and size untouched. Otherwise they cover the
// set's scalars: with 2 colour names and 5 scalars, set 2 gives start 0 and size 3, set 3 gives
// start 3 and size 2. Nothing limits set from above, so callers check it first, as
// getColourSetName does.
bool AlembicVoxel::getPackedRange(int set, int &start, int &size) const {
  if (set < int(colourNames.size())) return false;
  start = (set - int(colourNames.size())) * 3;
  size = std::min(3, int(scalarNames.size()) - start);
  return true;
}

// A pack is named after its members, so scalars "a" and "b" give "r_a; g_b; ". makeColourChannel
// looks up the map index by this text, so a change of format changes that lookup. An index out of
// range gives an empty name.
std::string AlembicVoxel::getColourSetName(int set) const {
  int start = 0, size = 0;
  if (set < 0 || set >= getNumColourSets()) return std::string();
  if (!getPackedRange(set, start, size)) return colourNames[size_t(set)];
  static const char *const prefix[3] = {"r_", "g_", "b_"};
  std::string name;
  for (int k = 0; k < size; ++k) name += std::string(prefix[k]) + scalarNames[size_t(start + k)] + "; ";
  return name;
}

// Adds one colour set as a map channel and returns whether it did; on false the caller must also
// look at error, since a set that is merely absent returns false too. Values are stored as they
// come, with indices passed back for the caller to apply, unless perCorner is set, in which case
// they are already laid out per corner.
bool AlembicVoxel::makeColourChannel(ChannelList &out, const CompoundPropertyReader *arbGeomParams, double time,
                                     int set, std::shared_ptr<const SampledPropertyReader> &indices, ErrorChain &error,
                                     const CornerLayout *corners, bool *perCorner) const {
  if (perCorner) *perCorner = false;
  if (!arbGeomParams) return false;
  const bool isMesh = (getFlags() & SOURCE_MESH) != 0;
  const uint32_t flags = (getFlags() & SOURCE_PARTICLES) ? 8192u : 1u;
  const std::string name = getColourSetName(set);
  // The velocity set is left to makeVelocityMapChannel, which reuses the velocity data instead of
  // sampling a parameter.
  if (hasVelocity && name == "velocity") return false;
  const int m = owner->colourSetMapIndex(name);
  // A negative index means the owner has no map channel for this set, so nothing is sampled.
  if (m < 0) return false;
  const uint16_t id = uint16_t(KUtils::CH_MAP_CHANNEL + m);
  int start = 0, size = 0;
  if (!getPackedRange(set, start, size)) {
    KUtils::CountedPtr<VectorSampler> sampler;
    if (!createVectorGeomParamSampler(time, *arbGeomParams, name, false, sampler, &indices, &error)) return false;
    const int n = sampler->getCount();
    // Curves and points bring the values to their points afterwards (spreadOverPoints).
    if (n <= 0) {
      noticeNoValues("colour set \"" + name + "\"");
      return false;
    }
    MeshChannel *c = out.add(12, size_t(n), id, 0, flags);
    if (!c) return false;
    for (int i = 0; i < n; ++i) c->as<KUtils::Vector>()[i] = sampler->getValue(i);
    return true;
  }
  KUtils::CountedPtr<ScalarSampler> used[3];
  KUtils::CountedPtr<ScalarSampler> samplers[3];
  std::shared_ptr<const SampledPropertyReader> memberIndices[3];
  int members = 0;
  bool sameForm = true;
  for (int k = 0; k < size; ++k) {
    std::shared_ptr<const SampledPropertyReader> index;
    if (!createScalarGeomParamSampler(time, *arbGeomParams, scalarNames[size_t(start + k)], false, samplers[k], &index,
                                      &error)) {
      // A real read error ends the set, while a member that just gives no sampler leaves its
      // component out.
      if (error.isError()) return false;
      continue;
    }
    memberIndices[k] = index;
    if (samplers[k]->getCount() <= 0) continue;
    // Members given alike (the same count and scope, none indexed) share one face channel;
    // others are brought to the corners below.
    auto scopeOf = [&](int m) {
      const PropertyHeader *h = arbGeomParams->propertyHeader(scalarNames[size_t(start + m)]);
      return h ? geomScope(h->metaData) : GeomScope::Unknown;
    };
    // The member is compared with the earlier ones that hold values. Two of 100 values each per
    // point can share one channel; 100 per point beside 100 of another scope cannot, nor can a
    // pair with an indexed member. A lone indexed member has nothing to differ from and keeps
    // sameForm.
    for (int j = 0; j < k; ++j)
      if (samplers[j] && samplers[j]->getCount() > 0 &&
          (samplers[j]->getCount() != samplers[k]->getCount() || memberIndices[j] || index || scopeOf(j) != scopeOf(k)))
        sameForm = false;
    ++members;
  }
  // A mesh's members given alike share the faces of the set; a curve's or point's are
  // always brought to the points, as a count that matches the points says nothing of how
  // an indexed member or one of another scope maps onto them.
  if (corners && members > 0 && (!isMesh || (members > 1 && !sameForm)))
    return makeCornerColourChannel(out, *arbGeomParams, time, id, flags, start, size, samplers, memberIndices, *corners,
                                   error) &&
           (!perCorner || (*perCorner = true));
  // A mesh takes its size, and the indices for the faces, from the first member with values;
  // curves and points must match elementCount.
  int n = isMesh ? 0 : elementCount;
  for (int k = 0; k < size; ++k) {
    KUtils::CountedPtr<ScalarSampler> &sampler = samplers[k];
    if (!sampler) continue;
    const std::shared_ptr<const SampledPropertyReader> &index = memberIndices[k];
    const int count = sampler->getCount();
    if (isMesh && n == 0 && count > 0) {
      n = count;
      indices = index;
    }
    // A member of another count is dropped here, as its values could not be read by the same
    // index.
    if (count == n && n > 0) used[k] = sampler;
  }
  if (n <= 0 || (!used[0] && !used[1] && !used[2])) return false;
  MeshChannel *c = out.add(12, size_t(n), id, 0, flags);
  if (!c) return false;
  // The member's position in the pack picks x, y or z, so a missing first member leaves x
  // unwritten and does not shift the others.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; used[k] && i < n; ++i) (&c->as<KUtils::Vector>()[i].x)[k] = used[k]->getValue(i);
  return true;
}

// Brings each member to the corners on its own, so members of different scopes and indices can
// share a channel. It succeeds if at least one of them fits.
bool AlembicVoxel::makeCornerColourChannel(ChannelList &out, const CompoundPropertyReader &arbGeomParams, double time,
                                           uint16_t id, uint32_t flags, int start, int size,
                                           const KUtils::CountedPtr<ScalarSampler> samplers[3],
                                           const std::shared_ptr<const SampledPropertyReader> indices[3],
                                           const CornerLayout &corners, ErrorChain &error) const {
  const size_t n = size_t(corners.corners());
  // Per member, the value index of every corner, as its scope and indices map it.
  std::vector<int64_t> lookup[3];
  bool any = false;
  for (int k = 0; k < size; ++k) {
    if (!samplers[k] || samplers[k]->getCount() <= 0) continue;
    const std::string &name = scalarNames[size_t(start + k)];
    const PropertyHeader *header = arbGeomParams.propertyHeader(name);
    const GeomScope scope = header ? geomScope(header->metaData) : GeomScope::Unknown;
    std::vector<int64_t> own;
    const bool indexed = indices[k] && indices[k]->numSamples() > 0;
    // The indices are read at their own floor sample, as index values cannot be blended.
    if (indexed) {
      uint64_t floor = 0, ceil = 0;
      getSampleInterval(time, indices[k]->timeSampling(), indices[k]->numSamples(), floor, ceil);
      if ((error = readIntArray(indices[k], floor, own)).isError()) return false;
    }
    GeomScope used = GeomScope::Unknown;
    if (!mapValuesToCorners(scope, indexed ? &own : nullptr, samplers[k]->getCount(), corners, lookup[k], used)) {
      owner->notice(getFullName() + ": scalar \"" + name + "\" left out: its " +
                    std::to_string(indexed ? own.size() : size_t(samplers[k]->getCount())) +
                    (indexed ? " indices" : " values") + " fit none of its " + std::to_string(corners.faces()) +
                    " faces, " + std::to_string(corners.points) + " points or " + std::to_string(n) + " corners");
      // A failed mapping may leave the lookup partly filled. Clearing it is what keeps the write
      // loop below from using this member, since that loop takes an empty lookup as absent.
      lookup[k].clear();
      continue;
    }
    any = true;
  }
  if (!any) return false;
  MeshChannel *c = out.add(12, n, id, 0, flags);
  if (!c) return false;
  for (int k = 0; k < size; ++k)
    for (size_t i = 0; i < n && !lookup[k].empty(); ++i)
      (&c->as<KUtils::Vector>()[i].x)[k] = samplers[k]->getValue(int(lookup[k][i]));
  return true;
}

// Replaces a channel that holds raw values with one value a point. Strands play the part of faces
// and points that of corners: one value a curve, A and B, on curves of 3 and 2 points becomes A A
// A B B. A missing channel is no error, and one that fits nothing is removed with a notice.
ErrorChain AlembicVoxel::spreadOverPoints(ChannelList &out, uint16_t id, const CompoundPropertyReader &parent,
                                          const std::string &name, double time, const std::vector<int64_t> *strands,
                                          const std::string &what) const {
  MeshChannel *channel = out.find(id);
  if (!channel) return ErrorChain();
  GeomParam param;
  ErrorChain error = openGeomParam(parent, name, param);
  if (error.isError()) return error;
  std::vector<int64_t> index;
  const bool indexed = param.indices && param.indices->numSamples() > 0;
  if (indexed) {
    uint64_t floor = 0, ceil = 0;
    getSampleInterval(time, param.indices->timeSampling(), param.indices->numSamples(), floor, ceil);
    if ((error = readIntArray(param.indices, floor, index)).isError()) return error;
  }
  const CornerLayout layout{elementCount, strands, nullptr};
  std::vector<int64_t> lookup;
  GeomScope used = GeomScope::Unknown;
  const uint32_t values = channel->numElements;
  if (!mapValuesToCorners(param.scope(), indexed ? &index : nullptr, int64_t(values), layout, lookup, used)) {
    owner->notice(getFullName() + ": " + what + " left out: its " + std::to_string(indexed ? index.size() : values) +
                  (indexed ? " indices" : " values") + " fit none of its " + std::to_string(layout.faces()) +
                  (strands ? " curves or " : " ") + std::to_string(elementCount) + " points");
    out.remove(id);
    return ErrorChain();
  }
  // When each point already reads its own value the channel is kept as it is, which spares a copy.
  bool identity = values == uint32_t(elementCount);
  for (size_t i = 0; identity && i < lookup.size(); ++i) identity = lookup[i] == int64_t(i);
  if (identity) return ErrorChain();
  // The record and the values are copied out before remove, because that frees the data and ends
  // the use of channel. The ownership bit belongs to the old storage and is not passed on to the
  // new.
  const MeshChannel old = *channel;
  const uint16_t depId = old.depId;
  const uint32_t flags = old.flags & ~uint32_t(KUtils::CHANNEL_OWNED);
  std::vector<KUtils::Vector> spread(lookup.size());
  for (size_t i = 0; i < lookup.size(); ++i) spread[i] = old.as<KUtils::Vector>()[lookup[i]];
  out.remove(id);
  MeshChannel *c = out.add(12, spread.size(), id, depId, flags);
  if (!c) return ErrorChain("AlembicVoxel", -5, "No memory for %zu values of %s", spread.size(), what.c_str());
  std::copy(spread.begin(), spread.end(), c->as<KUtils::Vector>());
  return ErrorChain();
}

void AlembicVoxel::noticeVelocitiesLeftOut(int values) const {
  owner->notice(getFullName() + ": velocities left out: its " + std::to_string(values) + " values fit none of its " +
                std::to_string(elementCount) + " points");
}

void AlembicVoxel::noticeNoValues(const std::string &what) const {
  owner->notice(getFullName() + ": " + what + " left out: it holds no values");
}

// Offers the velocities as a colour map without copying them. Other channel ids are refused, as is
// a file without a map index for the set.
bool AlembicVoxel::makeVelocityMapChannel(ChannelList &out, const MeshChannel &velocities) const {
  if (!hasVelocity || (velocities.id != KUtils::CH_VELOCITIES && velocities.id != KUtils::CH_HAIR_VELOCITIES &&
                       velocities.id != KUtils::CH_PARTICLE_VELOCITIES))
    return false;
  const int m = owner->colourSetMapIndex("velocity");
  if (m < 0) return false;
  MeshChannel *c = out.addEmpty();
  *c = velocities;
  c->id = uint16_t(KUtils::CH_MAP_CHANNEL + m);
  // Both channels point to the same data. Dropping the ownership bit leaves the freeing to the
  // velocity channel, which must therefore last as long as this one.
  c->flags &= ~uint32_t(KUtils::CHANNEL_OWNED);
  return true;
}

// --- free helpers ---

bool triangulateFaces(const int64_t *indices, size_t indexCount, const std::vector<int64_t> &faceCounts,
                      std::vector<int32_t> &out) {
  out.clear();
  if (faceCounts.empty()) return false;
  int64_t next = 0;
  for (int64_t c : faceCounts) {
    if (c < 0) return false;
    // Tested before the face is read, so that a count too large cannot reach past the indices.
    if (indices && uint64_t(next) + uint64_t(c) > indexCount) return false;
    auto corner = [&](int64_t k) { return int32_t(indices ? indices[next + k] : next + k); };
    // Faces of fewer than three corners make no triangle, but next still moves past their corners.
    for (int64_t k = 2; k < c; ++k) {
      out.push_back(corner(c - 1));
      out.push_back(corner(c - k));
      out.push_back(corner(c - k - 1));
    }
    next += c;
  }
  // Indices left over belong to faces the counts do not have.
  return !indices || uint64_t(next) == indexCount;
}

namespace {

int64_t scopeCount(GeomScope scope, const CornerLayout &layout) {
  switch (scope) {
  case GeomScope::Constant: return 1;
  case GeomScope::Uniform: return layout.faces();
  case GeomScope::Varying:
  case GeomScope::Vertex: return layout.points;
  case GeomScope::FaceVarying: return layout.corners();
  // An unlisted scope gives -1, which matches no count, so mapValuesToCorners falls back to
  // guessing.
  default: return -1;
  }
}

// The order settles ties. On a cube of 8 points, 6 faces and 24 corners, 24 values are per corner,
// 8 per point, 6 per face and 1 constant. Where corners and points are equally many the count is
// taken as per point, and points win over faces.
GeomScope scopeFromCount(int64_t n, const CornerLayout &layout) {
  if (n == layout.corners() && n != layout.points) return GeomScope::FaceVarying;
  if (n == layout.points) return GeomScope::Vertex;
  if (n == layout.faces()) return GeomScope::Uniform;
  if (n == 1) return GeomScope::Constant;
  return GeomScope::Unknown;
}

} // namespace

// Fills out with the value index for each corner and used with the scope applied. Two quads with
// one indexed value a face, indices 1 and 0, give 1 1 1 1 0 0 0 0. The declared scope holds if its
// count fits; otherwise the count alone decides. On false, out may be partly filled and must not
// be used.
bool mapValuesToCorners(GeomScope scope, const std::vector<int64_t> *indices, int64_t values,
                        const CornerLayout &layout, std::vector<int64_t> &out, GeomScope &used) {
  out.clear();
  // With indices it is their number that has to fit the scope, not the number of values.
  const int64_t n = indices ? int64_t(indices->size()) : values;
  used = scope;
  // A constant parameter may hold more than one value; the first is the one.
  const bool fits = scope == GeomScope::Constant ? n >= 1 : n > 0 && n == scopeCount(scope, layout);
  if (!fits) used = scopeFromCount(n, layout);
  if (used == GeomScope::Unknown || values <= 0) return false;
  const int64_t corners = layout.corners();
  out.resize(size_t(corners));
  int64_t corner = 0;
  const int64_t faces = layout.faces();
  for (int64_t f = 0; f < faces && corner < corners; ++f) {
    // Without face counts each element stands for a face of one corner.
    const int64_t size = layout.faceCounts ? (*layout.faceCounts)[size_t(f)] : 1;
    for (int64_t k = 0; k < size && corner < corners; ++k, ++corner) {
      int64_t element = 0;
      switch (used) {
      case GeomScope::Uniform: element = f; break;
      case GeomScope::Varying:
      case GeomScope::Vertex: element = layout.cornerPoints ? (*layout.cornerPoints)[size_t(corner)] : corner; break;
      case GeomScope::FaceVarying: element = corner; break;
      default: element = 0; break;
      }
      // Point numbers and indices both come from the file, so each is tested before it is used to
      // look something up.
      if (element < 0 || element >= n) return false;
      const int64_t v = indices ? (*indices)[size_t(element)] : element;
      if (v < 0 || v >= values) return false;
      out[size_t(corner)] = v;
    }
  }
  // Faces that do not cover the corners leave no rule to follow.
  return corner == corners;
}

// Cuts chains of points into edges: indices 4 5 6 9 2 with lengths 3 and 2 give the pairs 4-5, 5-6
// and 9-2. Sharpnesses may be one a chain or one an edge; another number returns false, as do
// lengths that do not use up the indices.
bool expandCreaseChains(const std::vector<int32_t> &indices, const std::vector<int32_t> &lengths,
                        const std::vector<float> &sharpnesses, std::vector<int32_t> &pairs,
                        std::vector<float> &weights) {
  pairs.clear();
  weights.clear();
  std::vector<int32_t> chains(lengths);
  // Without lengths the indices are taken as separate edges.
  if (chains.empty()) chains.assign(indices.size() / 2 + indices.size() % 2, 2);
  size_t total = 0, edges = 0;
  for (int32_t n : chains) {
    // Subtracting from the size is sound because total never passes it, whereas a sum might
    // overflow.
    if (n < 0 || size_t(n) > indices.size() - total) return false;
    total += size_t(n);
    edges += n > 1 ? size_t(n) - 1 : 0;
  }
  if (total != indices.size()) return false;
  // If every chain is one edge, both readings fit and give the same weights.
  const bool perChain = sharpnesses.size() == chains.size();
  if (!perChain && sharpnesses.size() != edges) return false;
  pairs.reserve(2 * edges);
  weights.reserve(edges);
  size_t first = 0;
  for (size_t c = 0; c < chains.size(); ++c) {
    for (size_t k = 1; k < size_t(chains[c]); ++k) {
      pairs.push_back(indices[first + k - 1]);
      pairs.push_back(indices[first + k]);
      // The number of weights so far is the index of the current edge.
      weights.push_back(sharpnesses[perChain ? c : weights.size()]);
    }
    first += size_t(chains[c]);
  }
  return true;
}

// A missing property or one without samples gives an empty list and no error, so callers that need
// values must test the size. The sample index is clamped to those that exist.
ErrorChain readIntArray(const std::shared_ptr<const SampledPropertyReader> &property, uint64_t index,
                        std::vector<int64_t> &out) {
  out.clear();
  if (!property || property->header().numSamples == 0) return ErrorChain();
  std::shared_ptr<const Sample> sample;
  ErrorChain error = property->getSample(clampSampleIndex(index, property->header().numSamples), sample);
  if (error.isError() || !sample) return error;
  const uint64_t n = sample->numValues();
  out.resize(size_t(n));
  for (uint64_t i = 0; i < n; ++i) out[size_t(i)] = sample->valueAsInt64(i);
  return ErrorChain();
}

namespace {

// The floor sample of a property at time; null when it has none or it cannot be read.
std::shared_ptr<const Sample> floorSample(const SampledPropertyReader &property, double time) {
  const PropertyHeader &h = property.header();
  if (h.numSamples == 0) return nullptr;
  uint64_t floor = 0, ceil = 0;
  // A property without a time sampling is read with a default one.
  getSampleInterval(time, h.timeSampling ? *h.timeSampling : TimeSampling(), h.numSamples, floor, ceil);
  std::shared_ptr<const Sample> sample;
  if (property.getSample(size_t(floor), sample).isError()) return nullptr;
  return sample;
}

} // namespace

// Takes the first value of the floor sample, unblended, since an identifier between two samples
// would have no meaning. A parameter of another type or extent counts as absent.
bool readObjectID(int32_t &out, double time, const CompoundPropertyReader *arbGeomParams) {
  if (!arbGeomParams) return false;
  const PropertyHeader *header = arbGeomParams->propertyHeader("keloObjectID");
  if (!header || !matchesGeomParam(*header, TypeKind{PodType::Int32, 1, ""}, Matching::Strict)) return false;
  GeomParam param;
  if (openGeomParam(*arbGeomParams, "keloObjectID", param).isError() || !param.valid()) return false;
  std::shared_ptr<const Sample> sample = floorSample(*param.values, time);
  if (!sample || sample->numValues() == 0) return false;
  out = int32_t(sample->valueAsInt64(0));
  return true;
}

namespace {

template <class T>
bool readAs(float &out, double time, const PropertyHeader &header, const CompoundPropertyReader &parent,
            bool interpolate) {
  T value{};
  // Integer types are not blended even when asked, so they hold their sample.
  const bool blend = std::is_floating_point_v<T> && interpolate;
  bool read = false;
  if (header.kind == PropertyKind::Scalar)
    read = readSingleValue<T, PropertyKind::Scalar>(value, time, header, parent, header.name, blend);
  else
    read = readSingleValue<T, PropertyKind::Array>(value, time, header, parent, header.name, blend);
  // Large integers are rounded in float: 16777217 becomes 16777216.
  if (read) out = float(value);
  return read;
}

} // namespace

// Chooses the reader by the stored type and converts the result to float. Compounds, values of
// more than one component and types outside the list return false.
bool readScalarAttribute(float &out, double time, const PropertyHeader &header, const CompoundPropertyReader &parent,
                         bool interpolate) {
  if (header.isCompound() || header.dataType.extent != 1) return false;
  switch (header.dataType.pod) {
  case PodType::Float32: return readAs<float>(out, time, header, parent, interpolate);
  case PodType::Float64: return readAs<double>(out, time, header, parent, interpolate);
  case PodType::Int8: return readAs<int8_t>(out, time, header, parent, interpolate);
  case PodType::Uint8: return readAs<uint8_t>(out, time, header, parent, interpolate);
  case PodType::Int16: return readAs<int16_t>(out, time, header, parent, interpolate);
  case PodType::Uint16: return readAs<uint16_t>(out, time, header, parent, interpolate);
  case PodType::Int32: return readAs<int32_t>(out, time, header, parent, interpolate);
  case PodType::Uint32: return readAs<uint32_t>(out, time, header, parent, interpolate);
  case PodType::Int64: return readAs<int64_t>(out, time, header, parent, interpolate);
  case PodType::Uint64: return readAs<uint64_t>(out, time, header, parent, interpolate);
  default: return false;
  }
}

// Gives the first string of the floor sample; interpolation does not apply to text.
bool readStringAttribute(std::string &out, double time, const PropertyHeader &header,
                         const CompoundPropertyReader &parent) {
  if (!matchesGeomParam(header, TypeKind{PodType::String, 1, ""}, Matching::Strict)) return false;
  GeomParam param;
  if (openGeomParam(parent, header.name, param).isError() || !param.valid()) return false;
  std::shared_ptr<const Sample> sample = floorSample(*param.values, time);
  if (!sample || sample->strings.empty()) return false;
  out.assign(sample->strings[0]);
  return true;
}

bool readColourAttribute(float out[3], double time, const PropertyHeader &header, const CompoundPropertyReader &parent,
                         bool interpolate) {
  if (!matchesGeomParam(header, TypeKind{PodType::Float32, 3, "rgb"}, Matching::Strict)) return false;
  GeomParam param;
  if (openGeomParam(parent, header.name, param).isError() || !param.valid()) return false;
  KUtils::CountedPtr<VectorSampler> sampler;
  // The sampler may come back without an error and still be null or empty, so both are tested
  // before the first value is read.
  if (createVectorSampler<C3fTPTraits>(time, param.values, interpolate, sampler).isError() || !sampler ||
      sampler->getCount() < 1)
    return false;
  const KUtils::Vector v = sampler->getValue(0);
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
  return true;
}

} // namespace KAlembic
