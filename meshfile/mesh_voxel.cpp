/*
 * Keeps a voxel's geometry as a table of numbered channels, loads and stores that table as a
 * checksummed stream, and builds ray-tracing geometry from it on demand. Loading makes two passes
 * over the payloads: the first finds the level table and settles whether the voxel is a mesh or a
 * point cloud, the second loads the channels that choice needs into one block. Checksums, sorting
 * and consistency checks follow, and later code relies on them when it walks indices. Renderers
 * bracket their ray queries with acquireGeometry and releaseGeometry, which share one build among
 * users under a lock.
 */
#include "meshfile/mesh_voxel.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "meshfile/mesh_sets_data.h"
#include "meshfile/mesh_voxel_private.h"
#include "meshfile/point_cloud_tree.h"
#include "scenelang/transform_interpolation.h"
#include "utils/locks.h"
#include "utils/stream.h"

namespace KUtils {

namespace {

const char *const kVoxelContext = "MeshVoxel";

// 0, the result of a payload that cannot be read, with the reason in why when asked for.
int damaged(ErrorChain *why, const char *format, ...) __attribute__((format(printf, 2, 3)));
int damaged(ErrorChain *why, const char *format, ...) {
  if (why) {
    va_list args;
    va_start(args, format);
    // Cleared first, so the chain ends up with just this reason.
    why->clear();
    why->addV(kVoxelContext, -6, format, args);
    va_end(args);
  }
  return 0;
}

int unreadable(ErrorChain *why, int index, const MeshChannel &c) {
  return damaged(why, "channel %d (id %u, %u elements of %u bytes) is cut short or its compressed data is damaged",
                 index, c.id, c.numElements, c.elementSize);
}

// Bytes a voxel reports for its bookkeeping, whatever the private record really takes:
// renderers budget memory with these numbers.
constexpr int64_t kChannelOverhead = 24;
constexpr int64_t kPrivateStateBytes = 1152;

void putLE32(unsigned char *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
uint32_t getLE32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t getLE16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }

// The stream counts in int, so longer blocks are refused here, and a short write is a failure. A
// length of 0 succeeds without touching the stream.
bool writeAll(PStream *stream, const void *data, int64_t length) {
  if (length < 0 || length > INT_MAX) return false;
  if (length == 0) return true;
  int written = 0;
  return stream->write(data, int(length), &written) == 0 && written == int(length);
}

bool readAll(PStream *stream, void *data, int64_t length) {
  if (length < 0 || length > INT_MAX) return false;
  if (length == 0) return true;
  int got = 0;
  return stream->read(data, int(length), &got) == 0 && got == int(length);
}

// Element sizes that the typed users of a channel rely on; 0 = any size.
uint32_t requiredElementSize(unsigned id) {
  // readFromStream checks these sizes before anything casts a channel's data, so loops that step
  // three floats per vertex, or seven per point-cloud level, stay inside the buffer.
  switch (id) {
  case CH_VERTICES:
  case CH_FACES:
  case CH_NORMALS:
  case CH_NORMAL_FACES:
  case CH_FACE_INFO:
  case CH_VELOCITIES:
  case CH_HAIR_VERTICES:
  case CH_HAIR_VELOCITIES:
  case CH_PARTICLE_POSITIONS:
  case CH_PARTICLE_VELOCITIES:
  case CH_PARTICLE_DATA: return 12;
  case CH_POINT_CLOUD_LEVELS: return 28;
  case CH_MOTION_TRANSFORMS: return 64;
  case CH_HAIR_STRANDS:
  case CH_HAIR_WIDTHS:
  case CH_PARTICLE_WIDTHS:
  case CH_FRAME_OFFSET:
  case CH_INSTANCE_SOURCE:
  case CH_CHANNEL_50: return 4;
  default: break;
  }
  if (id >= CH_POINT_CLOUD_DISKS && id < CH_POINT_CLOUD_NORMALS) return 32;
  if (id >= CH_POINT_CLOUD_NORMALS && id < CH_POINT_CLOUD_MATERIALS) return 12;
  if (id >= CH_POINT_CLOUD_MATERIALS && id < 400) return 4;
  if (id >= CH_MAP_CHANNEL && id < CH_POINT_CLOUD_MAPS) return 12;
  if (id >= CH_POINT_CLOUD_MAPS) return 48;
  return 0;
}

} // namespace

MeshVoxel::MeshVoxel() : priv(new MeshVoxelPrivate) { init(); }

// The argument is ignored: a copy starts as an empty voxel, so no channel buffer gets two owners.
MeshVoxel::MeshVoxel(const MeshVoxel &) : MeshVoxel() {}

MeshVoxel::~MeshVoxel() {
  // freeMem works through priv, so priv has to go last.
  freeMem();
  delete priv;
}

// Resets the fields without freeing the channel table or the point-cloud state. On a voxel that
// holds either, call freeMem first or they are lost.
void MeshVoxel::init() {
  if (priv) priv->deleteGeometry();
  numChannels = 0;
  channels = nullptr;
  channelCapacity = 0;
  sorted = 0;
  geometryUsers = 0;
  vertexCache = faceCache = nullptr;
  userData = nullptr;
  pointCloudMode = false;
  chosenLevel = -1;
  levelCount = 0;
  detailValue = 0.0f;
  pointCloudOctree = nullptr;
  pointCloudState = nullptr;
  tag = 0;
}

void MeshVoxel::freeChannelArray() {
  for (int i = 0; i < numChannels; ++i) channels[i].freeData();
  delete[] channels;
  channels = nullptr;
  numChannels = 0;
  channelCapacity = 0;
  sorted = 0;
}

void MeshVoxel::freeOwnedMem() {
  // Pointers to buffers the channels do not own are dropped first, so that the general release
  // below finds null there. The block loaded from a stream is still freed.
  for (int c = 0; c < numChannels; ++c)
    if (!(channels[c].flags & CHANNEL_OWNED)) channels[c].data = nullptr;
  freeMem();
}

// Returns the voxel to having no channels and can be called again, since the pointers it frees are
// reset. The context, userData, tag and detailValue are kept: readFromStream calls this first and
// then chooses its level from detailValue.
void MeshVoxel::freeMem() {
  if (priv) {
    free(priv->loadedBlock);
    priv->loadedBlock = nullptr;
  }
  freeChannelArray();
  if (priv) priv->deleteGeometry();
  geometryUsers = 0;
  vertexCache = faceCache = nullptr;
  chosenLevel = -1;
  levelCount = 0;
  pointCloudMode = false;
  delete pointCloudState;
  pointCloudState = nullptr;
  pointCloudOctree = nullptr;
}

void MeshVoxel::setContext(VoxelContext *context) { priv->context = context; }

// Reorders the records in place, so a pointer obtained from getChannel earlier may now name a
// different channel. Setting the flag is what switches getChannel to its binary search.
void MeshVoxel::sortChannels() {
  if (numChannels > 1)
    std::sort(channels, channels + numChannels, [](const MeshChannel &a, const MeshChannel &b) { return a.id < b.id; });
  sorted = 1;
}

MeshChannel *MeshVoxel::getChannel(int id) const {
  if (sorted && numChannels > 0) {
    // The last of equal ids, as the stored order of a sorted voxel defines it.
    int lo = -1, hi = numChannels;
    // Records up to lo have ids no greater than the one sought, and records from hi on have
    // greater ones. With ids 1, 3, 3, 7 and 3 sought, lo goes -1, 1, 2 and hi then drops to 3,
    // which leaves the second 3. The unsorted scan below returns the first match instead.
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (id < int(channels[mid].id))
        hi = mid;
      else
        lo = mid;
    }
    return lo != -1 && int(channels[lo].id) == id ? &channels[lo] : nullptr;
  }
  for (int i = 0; i < numChannels; ++i)
    if (int(channels[i].id) == id) return &channels[i];
  return nullptr;
}

MeshChannel *MeshVoxel::addChannel() {
  // Growth at least doubles the table, from 0 to 8 to 16 records, and moves it, so pointers to
  // channels taken before this call must be fetched again. If allocation fails, the old table is
  // untouched.
  if (numChannels >= channelCapacity) {
    const int capacity = std::max(numChannels + 1, std::max(2 * channelCapacity, 8));
    MeshChannel *fresh = new (std::nothrow) MeshChannel[size_t(capacity)];
    if (!fresh) return nullptr;
    std::copy(channels, channels + numChannels, fresh);
    delete[] channels;
    channels = fresh;
    channelCapacity = capacity;
  }
  // The new record goes at the end whatever id it will get, so lookups fall back to the linear
  // scan until sortChannels runs.
  sorted = 0;
  channels[numChannels] = MeshChannel();
  return &channels[numChannels++];
}

// Returns 0 and leaves out as it was when the channel is missing, empty, not loaded or has
// elements too small to hold an int.
int MeshVoxel::firstInt(int id, int &out) const {
  const MeshChannel *c = getChannel(id);
  if (!c || c->numElements == 0 || !c->data || c->elementSize < 4) return 0;
  memcpy(&out, c->data, 4);
  return 1;
}

MeshChannel *MeshVoxel::getMapChannel(int index, int numbering) const {
  // Index -1 asks for the map channel with the lowest id, whatever the numbering.
  if (index == -1) {
    MeshChannel *best = nullptr;
    for (int i = 0; i < numChannels; ++i)
      if (channels[i].id >= CH_MAP_CHANNEL && channels[i].id < CH_MAP_FACES && (!best || channels[i].id < best->id))
        best = &channels[i];
    return best;
  }
  if (index < -1 || numbering == -1) return getChannel(CH_MAP_CHANNEL + index);
  // Whether the base map channel exists decides how an index is read. With it, numbering 1 sends
  // index 1 to the base channel and index 2 to id 1001. Without it, numbering 0 sends index 0 to
  // id 1001.
  if (getChannel(CH_MAP_CHANNEL)) {
    if (numbering == 1) return getChannel(index == 1 ? CH_MAP_CHANNEL : 999 + index);
    return getChannel(CH_MAP_CHANNEL + index);
  }
  return getChannel(numbering == 0 ? 1001 + index : CH_MAP_CHANNEL + index);
}

int64_t MeshVoxel::getMemUsage() const {
  // Two channels of 12-byte elements, one loaded with 100 elements and one not loaded, give 1152 +
  // 2 * 24 + 1200 = 2400 bytes before any acceleration structure or point-cloud tree is added.
  int64_t bytes = kPrivateStateBytes;
  for (int i = 0; i < numChannels; ++i)
    bytes += kChannelOverhead + (channels[i].data ? int64_t(channels[i].elementSize * channels[i].numElements) : 0);
  if (priv->geometry)
    if (VoxelAccel *accel = priv->geometry->getAccel()) bytes += accel->getMemUsage();
  if (pointCloudState && pointCloudState->tree) bytes += pointCloudState->tree->tree.getMemUsage();
  return bytes;
}

int MeshVoxel::getTransformAt(Transform &out, float t) const {
  if (t < 0.0f || t > 1.0f) return 0;
  const MeshChannel *c = getChannel(CH_MOTION_TRANSFORMS);
  if (!c || c->numElements == 0 || !c->data || c->elementSize != sizeof(Transform)) return 0;
  const Transform *list = static_cast<const Transform *>(c->data);
  const int n = int(c->numElements);
  if (t == 0.0f) {
    out = list[0];
    return 1;
  }
  // The transforms are spread evenly over 0 to 1. With 5 of them, t = 0.6 gives x = 2.4, which
  // blends entries 2 and 3 with weight 0.4. At t = 1, or with a single transform, b reaches n - 1
  // and the last entry is returned, so list[b + 1] is not read past the end.
  const float x = t * float(n - 1);
  const int b = int(x);
  if (b >= n - 1) {
    out = list[n - 1];
    return 1;
  }
  out = interpolateTransform(list[b], list[b + 1], double(x - float(b)));
  return 1;
}

VoxelGeometry *MeshVoxel::getGeometry() const { return priv->geometry; }

// Type 1 builds moving geometry, types 0 and 2 static. Returns null without a context, without a
// complete set of channels or when samples cannot be made. acquireGeometry calls this with the
// lock held, which also guards the records in priv filled here.
VoxelGeometry *MeshVoxel::createGeometry(int type, float t0, float t1) {
  VoxelContext *context = priv->context;
  const int kind = getGeometryKind();
  if (!context || kind == 0 || (type != 0 && type != 1 && type != 2)) return nullptr;
  const bool moving = type == 1;
  if (kind == GEOMETRY_HAIR) {
    // The samples live in priv rather than on the stack, so the address handed to the context
    // stays valid after this call. A moving build fills both entries and passes the first.
    HairSample *samples = priv->hairSamples;
    if (!(moving ? getHairSamples(samples[0], samples[1], t0, t1) : getHairSample(samples[0]))) return nullptr;
    return moving ? context->buildMoving(&samples[0], t0, t1, GEOMETRY_HAIR)
                  : context->buildStatic(&samples[0], GEOMETRY_HAIR);
  }
  if (kind == GEOMETRY_PARTICLES) {
    ParticleSample *samples = priv->particleSamples;
    if (!(moving ? getParticleSamples(samples[0], samples[1], t0, t1) : getParticleSample(samples[0]))) return nullptr;
    return moving ? context->buildMoving(&samples[0], t0, t1, GEOMETRY_PARTICLES)
                  : context->buildStatic(&samples[0], GEOMETRY_PARTICLES);
  }
  const MeshChannel *vertices = getChannel(CH_VERTICES);
  const MeshChannel *faces = getChannel(CH_FACES);
  // getGeometryKind has established that both channels exist, but not that they have buffers: an
  // empty channel or one passed over at load has none.
  if (!vertices->data || !faces->data) return nullptr;
  VoxelGeometry *geometry = nullptr;
  if (!moving) {
    priv->staticMesh =
        StaticMeshRecord{static_cast<const float *>(vertices->data), static_cast<const int *>(faces->data)};
    geometry = context->buildStatic(&priv->staticMesh, GEOMETRY_MESH);
  } else {
    const MeshChannel *velocities = getChannel(CH_VELOCITIES);
    priv->movingMesh = MovingMeshRecord{
        static_cast<const float *>(vertices->data), velocities ? static_cast<const float *>(velocities->data) : nullptr,
        static_cast<const int *>(faces->data), static_cast<const int *>(faces->data), 1};
    geometry = context->buildMoving(&priv->movingMesh, t0, t1, GEOMETRY_MESH);
  }
  if (geometry) setGeometryFaceData(geometry);
  return geometry;
}

void MeshVoxel::setGeometryFaceData(VoxelGeometry *geometry) const {
  const MeshChannel *faces = getChannel(CH_FACES);
  const MeshChannel *info = getChannel(CH_FACE_INFO);
  const int count = faces ? int(faces->numElements) : 0;
  // Face records of another count would be read past their end.
  const int *faceInfo = info && info->numElements == uint32_t(count) ? static_cast<const int *>(info->data) : nullptr;
  geometry->setFaceData(count, faceInfo);
}

// Looks at which channels are present, not at their data. The order matters when a voxel carries
// several sets: a mesh wins over hair, and hair over particles.
int MeshVoxel::getGeometryKind() const {
  if (getChannel(CH_VERTICES) && getChannel(CH_FACES)) return GEOMETRY_MESH;
  if (getChannel(CH_HAIR_VERTICES) && getChannel(CH_HAIR_STRANDS) && getChannel(CH_HAIR_WIDTHS)) return GEOMETRY_HAIR;
  if (getChannel(CH_PARTICLE_POSITIONS) && getChannel(CH_PARTICLE_WIDTHS)) return GEOMETRY_PARTICLES;
  return 0;
}

void MeshVoxel::replaceChannels(const MeshChannel *fresh, int count) {
  // The new table is filled before the old one is deleted, so fresh may point into the current
  // channels. Data buffers are not freed here; those of channels left out remain the caller's to
  // handle.
  MeshChannel *table = new MeshChannel[size_t(count > 0 ? count : 1)];
  std::copy(fresh, fresh + count, table);
  delete[] channels;
  channels = table;
  numChannels = count;
  channelCapacity = count > 0 ? count : 1;
  sorted = 0;
}

int64_t MeshVoxel::acquireGeometry(ThreadManager *threads, int type, float t0, float t1) {
  if (pointCloudMode) return acquirePointCloudTree(threads);
  priv->lock.lock();
  // A user is counted even if the build below fails, so a call that gets this far needs its
  // releaseGeometry. The lock is held through the whole build: a second thread waits, finds the
  // finished geometry and returns 0. The memory is thus reported by the call that built it, and a
  // later caller's type and times have no effect.
  ++geometryUsers;
  if (priv->geometry) {
    priv->lock.unlock();
    return 0;
  }
  vertexCache = getVertices();
  faceCache = getFaces();
  if (type == 1) {
    // A moving build only pays when something moves.
    const MeshChannel *velocities = getChannel(CH_VELOCITIES);
    if (!velocities) velocities = getChannel(CH_HAIR_VELOCITIES);
    if (!velocities) velocities = getChannel(CH_PARTICLE_VELOCITIES);
    bool moving = false;
    // Three floats per element are assumed by the scan, which stops at the first component that is
    // not zero. If they are all zero the build becomes a static one.
    if (velocities && velocities->data && velocities->elementSize == 12) {
      const float *v = static_cast<const float *>(velocities->data);
      for (int64_t k = 0; k < int64_t(velocities->numElements) * 3 && !moving; ++k) moving = v[k] != 0.0f;
    }
    if (!moving) type = 0;
  }
  int64_t bytes = 0;
  priv->geometry = createGeometry(type, t0, t1);
  if (priv->geometry) {
    if (VoxelAccel *accel = priv->geometry->getAccel()) {
      accel->build(0, threads, 0, 1);
      bytes = accel->getMemUsage();
    }
  }
  priv->lock.unlock();
  return bytes;
}

// Must pair with an earlier acquireGeometry. When the last user leaves, the geometry goes and its
// size is returned, so a renderer can take it off its budget; otherwise the result is 0.
int64_t MeshVoxel::releaseGeometry() {
  priv->lock.lock();
  --geometryUsers;
  int64_t bytes = 0;
  if (geometryUsers < 1 && pointCloudMode) {
    if (pointCloudState) bytes = pointCloudState->releaseSphereTree();
  } else if (geometryUsers < 1 && priv->geometry) {
    // Measured before the deletion, as the acceleration structure goes with the geometry.
    if (VoxelAccel *accel = priv->geometry->getAccel()) bytes = accel->getMemUsage();
    priv->deleteGeometry();
  }
  priv->lock.unlock();
  return bytes;
}

int MeshVoxel::intersectRay(void *ray, int primitiveIndex) {
  // The geometry pointer is read without the lock, so the caller must keep its acquireGeometry
  // open while rays run. With nothing built the answer is 0, no hit.
  if (pointCloudMode) return intersectPointCloudRay(ray, primitiveIndex);
  return priv->geometry ? priv->geometry->intersectRay(ray) : 0;
}

void MeshVoxel::intersectRays(void *packet, void *hits, const void *activeMask) {
  if (pointCloudMode)
    intersectPointCloudRays(packet, hits, activeMask);
  else if (priv->geometry)
    priv->geometry->intersectRays(packet, hits, activeMask);
}

bool MeshVoxel::isSkipped(const MeshChannel &c) const {
  // A mesh loads all its channels, levels included. In point-cloud mode the answer depends on
  // chosenLevel, levelCount and mapSpan, so it is meaningful only after the first pass of
  // readFromStream has set them.
  if (!pointCloudMode) return false;
  const int id = c.id;
  for (int base : {int(CH_POINT_CLOUD_DISKS), int(CH_POINT_CLOUD_NORMALS), int(CH_POINT_CLOUD_MATERIALS)})
    if (id >= base && id < base + levelCount && id != base + chosenLevel) return true;
  // Map channels of the levels follow one another in runs of mapSpan ids. With a span of 3, three
  // levels and level 1 chosen, offsets 3 to 5 are kept while 0 to 2 and 6 to 8 are skipped.
  const int span = pointCloudState ? pointCloudState->mapSpan : 0;
  const int64_t mapsEnd = int64_t(CH_POINT_CLOUD_MAPS) + int64_t(span) * levelCount;
  if (id >= CH_POINT_CLOUD_MAPS && id < mapsEnd &&
      (id < CH_POINT_CLOUD_MAPS + span * chosenLevel || id >= CH_POINT_CLOUD_MAPS + span * (chosenLevel + 1)))
    return true;
  switch (id) {
  case CH_VERTICES:
  case CH_FACES:
  case CH_NORMALS:
  case CH_NORMAL_FACES:
  case CH_FACE_INFO:
  case CH_VELOCITIES:
  case CH_MESH_SETS:
  case CH_POINT_CLOUD_LEVELS:
  case CH_MAP_CHANNEL:
  case CH_MAP_FACES: return true;
  default: return false;
  }
}

// Indices and per-element counts of the loaded channels must agree before anything walks
// them: face indices below the count of the channel they index, strand counts adding up
// to the hair vertices, velocities matching the vertices they move.
bool MeshVoxel::checkConsistency() const {
  for (int i = 0; i < numChannels; ++i) {
    const MeshChannel &v = channels[i];
    // An empty channel has no buffer, yet its faces may still point into it: only a
    // channel that holds values and was not loaded (a point-cloud level passed over) is
    // not checked.
    if (!(v.flags & CHANNEL_PER_VERTEX) || v.depId == 0 || (!v.data && v.numElements > 0)) continue;
    const MeshChannel *f = getChannel(v.depId);
    if (!f || !f->data || f == &v) continue;
    if (f->id == CH_HAIR_STRANDS) {
      if (f->elementSize != 4) return false;
      int64_t total = 0;
      const int32_t *counts = static_cast<const int32_t *>(f->data);
      for (uint32_t k = 0; k < f->numElements; ++k) {
        // A negative count is refused on its own, since it could balance the sum: 9 and -2 add up
        // to 7 just as 3 and 4 do.
        if (counts[k] < 0) return false;
        total += counts[k];
      }
      if (total != int64_t(v.numElements)) return false;
    } else if (f->elementSize == 12) {
      // Elements of 12 bytes are taken as three indices into v. An index equal to numElements is
      // already one past the end.
      const int32_t *idx = static_cast<const int32_t *>(f->data);
      const int64_t n = int64_t(f->numElements) * 3;
      for (int64_t k = 0; k < n; ++k)
        if (idx[k] < 0 || uint32_t(idx[k]) >= v.numElements) return false;
    }
  }
  const MeshChannel *vertices = getChannel(CH_VERTICES);
  const MeshChannel *velocities = getChannel(CH_VELOCITIES);
  // readFromStream moves the vertices by their velocities using the vertex count for both arrays,
  // so the counts have to match.
  if (vertices && velocities && vertices->data && velocities->data && velocities->numElements != vertices->numElements)
    return false;
  const MeshChannel *faces = getChannel(CH_FACES);
  const MeshChannel *info = getChannel(CH_FACE_INFO);
  if (faces && info && faces->data && info->data && info->numElements != faces->numElements) return false;
  // The per-disk channels of a level go with its disks, one element each.
  for (int level = 0; level < 100; ++level) {
    const MeshChannel *disks = getChannel(CH_POINT_CLOUD_DISKS + level);
    if (!disks || !disks->data) continue;
    for (int base : {int(CH_POINT_CLOUD_NORMALS), int(CH_POINT_CLOUD_MATERIALS)}) {
      const MeshChannel *c = getChannel(base + level);
      if (c && c->data && c->numElements != disks->numElements) return false;
    }
  }
  return true;
}

// Reads a channel count, the 16-byte headers, one payload per channel and then one checksum per
// channel. Returns 1, or 0 with the reason in why; a failed read may leave part of the channels in
// place until the next freeMem.
int MeshVoxel::readFromStream(PStream *stream, float time, ErrorChain *why) {
  freeMem();
  const int64_t start = stream->tell();
  const int64_t size = stream->size();
  if (start < 0 || size < start) return damaged(why, "it starts outside the file");
  unsigned char word[4];
  if (!readAll(stream, word, 4)) return damaged(why, "it is cut short before its channel count");
  const uint32_t count = getLE32(word);
  // Every channel takes at least its 16-byte header and its 4-byte sum.
  if (int64_t(count) > (size - start - 4) / 20)
    return damaged(why, "it claims %u channels, more than the file holds after it", count);
  std::vector<unsigned char> headers(size_t(count) * 16);
  std::vector<uint32_t> storedFlags(count);
  if (!readAll(stream, headers.data(), int64_t(headers.size())))
    return damaged(why, "it is cut short in its channel headers");
  channels = new (std::nothrow) MeshChannel[count > 0 ? count : 1];
  if (!channels) return damaged(why, "no memory for %u channel headers", count);
  numChannels = int32_t(count);
  channelCapacity = numChannels;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char *h = &headers[size_t(i) * 16];
    MeshChannel &c = channels[i];
    c.elementSize = getLE32(h);
    c.numElements = getLE32(h + 4);
    c.id = getLE16(h + 8);
    c.depId = getLE16(h + 10);
    // Kept exactly as stored because the checksum covers the flags. The copy in the channel loses
    // CHANNEL_OWNED, which describes memory of the process that wrote it.
    storedFlags[i] = getLE32(h + 12);
    c.flags = storedFlags[i] & ~uint32_t(CHANNEL_OWNED);
    c.data = nullptr;
    if (c.byteSize() > kMaxChannelBytes)
      return damaged(why, "channel %u (id %u) claims %lld bytes, more than a channel may hold", i, c.id,
                     (long long)c.byteSize());
    const uint32_t required = requiredElementSize(c.id);
    if (required && c.numElements > 0 && c.elementSize != required)
      return damaged(why, "channel %u (id %u) has elements of %u bytes, not %u", i, c.id, c.elementSize, required);
  }

  const int64_t first = stream->tell();
  pointCloudMode = false;
  // -2 means that no usable level table has been seen, and -1 that there is one but the mesh was
  // preferred.
  chosenLevel = -2;
  levelCount = 0;
  bool hasVertices = false;
  int maxMap = -1;
  for (int i = 0; i < numChannels; ++i) {
    MeshChannel &c = channels[i];
    if (c.id == CH_VERTICES) hasVertices = true;
    // The first pass loads the level table and skips over the other payloads, since which of them
    // are needed is not known until the levels have been read.
    if (!c.readData(this, stream, c.id != CH_POINT_CLOUD_LEVELS)) return unreadable(why, i, c);
    if (c.id >= CH_MAP_CHANNEL && c.id < 1100) maxMap = std::max(maxMap, c.id - int(CH_MAP_CHANNEL));
    if (c.id == CH_POINT_CLOUD_LEVELS) {
      levelCount = int32_t(std::min<uint32_t>(c.numElements, 100));
      const float *levels = static_cast<const float *>(c.data);
      // A table without levels offers nothing to choose: the voxel stays a mesh.
      if (levelCount == 0) continue;
      // Takes the first level whose leading value exceeds detailValue, or else the last. With
      // leading values 1, 2 and 4, a detail of 0.2 keeps the mesh, 0.5 takes level 0, 1.5 takes
      // level 1, and both 2.5 and 9 take level 2.
      if (detailValue < 0.25f * levels[0]) {
        pointCloudMode = false;
        chosenLevel = -1;
      } else {
        chosenLevel = levelCount - 1;
        for (int l = 0; l < levelCount; ++l)
          if (levels[l * 7] > detailValue) {
            chosenLevel = l;
            break;
          }
        pointCloudMode = true;
      }
    }
  }
  // The mesh was preferred but the voxel has no vertices, so level 0 stands in for it.
  if (!hasVertices && chosenLevel == -1) {
    chosenLevel = 0;
    pointCloudMode = true;
  }
  if (pointCloudMode) {
    delete pointCloudState;
    pointCloudState = new PointCloudState;
    pointCloudState->context = priv->context;
  }
  // Map ids at offsets 0 and 2 give a span of 3; with no map channel, maxMap stays -1 and the span
  // is 0, which makes the map range in isSkipped empty.
  if (pointCloudState) pointCloudState->mapSpan = maxMap + 1;

  if (stream->seek(first) != 0) return damaged(why, "its channels cannot be read again");
  int64_t total = 0;
  // Sizes are rounded up to a multiple of 8, so 12 bytes take 16 and each channel starts aligned
  // within the block. The loop below must skip and round in the same way, or its offsets would run
  // past this total.
  for (int i = 0; i < numChannels; ++i)
    if (!isSkipped(channels[i])) total += (channels[i].byteSize() + 7) & ~int64_t(7);
  if (total > 0) {
    priv->loadedBlock = malloc(size_t(total));
    if (!priv->loadedBlock) return damaged(why, "no memory for its %lld bytes of channels", (long long)total);
  }
  int64_t offset = 0;
  for (int i = 0; i < numChannels; ++i) {
    MeshChannel &c = channels[i];
    const bool skip = isSkipped(c);
    if (!skip) {
      // The first-pass buffer has to be released before the flag is cleared and data is pointed
      // into the block, or it would be lost.
      c.freeData(); // the level table's first-pass buffer, in mesh mode
      c.flags &= ~uint32_t(CHANNEL_OWNED);
      c.data = c.byteSize() > 0 ? static_cast<char *>(priv->loadedBlock) + offset : nullptr;
      offset += (c.byteSize() + 7) & ~int64_t(7);
    }
    // Skipped channels go through readData as well: the stream must move past their payloads to
    // reach the next channel and, at the end, the checksums.
    if (!c.readData(this, stream, skip)) return unreadable(why, i, c);
  }

  std::vector<unsigned char> sums(size_t(numChannels) * 4);
  if (!readAll(stream, sums.data(), int64_t(sums.size())))
    return damaged(why, "it is cut short in its channel checksums");
  for (int i = 0; i < numChannels; ++i) {
    const MeshChannel &c = channels[i];
    // Channels without a buffer here have nothing to sum.
    if (!c.data) continue;
    const uint32_t stored = getLE32(&sums[size_t(i) * 4]);
    const uint32_t computed = channelChecksum(c.id, c.depId, storedFlags[i], c.elementSize, c.numElements, c.data);
    // An empty channel sums to 0 when its writer had no buffer for it.
    if (stored != computed && !(c.byteSize() == 0 && stored == 0))
      return damaged(why, "channel %d (id %u) does not match its checksum", i, c.id);
  }

  // The checksums and storedFlags follow the order in the file, so sorting has to wait until they
  // have been compared.
  sortChannels();
  if (!checkConsistency())
    return damaged(why, "its channels do not fit each other (an index past its values, or counts that differ)");
  // The names of the sets are read by whoever uses the voxel: a blob that does not parse
  // would be passed on as it is by every copy of the voxel.
  if (const MeshChannel *sets = getChannel(CH_MESH_SETS); sets && sets->data) {
    DefaultMeshSetsData names;
    if (sets->byteSize() > kMaxChannelBytes ||
        names.readFromBuffer(static_cast<const char *>(sets->data), int(sets->byteSize())).isError())
      return damaged(why, "its mesh-sets channel does not hold set names");
  }

  if (!pointCloudMode && std::fabs(time) > 0.000001f) {
    const MeshChannel *v = getChannel(CH_VERTICES);
    const MeshChannel *vel = getChannel(CH_VELOCITIES);
    if (v && vel && v->data && vel->data) {
      // Shifts the vertices to the requested time: a coordinate of 1 with velocity 2 at time 0.5
      // becomes 2. This comes after the checksum test, which needs the bytes as stored, and relies
      // on checkConsistency for equal counts.
      float *p = static_cast<float *>(v->data);
      const float *d = static_cast<const float *>(vel->data);
      const int64_t n = int64_t(v->numElements) * 3;
      for (int64_t k = 0; k < n; ++k) p[k] += time * d[k];
    }
  }
  return 1;
}

// Writes the layout that readFromStream expects and returns 1, or 0 on failure, when the stream
// may already hold part of the voxel.
int MeshVoxel::writeToStream(PStream *stream) {
  std::vector<unsigned char> head(4 + size_t(numChannels) * 16);
  putLE32(head.data(), uint32_t(numChannels));
  for (int i = 0; i < numChannels; ++i) {
    MeshChannel &c = channels[i];
    // The flag stays set on the voxel's own channels. It has to be in place before both the header
    // and the checksum are made, because the reader sums the flags it finds in the header.
    c.flags |= CHANNEL_COMPRESSED;
    unsigned char *h = &head[4 + size_t(i) * 16];
    putLE32(h, c.elementSize);
    putLE32(h + 4, c.numElements);
    h[8] = uint8_t(c.id);
    h[9] = uint8_t(c.id >> 8);
    h[10] = uint8_t(c.depId);
    h[11] = uint8_t(c.depId >> 8);
    putLE32(h + 12, c.flags);
  }
  if (!writeAll(stream, head.data(), int64_t(head.size()))) return 0;
  std::vector<unsigned char> out;
  for (int i = 0; i < numChannels; ++i) {
    const MeshChannel &c = channels[i];
    const int64_t total = c.byteSize();
    // A channel with elements but no buffer, such as a level passed over at load, cannot be
    // written.
    if (total > kMaxChannelBytes || (total > 0 && !c.data)) return 0;
    // The format's bound is a byte short of zlib's own for tiny inputs; take the larger.
    const uint64_t t32 = uint64_t(total);
    // For 1000 bytes the format's bound is 1000 + 2000 / 1000 + 12 = 1014; for an empty channel it
    // is 12.
    const uint64_t bound = std::max<uint64_t>(t32 + ((2 * t32) & 0xffffffffu) / 1000 + 12, compressBound(uLong(total)));
    // The 4 extra bytes in front hold the packed length, so length and data go out in one write.
    out.resize(size_t(bound) + 4);
    uLongf packed = uLongf(bound);
    static const unsigned char nothing = 0;
    // An empty channel may have no buffer, so compress gets a valid address with length 0. It
    // still produces a short zlib stream, which is written like the others.
    const Bytef *src = total > 0 ? static_cast<const Bytef *>(c.data) : &nothing;
    const int packedResult = compress(out.data() + 4, &packed, src, uLong(total));
    // zlib's own allocation failing is out of memory, as a failed resize above would be.
    if (packedResult == Z_MEM_ERROR) throw std::bad_alloc();
    if (packedResult != Z_OK) return 0;
    putLE32(out.data(), uint32_t(packed));
    if (!writeAll(stream, out.data(), int64_t(packed) + 4)) return 0;
  }
  // Sums go last and in table order, which is how the reader matches them to channels.
  std::vector<unsigned char> sums(size_t(numChannels) * 4);
  for (int i = 0; i < numChannels; ++i) putLE32(&sums[size_t(i) * 4], channels[i].getChecksum());
  return writeAll(stream, sums.data(), int64_t(sums.size())) ? 1 : 0;
}

} // namespace KUtils
