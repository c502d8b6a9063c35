/*
 * Reads a proxy mesh file whose voxels are loaded on demand and shared between threads by use
 * count. init() checks the header, follows an offset to the voxel tables and keeps each voxel's
 * offset, box and flags. getVoxelAtSample() reads a payload later, through the one stream under
 * streamLock, and unloadVoxel() frees it when its last user has gone. One atomic word per entry
 * holds both the use count and the loaded bit. Indices refer to the current frame, so a voxel must
 * be released while its frame is still current.
 */
#include "meshfile/def_mesh_file.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "meshfile/mesh_object_list.h"
#include "utils/byte_order.h"
#include "utils/format_text.h"
#include "utils/file_replacement.h"

namespace KUtils {

namespace {

const char *const kContext = "DefMeshFile";

// A short read counts as a failure even when the stream reports no error.
bool readAll(PStream *stream, void *data, int length) {
  int got = 0;
  return stream->read(data, length, &got) == 0 && got == length;
}

} // namespace

DefMeshFile::DefMeshFile() = default;

DefMeshFile::~DefMeshFile() {
  close();
  // close() resets the frames but keeps their array, which is freed here or by the next init().
  delete[] frames;
}

void DefMeshFile::setError(int code, const char *format, ...) {
  char message[ErrorRecord::kMessageSize];
  va_list args;
  va_start(args, format);
  formatStringV(message, sizeof(message), format, args);
  va_end(args);
  errorLock.lock();
  // The finished text goes through "%s" so that a percent sign in a file name is not taken for a
  // format.
  lastError = ErrorChain(kContext, code, "%s", message);
  errorLock.unlock();
}

ErrorChain DefMeshFile::getLastError() const {
  errorLock.lock();
  ErrorChain copy(lastError);
  errorLock.unlock();
  return copy;
}

// Holds the first voxel failure since init(), whereas lastError is overwritten by each later one.
ErrorChain DefMeshFile::getReadError() {
  errorLock.lock();
  ErrorChain copy(firstVoxelError);
  errorLock.unlock();
  return copy;
}

int DefMeshFile::init(const char *fileName, const char *) {
  close();
  errorLock.lock();
  lastError.clear();
  firstVoxelError.clear();
  errorLock.unlock();
  if (!fileName || !*fileName) {
    setError(-1, "No file name");
    return 0;
  }
  if (const int opened = stream.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING)) {
    setError(-1, "Cannot open file \"%s\": %s", fileName, KUtils::fileOpenErrorText(opened).c_str());
    return 0;
  }
  const int64_t size = stream.size();
  if (size < 0 || !checkMeshFileHeader(&stream)) {
    setError(-2, "\"%s\" is not a proxy mesh file (bad header or version)", fileName);
    return 0;
  }
  unsigned char word[8];
  if (!readAll(&stream, word, 8)) {
    setError(-3, "\"%s\" is cut short in its header", fileName);
    return 0;
  }
  // The offset is stored as two little-endian words, low word first: 16 and then 1 give 2^32 + 16
  // = 4294967312. A top bit that is set makes the value negative, which the next test rejects.
  const int64_t tables = int64_t(uint64_t(getLE32(word)) | uint64_t(getLE32(word + 4)) << 32);
  if (tables < 0 || tables > size || stream.seek(tables) != 0) {
    setError(-3, "\"%s\" has a voxel table offset (%lld) outside the file", fileName, (long long)tables);
    return 0;
  }
  std::vector<std::vector<MeshWriteEntry>> tableEntries;
  bool terminated = false;
  CharString problem;
  if (!readVoxelTables(&stream, size, tableEntries, terminated, problem)) {
    setError(-4, "\"%s\": %s", fileName, problem.ptr());
    return 0;
  }
  // An incremental save without any voxel leaves an empty list: a file of no frames.
  delete[] frames;
  frames = new (std::nothrow) Frame[tableEntries.size() + 1];
  if (!frames) {
    setError(-5, "Out of memory for the voxel tables of \"%s\"", fileName);
    return 0;
  }
  for (const std::vector<MeshWriteEntry> &table : tableEntries) {
    VoxelEntry *entries = new (std::nothrow) VoxelEntry[table.size()];
    if (!entries) {
      close();
      setError(-5, "Out of memory for voxel table %d of \"%s\"", frameCount, fileName);
      return 0;
    }
    for (size_t i = 0; i < table.size(); ++i) {
      entries[i].offset = table[i].offset;
      entries[i].box = table[i].box;
      entries[i].flags = table[i].flags;
    }
    frames[frameCount].count = int32_t(table.size());
    frames[frameCount].entries = entries;
    // The frame is counted only once its entries are in place, so close() walks finished frames
    // only, also when a later allocation fails.
    ++frameCount;
  }
  currentFrame = 0;
  return 1;
}

uint64_t DefMeshFile::freeVoxel(MeshVoxel *voxel) {
  if (!voxel) return 0;
  const uint64_t bytes = uint64_t(voxel->getMemUsage());
  delete voxel;
  return bytes;
}

// Loaded voxels are deleted whatever their use count, so no caller may still be using one.
void DefMeshFile::close() {
  for (int f = 0; f < frameCount; ++f) {
    for (int i = 0; i < frames[f].count; ++i) {
      VoxelEntry &entry = frames[f].entries[i];
      if (entry.useWord.load() & kLoadedBit) freeVoxel(entry.voxel.load());
    }
    delete[] frames[f].entries;
    frames[f] = Frame();
  }
  frameCount = 0;
  if (stream.isOpen()) stream.close();
}

// Null without frames or for an index outside the current frame; the callers turn that into an
// empty box, zero flags or no voxel.
DefMeshFile::VoxelEntry *DefMeshFile::entryAt(int index) const {
  if (frameCount <= 0 || currentFrame < 0 || currentFrame >= frameCount) return nullptr;
  const Frame &frame = frames[currentFrame];
  return index >= 0 && index < frame.count ? &frame.entries[index] : nullptr;
}

void DefMeshFile::setCurrentFrame(float time) {
  if (frameCount > 0) {
    // Time wraps around the frame count. With 4 frames, 5.25 becomes 1.25, which is frame 1 and
    // fraction 0.25; -0.5 becomes 3.5, which is frame 3 and fraction 0.5. A time that is not
    // finite gives frame 0.
    float c = std::fmod(time, float(frameCount));
    if (!std::isfinite(c)) c = 0.0f;
    if (c < 0.0f) c += float(frameCount);
    const float whole = std::floor(c);
    currentFrame = int32_t(whole);
    // A tiny negative remainder can round up to the frame count itself when the count is added,
    // which would be one past the last frame.
    if (currentFrame >= frameCount) currentFrame = frameCount - 1;
    frameFraction = c - whole;
  }
  // The shader names come from the frame's own preview, so getShader() has to build them again.
  // These tables are emptied without shaderLock; no lookup may run during a frame change.
  shadersBuilt = 0;
  meshSets.clearSets();
  materialShaders.clear();
  materialShaders.reset();
}

int DefMeshFile::getNumVoxels() { return frameCount > 0 ? frames[currentFrame].count : 0; }

Box DefMeshFile::getVoxelBBoxAtSample(int index, unsigned) {
  const VoxelEntry *entry = entryAt(index);
  return entry ? entry->box : Box(0);
}

uint32_t DefMeshFile::getVoxelFlags(int index) {
  const VoxelEntry *entry = entryAt(index);
  return entry ? entry->flags : 0;
}

MeshVoxel *DefMeshFile::getVoxelAtSample(int index, unsigned, uint64_t *memory, int *loadContext) {
  if (memory) *memory = 0;
  VoxelEntry *entry = entryAt(index);
  if (!entry) return nullptr;
  // The use is counted before the loaded bit is tested. unloadVoxel() frees only at a count of
  // zero, so a voxel found loaded here cannot be freed before it is returned.
  const uint32_t before = entry->useWord.fetch_add(1);
  if (before & kLoadedBit) return entry->voxel.load(std::memory_order_acquire);

  uint64_t bytes = 0;
  bool failed = false;
  streamLock.lock();
  // Another thread may have loaded the voxel while this one waited for the lock. In that case
  // memory stays 0, so the bytes are reported only to the caller that did the loading.
  if (!(entry->useWord.load() & kLoadedBit)) {
    std::unique_ptr<MeshVoxel> voxel(new MeshVoxel);
    voxel->detailValue = entry->detail;
    voxel->voxelIndex = index;
    voxel->setContext(voxelContext);
    voxel->userData = loadContext;
    ErrorChain why;
    if (stream.seek(entry->offset) != 0 || !voxel->readFromStream(&stream, frameFraction, &why)) {
      failed = true;
      // A failed seek skips the read and leaves no reason, so one is supplied here.
      if (!why.isError()) why = ErrorChain(kContext, -6, "its payload cannot be reached");
      ErrorChain error(why, kContext, -6, "Voxel %d of frame %d (at byte %lld) is damaged", index, currentFrame,
                       (long long)entry->offset);
      errorLock.lock();
      lastError = error;
      if (!firstVoxelError.isError()) firstVoxelError = error;
      errorLock.unlock();
    } else {
      // The masks are applied before the voxel is measured and published, so other threads never
      // get a preview that is still being filtered.
      if (entry->flags & VOXEL_PREVIEW) {
        filterFaces(voxel.get(), faceMask);
        filterHairs(voxel.get(), strandMask);
        filterParticles(voxel.get(), particleMask);
      }
      bytes = uint64_t(voxel->getMemUsage());
      entry->voxel.store(voxel.release(), std::memory_order_release);
      // The pointer is stored before the bit is set, since a thread that sees the bit uses the
      // pointer at once. The exchange is repeated because other threads may change the count
      // meanwhile; a failed try refreshes word.
      uint32_t word = entry->useWord.load();
      while (!entry->useWord.compare_exchange_weak(word, word | kLoadedBit)) {
      }
    }
  }
  streamLock.unlock();
  if (failed) {
    // This call does not hold the voxel after all.
    entry->useWord.fetch_sub(1);
    return nullptr;
  }
  if (memory) *memory = bytes;
  return entry->voxel.load(std::memory_order_acquire);
}

// Gives back one use. With two users, the first call lowers the count from 2 to 1 and reports 0
// bytes; the second lowers it to 0, frees the voxel and reports its size.
void DefMeshFile::unloadVoxel(int index, uint64_t *memory) {
  if (memory) *memory = 0;
  VoxelEntry *entry = entryAt(index);
  if (!entry) return;
  // A release without a matching load must not wrap the count into the loaded bit.
  uint32_t word = entry->useWord.load();
  do {
    if ((word & ~kLoadedBit) == 0) return;
  } while (!entry->useWord.compare_exchange_weak(word, word - 1));
  // The pointer is read while the voxel is still marked loaded: once the exchange below
  // succeeds another thread may load a fresh copy into the entry.
  MeshVoxel *voxel = entry->voxel.load(std::memory_order_acquire);
  // This matches only the loaded bit with a count of zero. A thread that counted itself in since
  // the decrement makes the exchange fail and keeps the voxel.
  uint32_t expected = kLoadedBit;
  if (!entry->useWord.compare_exchange_strong(expected, 0)) return;
  const uint64_t bytes = freeVoxel(voxel);
  if (memory) *memory = bytes;
}

void DefMeshFile::releaseVoxel(MeshVoxel *voxel, uint64_t *memory) {
  if (memory) *memory = 0;
  if (!voxel) return;
  VoxelEntry *entry = entryAt(voxel->voxelIndex);
  // Only a voxel that this reader handed out for the current frame can be given back.
  if (!entry || !(entry->useWord.load() & kLoadedBit) || entry->voxel.load() != voxel) return;
  unloadVoxel(voxel->voxelIndex, memory);
}

int DefMeshFile::findPreview() {
  // The search runs from the end, so the highest index wins if several voxels carry the flag.
  for (int i = getNumVoxels() - 1; i >= 0; --i)
    if (getVoxelFlags(i) & VOXEL_PREVIEW) return i;
  return -1;
}

NamedEntry DefMeshFile::getShader(const void *, int materialId) {
  if (!shadersBuilt.load()) {
    shaderLock.lock();
    // Tested again under the lock, as another thread may have built the table while this one
    // waited.
    if (!shadersBuilt.load() && shaderResolver) {
      const int preview = findPreview();
      // The preview stays loaded until the file is closed: its mesh sets are the
      // source of every shader name of the frame.
      MeshVoxel *voxel = preview >= 0 ? getVoxel(preview, nullptr) : nullptr;
      const MeshChannel *sets = voxel ? voxel->getChannel(CH_MESH_SETS) : nullptr;
      // Without a preview, or with a channel that is empty or too large, no sets are read here.
      if (sets && sets->data && sets->byteSize() <= kMaxChannelBytes)
        meshSets.readFromBuffer(static_cast<const char *>(sets->data), int(sets->byteSize()));
      materialShaders.clear();
      materialShaders.reset();
      for (int k = 0; k < meshSets.getNumSets(MESH_SET_SHADER); ++k) {
        // Shader sets read from a blob are numbered 0 .. count-1.
        const char *name = meshSets.getSetName(MESH_SET_SHADER, k);
        NamedEntry resolved;
        shaderResolver->resolve(resolved, CharString(name));
        materialShaders.insert(k, resolved);
      }
    }
    // Set only after the table is filled, because callers that see it skip the lock and read the
    // table directly.
    shadersBuilt = 1;
    shaderLock.unlock();
  }
  if (shaderResolver && materialShaders.count() > 0) {
    auto it = materialShaders.find(materialId);
    if (it != materialShaders.end()) return it.value();
  }
  return NamedEntry();
}

// Fills in details for the current frame only, from each box's centre. getVoxelAtSample() copies
// the detail when it loads a voxel, so one already loaded keeps its old value. A null estimator
// leaves the stored details as they are.
void DefMeshFile::setDetailEstimator(DetailEstimator *estimator) {
  detailEstimator = estimator;
  if (!estimator || frameCount <= 0) return;
  Frame &frame = frames[currentFrame];
  for (int i = 0; i < frame.count; ++i) frame.entries[i].detail = estimator->getDetail(frame.entries[i].box.center());
}

void DefMeshFile::setVoxelMask(const BitMask &mask) {
  if (frameCount <= 0) return;
  Frame &frame = frames[currentFrame];
  // A mask shorter than the frame is ignored as a whole: 8 bits for 10 voxels change nothing. In a
  // longer one the extra bits have no effect. A set bit clears the masked flag, a clear bit sets
  // it.
  if (mask.bitCount < frame.count) return;
  for (int i = 0; i < frame.count; ++i) {
    if (mask.get(i))
      frame.entries[i].flags &= ~kMaskedFlag;
    else
      frame.entries[i].flags |= kMaskedFlag;
  }
}

// Takes the frame offset from the preview voxel, loading it if need be. The caller's value stays
// untouched when there is no preview or no channel element of at least 4 bytes.
void DefMeshFile::setReadParams(MeshFileParams &params) {
  if (!params.frameOffset) return;
  const int preview = findPreview();
  if (preview < 0) return;
  MeshVoxel *voxel = getVoxel(preview, nullptr);
  if (!voxel) return;
  const MeshChannel *offset = voxel->getChannel(CH_FRAME_OFFSET);
  if (offset && offset->data && offset->numElements >= 1 && offset->elementSize >= 4)
    memcpy(params.frameOffset, offset->data, 4);
  // Comes after the copy, because the channel data belongs to the voxel and this release may free
  // it.
  releaseVoxel(voxel, nullptr);
}

} // namespace KUtils
