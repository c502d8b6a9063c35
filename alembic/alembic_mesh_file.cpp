/*
 * Opens an Alembic archive, turns its geometry objects into a list of voxel sources and hands out
 * the voxels built from them, counted by holder. init() does the one-time work: it walks the
 * object tree, fills the sources, then gives them shader ids, object numbers and map indices that
 * the set names are listed against. After that a caller asks for a voxel or its box by source
 * index and a selector, which sampleTime() turns into a time and a duration. A voxel stays cached
 * while somebody holds it, so a successful getVoxelAtSample() needs a matching releaseVoxel().
 * Errors and notices gather behind one mutex until they are asked for.
 */
#include "alembic/alembic_mesh_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "alembic/alembic_mesh.h"
#include "alembic/alembic_preview.h"
#include "alembic/archive_walk.h"
#include "alembic/open_archive.h"
#include "utils/path_utils.h"

namespace KAlembic {

using KUtils::Box;
using KUtils::ErrorChain;
using KUtils::MeshVoxel;

namespace {

const char *const kContext = "AlembicMeshFile";
// The top bit of an entry's useCount says its voxel is built, and the bits below it count the
// holders. Two holders of a built voxel read as kBuilt + 2.
constexpr uint32_t kBuilt = 0x80000000u;
// Frames run at the set rate from the first sample time to the last, each between two
// samples a blend of them; a time per cycle of 1e12 s would make five samples ten million
// frames. Each sample the sources and their transforms hold may span at most this much.
constexpr double kMaxSecondsPerSample = 60.0;

// The object path split into names at "/", "|" and '"'; "ABC/" stands before a path
// that does not start with it, and that first name is the archive's top.
std::vector<std::string> splitObjectPath(const char *objectPath) {
  // A null path counts as empty and gives just "ABC", which means the whole archive. "/a/b|c"
  // becomes "ABC//a/b|c" and then ABC, a, b, c, since empty pieces are dropped.
  std::string text = objectPath ? objectPath : "";
  if (text.compare(0, 4, "ABC/") != 0) text = "ABC/" + text;
  std::vector<std::string> names;
  std::string current;
  for (char c : text) {
    if (c == '/' || c == '|' || c == '"') {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

// The box is inside out, pmin above pmax, so growing it by a point or a box yields just that point
// or box.
Box emptyBox() {
  Box box;
  box.pmin = KUtils::Vector(1e20f, 1e20f, 1e20f);
  box.pmax = KUtils::Vector(-1e20f, -1e20f, -1e20f);
  return box;
}

} // namespace

AlembicMeshFile::AlembicMeshFile() = default;

AlembicMeshFile::~AlembicMeshFile() {
  freeCache();
  sources.clear();
}

// readError keeps the first error since init(), while lastError follows the newest.
void AlembicMeshFile::latch(const ErrorChain &error) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (!readError.isError()) readError = error;
  lastError = error;
}

ErrorChain AlembicMeshFile::getReadError() {
  std::lock_guard<std::mutex> lock(errorMutex);
  return readError;
}

ErrorChain AlembicMeshFile::getLastError() const {
  std::lock_guard<std::mutex> lock(errorMutex);
  return lastError.isError() ? lastError : readError;
}

// The set of texts already seen outlives takeNotices(), so a notice raised again in every frame is
// still reported once.
void AlembicMeshFile::notice(const std::string &text) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (noticed.insert(text).second) notices.push_back(text);
}

std::vector<std::string> AlembicMeshFile::takeNotices() {
  std::lock_guard<std::mutex> lock(errorMutex);
  std::vector<std::string> out;
  out.swap(notices);
  return out;
}

// Both getVoxelAtSample() and releaseVoxel() go on using a pointer to their entry after dropping
// cacheLock, so neither may be running on another thread when the table is cleared.
void AlembicMeshFile::freeCache() {
  // Voxels still held belong to their holders; only the free entries go.
  voxelCache.clear();
}

void AlembicMeshFile::close() {
  freeCache();
  sources.clear();
  archive.reset();
}

// Returns 1 on success and 0 on failure. On failure the reason is in lastError, and both the
// sources and the archive are let go.
int AlembicMeshFile::init(const char *fileName, const char *objectPath) {
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError.clear();
    readError.clear();
    walkError.clear();
  }
  instancedObjects = 0;
  heldSamples = 0;
  // The range starts inside out, at the largest float either way, so the first source's times
  // replace both ends.
  startTime = 3.4028234663852886e38;
  endTime = -3.4028234663852886e38;
  auto fail = [this](const ErrorChain &error) {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = error;
    sources.clear();
    archive.reset();
    return 0;
  };
  if (!fileName || !*fileName) return fail(ErrorChain(kContext, -1, "No file name"));
  if (!KUtils::fileExists(fileName)) return fail(ErrorChain(kContext, -2, "\"%s\" does not exist", fileName));
  close();
  ErrorChain error;
  try {
    error = openArchive(fileName, archive);
    if (!error.isError() && archive) {
      const std::vector<std::string> names = splitObjectPath(objectPath);
      std::vector<std::shared_ptr<const ObjectReader>> stack;
      // The archive's top object stands for names[0], so matching starts at the second name.
      walk(archive->top(), stack, names, 1);
      error = walkError;
      // A path that leads nowhere isn't an error to walk(), it only leaves the sources empty. It
      // is reported here, where the path can be named; an archive without geometry gets the
      // general message further down.
      if (!error.isError() && sources.empty() && names.size() > 1)
        error = ErrorChain(kContext, -1, "The archive has no geometry at \"%s\"", objectPath);
    }
  } catch (const std::exception &e) {
    error = ErrorChain(kContext, -1, "%s", e.what());
  }
  if (error.isError() || !archive)
    return fail(error.isError() ? error : ErrorChain(kContext, -1, "Cannot read \"%s\"", fileName));
  if (sources.empty())
    return fail(ErrorChain(kContext, -1, "The archive holds no polygon mesh, subdivision surface, curve or point set"));
  // Five held samples allow a span of up to 300 s. The test is written as a negated "<=" so that a
  // NaN in the times fails it too.
  if (!(endTime - startTime <= kMaxSecondsPerSample * double(heldSamples)))
    return fail(ErrorChain(kContext, -1,
                           "The samples span %g s, more than %g s for each of the %llu samples the archive holds",
                           endTime - startTime, kMaxSecondsPerSample, (unsigned long long)heldSamples));

  // The frame offset that brings the first sample to frame 0: a start at 0.5 s with 24 fps gives
  // -12.
  startFrame = float(-startTime * double(settings.fps));
  // Instances and their masters refer to each other by position in the list, so the list can't be
  // reordered once instances have been detected.
  if (settings.sortVoxels && !settings.detectInstances)
    std::stable_sort(sources.begin(), sources.end(),
                     [](const auto &a, const auto &b) { return a->getFullName() < b->getFullName(); });
  // The preview goes in after the sort and at the end, so the geometry sources keep their indices.
  // The loops that follow have to pass over it.
  sources.push_back(std::make_unique<AlembicPreview>(this));
  // The order of these steps matters. number() finds the largest count of schema UV sets, the
  // named UV sets are indexed after those, the colour sets after all UV sets, and fillMeshSets()
  // then lists the names in that same order.
  for (uint32_t kind : {SOURCE_MESH, SOURCE_HAIR, SOURCE_PARTICLES}) number(kind);
  gatherUVSetIndex();
  for (uint32_t kind : {SOURCE_MESH, SOURCE_HAIR, SOURCE_PARTICLES}) gatherColourSetIndex(kind);
  fillMeshSets();
  return 1;
}

// Works in two phases. While names are left it goes down to the one named child; from the last
// name on it makes sources of the object and of everything below it. A null child ends that branch
// quietly, and the first error stops the whole walk through walkError.
void AlembicMeshFile::walk(const std::shared_ptr<const ObjectReader> &object,
                           std::vector<std::shared_ptr<const ObjectReader>> &stack,
                           const std::vector<std::string> &names, size_t nextName) {
  if (!object || walkError.isError()) return;
  // Instance references can nest and multiply the objects to visit, so the count runs over the
  // whole walk and not per branch.
  if (object->isInstanceDescendant() && ++instancedObjects > WalkLimits().maxInstancedObjects) {
    walkError = ErrorChain(kContext, -1, "Instance references show more than %llu objects (at %s)",
                           (unsigned long long)WalkLimits().maxInstancedObjects, object->fullName().c_str());
    return;
  }
  // The stack holds the path from the top to this object. Ancestors passed on the way to a named
  // object are on it too, so their transforms and visibility still reach the geometry below.
  stack.push_back(object);
  if (nextName < names.size()) {
    std::shared_ptr<const ObjectReader> child;
    ErrorChain error = object->getChild(names[nextName], child);
    if (error.isError())
      walkError = error;
    else
      walk(child, stack, names, nextName + 1);
  } else {
    // Children are visited whether or not the object itself gave a source, because geometry may
    // have further geometry under it.
    makeSource(stack);
    for (size_t i = 0; i < object->numChildren() && !walkError.isError(); ++i) {
      std::shared_ptr<const ObjectReader> child;
      ErrorChain error = object->getChild(i, child);
      if (error.isError())
        walkError = error;
      else
        walk(child, stack, names, nextName);
    }
  }
  stack.pop_back();
}

// Adds at most one source, for the first schema kind the header matches. An object of no such
// kind, or one without samples, adds nothing and is no error.
void AlembicMeshFile::makeSource(std::vector<std::shared_ptr<const ObjectReader>> &stack) {
  const ObjectReader &object = *stack.back();
  std::unique_ptr<AlembicVoxel> source;
  GeomSchema schema;
  ErrorChain error;
  for (SchemaKind kind : {SchemaKind::PolyMesh, SchemaKind::SubD, SchemaKind::Curves, SchemaKind::Points}) {
    if (!matchesSchema(object.header(), kind)) continue;
    if ((error = GeomSchema::open(object, kind, schema)).isError()) {
      walkError = error;
      return;
    }
    if (!schema.valid() || schema.numSamples() == 0) return;
    source = makeGeometrySource(this, stack.back(), schema, error);
    if (error.isError()) {
      walkError = error;
      return;
    }
    break;
  }
  if (!source) return;
  const uint32_t flags = source->getFlags();
  if (flags & SOURCE_MESH)
    ++meshSourceCount;
  else if (flags & SOURCE_HAIR)
    ++hairSourceCount;
  else if (flags & SOURCE_PARTICLES)
    ++particleSourceCount;
  // The range is widened by this object's own samples before it is passed on to the transforms.
  startTime = std::min(startTime, schema.timeSampling().sampleTime(0));
  endTime = std::max(endTime, schema.timeSampling().sampleTime(schema.numSamples() - 1));
  if (settings.applyTransforms && (error = source->gatherParentTransforms(stack, startTime, endTime)).isError()) {
    walkError = error;
    return;
  }
  if ((error = source->gatherVisibility(stack)).isError()) {
    walkError = error;
    return;
  }
  // Transform samples count as well, so a still mesh under a long animated transform isn't refused
  // by the span check in init().
  heldSamples += schema.numSamples();
  for (const XformSchema &xform : source->transforms) heldSamples += xform.numSamples();
  Digest16 digest;
  // The first object with a given property hash becomes the master, and later ones with the same
  // hash only point to it. sources.size() is the index this source is about to get, as it is
  // pushed last.
  if (settings.detectInstances && object.getPropertiesHash(digest)) {
    auto found = instanceDigests.find(digest);
    if (found != instanceDigests.end()) {
      source->masterIndex = found->second;
      source->flagBits |= SOURCE_INSTANCE;
      sources[size_t(found->second)]->instances.push_back(int32_t(sources.size()));
    } else {
      instanceDigests[digest] = int(sources.size());
    }
  }
  sources.push_back(std::move(source));
}

// Numbers the sources of one kind, continuing from the kinds done before. With face sets in use, a
// mesh with three of them at offset 4 takes shader ids 4 to 6 and the next source starts at 7.
void AlembicMeshFile::number(uint32_t kind) {
  for (auto &source : sources) {
    const uint32_t flags = source->getFlags();
    if (!(flags & kind) || source->getFlags() == SOURCE_PREVIEW) continue;
    if (flags & SOURCE_INSTANCE) {
      // A master always stands earlier in the list than its instances, so by the time the loop
      // gets here it has passed the master.
      const AlembicVoxel &master = *sources[size_t(source->masterIndex)];
      source->objectNumber = master.objectNumber;
      source->firstShaderId = master.firstShaderId;
      continue;
    }
    source->firstShaderId = shaderOffset;
    shaderOffset +=
        (kind == SOURCE_MESH && settings.useFaceSets && source->getNumFaceSets() > 0) ? source->getNumFaceSets() : 1;
    source->objectNumber = ++objectCount;
    maxSchemaUVSets = std::max(maxSchemaUVSets, source->schemaUVCount);
  }
}

// Gives each distinct UV set name one map index shared by all sources.
void AlembicMeshFile::gatherUVSetIndex() {
  // In the order first met (meshes, then hair); instances share their source's sets.
  for (uint32_t kind : {SOURCE_MESH, SOURCE_HAIR})
    for (auto &source : sources) {
      if (!(source->getFlags() & kind) || source->getFlags() == SOURCE_PREVIEW) continue;
      // The first schemaUVCount names of a source are its schema sets, which use the common slots
      // at the front. Only the names after them get an index of their own: with one schema slot,
      // the first two new names get 1 and 2, and maxUVSets becomes 3.
      for (size_t i = size_t(source->schemaUVCount); i < source->uvNames.size(); ++i) {
        const std::string &name = source->uvNames[i];
        if (uvSetIndex.count(name)) continue;
        uvSetIndex[name] = maxSchemaUVSets + int(uvSetNames.size());
        uvSetNames.push_back(name);
      }
    }
  maxUVSets = maxSchemaUVSets + int(uvSetNames.size());
}

// Returns -1 for a name that no source brought in.
int AlembicMeshFile::uvSetMapIndex(const std::string &name) const {
  auto found = uvSetIndex.find(name);
  return found == uvSetIndex.end() ? -1 : found->second;
}

// Called once per kind. Names already met under an earlier kind keep their index, and new ones
// carry on after the UV sets: with maxUVSets at 3 the first colour set gets 3.
void AlembicMeshFile::gatherColourSetIndex(uint32_t kind) {
  for (auto &source : sources) {
    if (!(source->getFlags() & kind) || source->getFlags() == SOURCE_PREVIEW) continue;
    for (int j = 0; j < source->getNumColourSets(); ++j) {
      const std::string name = source->getColourSetName(j);
      if (colourSetIndex.count(name)) continue;
      colourSetIndex[name] = maxUVSets + int(colourSetNames.size());
      colourSetNames.push_back(name);
    }
  }
}

int AlembicMeshFile::colourSetMapIndex(const std::string &name) const {
  auto found = colourSetIndex.find(name);
  return found == colourSetIndex.end() ? -1 : found->second;
}

// Must visit the sources in the same order, and skip the same ones, as number() does. The running
// index i is what ties a name to a shader id, so a change in one loop needs the same change in the
// other.
void AlembicMeshFile::fillMeshSets() {
  int i = 0;
  for (uint32_t kind : {SOURCE_MESH, SOURCE_HAIR, SOURCE_PARTICLES})
    for (auto &source : sources) {
      const uint32_t flags = source->getFlags();
      if (!(flags & kind) || (flags & SOURCE_INSTANCE) || flags == SOURCE_PREVIEW) continue;
      const std::string name = settings.fullObjectNames ? source->getFullName() : source->getName();
      if (kind == SOURCE_MESH && settings.useFaceSets && source->getNumFaceSets() > 0) {
        for (int k = 0; k < source->getNumFaceSets(); ++k)
          meshSets.addShaderSet(i++, (name + source->getFaceSetName(k)).c_str());
      } else {
        meshSets.addShaderSet(i++, name.c_str());
      }
    }
  meshSets.addUVSets(maxSchemaUVSets);
  for (const std::string &name : uvSetNames) meshSets.addUVSet(name.c_str());
  meshSets.setNumSets(KUtils::MESH_SET_COLOR, int(colourSetNames.size()));
  for (size_t j = 0; j < colourSetNames.size(); ++j)
    meshSets.setSetName(KUtils::MESH_SET_COLOR, int(j), colourSetNames[j].c_str());
  // Without a resolver the shader list stays empty, and getShader() answers every id with an empty
  // entry.
  shaders.clear();
  if (!shaderResolver) return;
  shaders.resize(size_t(i));
  for (int k = 0; k < i; ++k) {
    const char *name = meshSets.getSetName(KUtils::MESH_SET_SHADER, k);
    if (name) shaderResolver->resolve(shaders[size_t(k)], KUtils::CharString(name));
  }
}

KUtils::NamedEntry AlembicMeshFile::getShader(const void *, int shaderId) {
  if (shaderId < 0 || shaderId >= int(shaders.size())) return KUtils::NamedEntry();
  return shaders[size_t(shaderId)];
}

// Counts both ends of the range: 2 s at 24 fps gives 48 steps and so 49 frames. The limits are
// applied while the value is still a double, before the cast to int could overflow.
int AlembicMeshFile::getNumFrames() {
  if (sources.empty()) return 0;
  const double frames = std::floor((endTime - startTime) * double(settings.fps) + 0.5) + 1.0;
  return int(std::max(1.0, std::min(1e7, frames)));
}

// A rate that isn't finite and positive is ignored and the old one stays. startFrame depends on
// the rate, so it is worked out again.
void AlembicMeshFile::setFps(float value) {
  if (!std::isfinite(value) || value <= 0.0f) return;
  settings.fps = value;
  if (!sources.empty()) startFrame = float(-startTime * double(settings.fps));
}

void AlembicMeshFile::setSmoothNormals(int on, float angle) {
  settings.smoothNormals = on;
  settings.smoothAngle = angle;
}

// A set bit enables a source, a clear one disables it. The mask has to cover the preview at the
// end of the list as well; a shorter one is ignored as a whole.
void AlembicMeshFile::setVoxelMask(const KUtils::BitMask &mask) {
  if (mask.bitCount < int(sources.size())) return;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (mask.get(int(i)))
      sources[i]->flagBits &= ~SOURCE_DISABLED;
    else
      sources[i]->flagBits |= SOURCE_DISABLED;
  }
}

// Fields of later versions are touched only when params.version says the caller's struct has them.
// sortVoxels and detectInstances shape the source list inside init(), so they have to be set
// before it, whereas frameOffset passes back what init() or setFps() worked out.
void AlembicMeshFile::setReadParams(KUtils::MeshFileParams &params) {
  settings.sortVoxels = params.sortVoxels;
  settings.flipNormals = params.flipNormals;
  if (params.frameOffset) *params.frameOffset = startFrame;
  if (params.version >= 258) settings.velocityAttrName = params.velocityAttrName ? params.velocityAttrName : "";
  if (params.version >= 259) {
    infoText = params.infoText.ptr() ? params.infoText.ptr() : "";
    settings.subdivideAll = params.subdivideAll;
    settings.subdivision = params.subdivision;
  }
  if (params.version >= 260) settings.detectInstances = params.detectInstances;
  if (params.version >= 261) {
    settings.velocityMultiplier = params.velocityMultiplier;
    // A multiplier beyond 1 either way carries points further than the file's own velocities do,
    // so exact motion bounds are switched on. Nothing here switches them off again.
    if (std::fabs(params.velocityMultiplier) > 1.0f) settings.exactMotionBounds = 1;
  }
  if (params.version >= 262) {
    settings.motionBlur = params.motionBlur;
    settings.geometrySamples = params.geometrySamples;
    settings.motionInterval = params.motionInterval;
    settings.motionOffset = params.motionOffset;
  }
}

uint32_t AlembicMeshFile::getVoxelFlags(int index) {
  AlembicVoxel *source = getSource(index);
  return source ? source->getFlags() : 0;
}

// The selector holds the number of geometry samples in its high 16 bits, with 0 meaning the
// setting, and the sample's index in the low 16. The motion interval is centred on the frame plus
// the offset. At frame 10, interval 0.5 and offset 0, sample 1 of 2 starts at 10 - 0.25 + 0.25 =
// frame 10 and lasts 0.25 frames. Without motion blur the selector has no effect on the time.
void AlembicMeshFile::sampleTime(unsigned selector, double &time, float &duration) const {
  const float fps = settings.fps;
  if (!settings.motionBlur) {
    time = startTime + double(currentFrame / fps);
    duration = 1.0f / fps;
    return;
  }
  unsigned n = selector >> 16;
  if (n == 0) n = unsigned(std::max(1, settings.geometrySamples));
  const unsigned s = selector & 0xffffu;
  const float centre = currentFrame + settings.motionOffset;
  const float step = float(s) * settings.motionInterval / float(n);
  time = startTime + (double(centre) - double(settings.motionInterval) * 0.5 + double(step)) / double(fps);
  duration = settings.motionInterval / (fps * float(n));
}

Box AlembicMeshFile::getVoxelBBoxAtSample(int index, unsigned selector) {
  AlembicVoxel *source = getSource(index);
  if (!source) return emptyBox();
  double time = 0.0;
  float duration = 0.0f;
  sampleTime(selector, time, duration);
  if (source->hiddenAt(time)) return emptyBox();
  return source->getBoxAt(time, duration);
}

// Returns null for a bad index, a hidden object, an empty sample or a failed build, and then no
// holder is counted. memory receives the voxel's size only in the call that built it, and 0 when
// the voxel was already there.
MeshVoxel *AlembicMeshFile::getVoxelAtSample(int index, unsigned selector, uint64_t *memory, int *) {
  if (memory) *memory = 0;
  AlembicVoxel *source = getSource(index);
  if (!source) return nullptr;
  if (!source->visibility.empty()) {
    // A hidden object gives nothing in the frames it is hidden in, as a renderer shows it.
    double time = 0.0;
    float duration = 0.0f;
    sampleTime(selector, time, duration);
    if (source->hiddenAt(time)) {
      notice(source->getFullName() + " is hidden in some frames: left out of them");
      return nullptr;
    }
  }
  const CacheKey key(index, selector);
  CacheEntry *entry = nullptr;
  {
    // Looking up needs only the shared lock, so threads wait for each other just when a new entry
    // goes in. Should two threads miss the same key, operator[] gives both the same entry.
    std::shared_lock<std::shared_mutex> lock(cacheLock);
    auto found = voxelCache.find(key);
    if (found != voxelCache.end()) entry = &found->second;
  }
  if (!entry) {
    std::unique_lock<std::shared_mutex> lock(cacheLock);
    entry = &voxelCache[key]; // nodes keep their place when the table grows
  }
  // The holder is counted before the built bit is tested. releaseVoxel() frees only when the count
  // is exactly kBuilt, so from here on a voxel that is built can't be freed under this caller.
  entry->useCount.fetch_add(1);
  int64_t built = 0;
  if (!(entry->useCount.load() & kBuilt)) {
    std::lock_guard<std::recursive_mutex> lock(buildLock);
    // Tested again under the lock, because another thread may have built the voxel while this one
    // waited.
    if (!(entry->useCount.load() & kBuilt)) {
      double time = 0.0;
      float duration = 0.0f;
      sampleTime(selector, time, duration);
      ErrorChain error;
      MeshVoxel *voxel = nullptr;
      try {
        voxel = source->buildVoxel(index, time, duration, error);
      } catch (const std::exception &e) {
        error = ErrorChain(kContext, -6, "%s", e.what());
      }
      if (error.isError()) {
        // A build can fail with a voxel already made, and nobody else holds it yet.
        delete voxel;
        voxel = nullptr;
        const std::string name = source->getFullName();
        latch(ErrorChain(error, kContext, -6, "Voxel %d (%s) cannot be read", index, name.c_str()));
      }
      if (voxel) {
        // The tag and voxelIndex together form the key by which releaseVoxel() finds the entry
        // again, so neither may change while the voxel is held.
        voxel->tag = int32_t(selector);
        built = voxel->getMemUsage();
        // The pointer is stored before the built bit is set, since other threads read it without
        // buildLock as soon as they see the bit.
        entry->voxel = voxel;
        uint32_t count = entry->useCount.load();
        // Other threads may count themselves in or out meanwhile. A failed exchange reloads count,
        // so the bit is added without losing their changes.
        while (!entry->useCount.compare_exchange_weak(count, count | kBuilt)) {
        }
      }
    }
  }
  // No voxel (an empty sample: particles not yet born, a mesh gone for a while; or a damaged
  // one) is never kept: a null that stayed built would hide the object in every later
  // frame, since its caller has nothing to release.
  if (!(entry->useCount.load() & kBuilt)) {
    entry->useCount.fetch_sub(1);
    return nullptr;
  }
  if (memory) *memory = uint64_t(built);
  return entry->voxel;
}

// Gives back one hold. A voxel whose entry is gone from the cache, or now has another voxel, is
// left alone.
void AlembicMeshFile::releaseVoxel(MeshVoxel *voxel, uint64_t *memory) {
  if (!voxel) return;
  CacheEntry *entry = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock);
    auto found = voxelCache.find(CacheKey(voxel->voxelIndex, unsigned(voxel->tag)));
    if (found == voxelCache.end() || found->second.voxel != voxel) return;
    entry = &found->second;
  }
  entry->useCount.fetch_sub(1);
  int64_t freed = 0;
  // With two holders the count goes from kBuilt + 2 to kBuilt + 1, and the exchange fails. The
  // second release brings it to kBuilt, and the exchange to 0 clears the built bit in the same
  // step, so only one thread can win the right to free.
  uint32_t expected = kBuilt;
  // The last holder out frees the voxel; the next request builds it again.
  if (entry->useCount.compare_exchange_strong(expected, 0)) {
    freed = voxel->getMemUsage();
    voxel->freeMem();
    delete voxel;
  }
  if (memory) *memory = uint64_t(freed);
}

namespace {
// Each call makes a new reader, and no pointer to it is kept here.
KUtils::MeshFile *makeAlembicMeshFile() { return new AlembicMeshFile; }
} // namespace

void registerAlembicMeshFile() { KUtils::setAlembicMeshFileMaker(makeAlembicMeshFile); }

} // namespace KAlembic
