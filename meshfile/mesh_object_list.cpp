/*
 * Keeps a table of mesh object records, converts it to and from a flat byte buffer, and turns a
 * selection by name or id into hidden elements. The selection path runs through markObjects, which
 * sorts the records under the shared compare setting, finds the keys by binary search and sets
 * flags; buildMask and getVisibleCounts then read those flags. Selecting therefore reorders the
 * table, and an index taken before it may name another record afterwards. The readObjectList
 * functions fill a list from a voxel channel. The filter functions apply a finished mask by
 * compacting voxel channels in place.
 */
#include "meshfile/mesh_object_list.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "meshfile/mesh_interface.h"
#include "meshfile/mesh_voxel.h"
#include "utils/quick_sort.h"

namespace KUtils {

// A sort and the searches that follow it must run under the same value; otherwise the binary
// search walks records ordered by the other key. markObjects leaves it at whichever key it used
// last.
bool meshObjectCompareById = false;

namespace {

const char *const kReadContext = "KUtils::MeshObjectList::readFromBuffer";

// Names compare as signed bytes; a missing name comes before every other, and a name
// before every longer name that starts with it (also when the next byte is 0x80 or above).
int compareNames(const char *a, const char *b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  for (;; ++a, ++b) {
    if (!*a || !*b) return (*a ? 1 : 0) - (*b ? 1 : 0);
    // Bytes from 0x80 up turn negative here, so 0xE9 counts as -23 and sorts before 'A' (65).
    const signed char ca = static_cast<signed char>(*a), cb = static_cast<signed char>(*b);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

bool nameLess(const CharString &a, const CharString &b) { return compareNames(a.ptr(), b.ptr()) < 0; }

bool sameKey(const MeshObjectInfo &a, const MeshObjectInfo &b) {
  return meshObjectCompareById ? a.id == b.id : compareNames(a.name.ptr(), b.name.ptr()) == 0;
}

// Writes the low byte first whatever the machine's byte order and moves p past the four bytes: 258
// becomes 2, 1, 0, 0. The readInt lambda of readFromBuffer is its inverse.
void putInt(char *&p, int32_t v) {
  const uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) *p++ = char(uint8_t(u >> (8 * i)));
}

// Caps a name at the length readFromBuffer still accepts, so a longer name is stored cut off. Both
// the size sum and the writing loop of writeToBuffer use it, which keeps them in agreement.
int nameLength(const CharString &name) { return name.ptr() ? int(strnlen(name.ptr(), kMaxObjectNameBytes)) : 0; }

} // namespace

bool meshObjectLess(const MeshObjectInfo &a, const MeshObjectInfo &b) {
  return meshObjectCompareById ? a.id < b.id : compareNames(a.name.ptr(), b.name.ptr()) < 0;
}

void sortMeshObjects(MeshObjectInfo *records, int count) { quickSortBy(records, count, meshObjectLess); }

void sortNames(CharString *names, int count) { quickSortBy(names, count, nameLess); }

// Needs records sorted under the current compare setting. With ids 2, 5, 5, 9, key 5 gives 2 (the
// last of the equals), key 12 gives 4, and key 1 gives 0 although nothing matches. The caller must
// therefore check both the range and the key of the result.
int findMeshObject(const MeshObjectInfo *records, int count, const MeshObjectInfo &key) {
  if (count <= 0) return 0;
  int lo = 0, hi = count - 1;
  while (lo < hi) {
    // Rounding up makes mid greater than lo, so the branch that sets lo to mid still shrinks the
    // range; rounding down would loop forever once hi is lo + 1.
    const int mid = (lo + hi + 1) / 2;
    if (meshObjectLess(key, records[mid]))
      hi = mid - 1;
    else
      lo = mid;
  }
  if (lo == count - 1 && meshObjectLess(records[count - 1], key)) return count;
  return lo;
}

void MeshObjectList::setNumObjects(int n) {
  const int old = objects.count();
  objects.setCount(n);
  // Slots gained by growing start from the defaults (id -1, empty ranges, not selected); records
  // already there are kept.
  for (int i = old; i < objects.count(); ++i) objects[i] = MeshObjectInfo();
}

// An index outside the table is ignored, as in the two range setters below.
void MeshObjectList::addObjectCounts(int index, int a, int b) {
  if (index >= 0 && index < objects.count()) objects[index].addCounts(a, b);
}

void MeshObjectList::setObjectFaceRange(int index, int first, int end) {
  if (index >= 0 && index < objects.count()) objects[index].setFaceRange(first, end);
}

void MeshObjectList::setObjectVoxelRange(int index, int first, int end) {
  if (index >= 0 && index < objects.count()) objects[index].setVoxelRange(first, end);
}

// Clears the per-object voxel ranges too but leaves the face ranges, and keeps the list's own
// numVertices, numFaces and numVoxels.
void MeshObjectList::resetCounts() {
  totalVertices = totalFaces = 0;
  for (int i = 0; i < objects.count(); ++i) objects[i].resetCounts();
}

void MeshObjectList::updateTotals() {
  int64_t a = 0, b = 0;
  for (int i = 0; i < objects.count(); ++i) {
    a += objects[i].numVertices;
    b += objects[i].numFaces;
  }
  totalVertices = int32_t(a);
  totalFaces = int32_t(b);
}

void MeshObjectList::clear() {
  totalVertices = totalFaces = numVertices = numFaces = 0;
  for (int i = 0; i < objects.count(); ++i) objects[i].resetRanges();
  objects.setCount(0);
}

void MeshObjectList::clearSelection() {
  for (int i = 0; i < objects.count(); ++i) objects[i].selectedById = objects[i].selectedByName = 0;
}

// Names already in out take part in the sort and the removal of duplicates, so several lists can
// be gathered into one table by repeated calls.
void MeshObjectList::getObjectNames(Table<CharString> &out) const {
  for (int i = 0; i < objects.count(); ++i) out.append(objects[i].name);
  sortNames(out.data(), out.count());
  int kept = 0;
  // Sorting has put equal names side by side, so comparing with the last kept name is enough to
  // drop repeats.
  for (int i = 0; i < out.count(); ++i)
    if (kept == 0 || compareNames(out[kept - 1].ptr(), out[i].ptr()) != 0) out[kept++] = out[i];
  for (int i = kept; i < out.count(); ++i) out[i] = CharString();
  out.setCount(kept);
}

void MeshObjectList::getObjectIds(Table<int> &out) const {
  for (int i = 0; i < objects.count(); ++i) out.append(objects[i].id);
  std::sort(out.data(), out.data() + out.count());
  out.setCount(int(std::unique(out.data(), out.data() + out.count()) - out.data()));
}

// Only adds marks; callers wanting a fresh selection run clearSelection first. The flags sit
// inside the records, so marks set by name survive the second sort by id.
void MeshObjectList::markObjects(const Table<CharString> &names, const Table<int> &ids) {
  const int n = objects.count();
  if (names.count() > 0) {
    meshObjectCompareById = false;
    sortMeshObjects(objects.data(), n);
    for (int k = 0; k < names.count(); ++k) {
      MeshObjectInfo key;
      key.name = names[k];
      // The search lands on the last equal record, so walking down marks all objects sharing the
      // name. The p < n test catches the result n, given when all records are smaller than the
      // key.
      for (int p = findMeshObject(objects.data(), n, key); p >= 0 && p < n && sameKey(objects[p], key); --p)
        objects[p].selectedByName = 1;
    }
  }
  if (ids.count() > 0) {
    meshObjectCompareById = true;
    sortMeshObjects(objects.data(), n);
    for (int k = 0; k < ids.count(); ++k) {
      MeshObjectInfo key;
      key.id = ids[k];
      for (int p = findMeshObject(objects.data(), n, key); p >= 0 && p < n && sameKey(objects[p], key); --p)
        objects[p].selectedById = 1;
    }
  }
}

void MeshObjectList::buildMask(BitMask &mask, const Table<CharString> &names, const Table<int> &ids, int mode,
                               bool byVoxel) {
  const int n = byVoxel ? numVoxels : numFaces;
  if (n <= 0) return;
  // A mask that already has bits is kept, and this call only clears more of them, so the hidden
  // ranges of several calls add up.
  if (mask.bitCount == 0) mask.init(n + 1 > n ? n + 1 : n, true);
  clearSelection();
  markObjects(names, ids);
  for (int i = 0; i < objects.count(); ++i) {
    const MeshObjectInfo &o = objects[i];
    const bool selected = o.selectedById || o.selectedByName;
    const bool hidden = mode == 1 ? !selected : selected;
    if (!hidden) continue;
    // Ranges come from files: only bits the mask has are touched.
    const int first = std::max(0, byVoxel ? o.firstVoxel : o.firstFace);
    const int end = std::min(mask.bitCount, byVoxel ? o.endVoxel : o.endFace);
    for (int k = first; k < end; ++k) mask.set(k, false);
  }
}

void MeshObjectList::getVisibleCounts(int *first, int *second, const Table<CharString> &names, const Table<int> &ids,
                                      int mode) {
  // Starts from the stored totals and subtracts the hidden objects, so the totals must be current
  // (updateTotals, or a list just read). With objects of 60 and 40 faces and the first one
  // selected, mode 1 gives 60 and any other mode gives 40.
  int a = totalVertices, b = totalFaces;
  clearSelection();
  markObjects(names, ids);
  for (int i = 0; i < objects.count(); ++i) {
    const MeshObjectInfo &o = objects[i];
    const bool selected = o.selectedById || o.selectedByName;
    if (mode == 1 ? !selected : selected) {
      a -= o.numVertices;
      b -= o.numFaces;
    }
  }
  if (first) *first = a;
  if (second) *second = b;
}

ErrorChain MeshObjectList::writeToBuffer(char *buffer, int *size) {
  // The header is six 4-byte integers (24 bytes), and a record is eight of them (32 bytes) plus
  // the name without a terminator. One object called "box" needs 24 + 32 + 3 = 59 bytes.
  int64_t total = 24;
  for (int i = 0; i < objects.count(); ++i) total += 32 + nameLength(objects[i].name);
  if (total > INT_MAX)
    return ErrorChain("KUtils::MeshObjectList::writeToBuffer", -1, "Object list needs %lld bytes", (long long)total);
  // Callers ask for the size first, then pass a buffer of at least that many bytes; the capacity
  // is not checked on the second call.
  if (!buffer) {
    if (size) *size = int(total);
    return ErrorChain();
  }
  updateTotals();
  char *p = buffer;
  putInt(p, totalVertices);
  putInt(p, totalFaces);
  putInt(p, numVertices);
  putInt(p, numFaces);
  putInt(p, numVoxels);
  putInt(p, objects.count());
  for (int i = 0; i < objects.count(); ++i) {
    const MeshObjectInfo &o = objects[i];
    const int n = nameLength(o.name);
    putInt(p, o.id);
    putInt(p, n);
    if (n) memcpy(p, o.name.ptr(), size_t(n));
    p += n;
    // This order is the stored format and must match the fields array in readFromBuffer.
    for (int32_t v : {o.numVertices, o.numFaces, o.firstFace, o.endFace, o.firstVoxel, o.endVoxel}) putInt(p, v);
  }
  return ErrorChain();
}

ErrorChain MeshObjectList::readFromBuffer(const char *data, int size) {
  objects.setCount(0);
  int pos = 0;
  auto readInt = [&](int32_t &out) {
    if (!data || size - pos < 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= uint32_t(uint8_t(data[pos + i])) << (8 * i);
    pos += 4;
    out = int32_t(u);
    return true;
  };
  int32_t header[6];
  for (int32_t &h : header)
    if (!readInt(h)) return ErrorChain(kReadContext, -1, "Object list is cut short in its header");
  const int32_t count = header[5];
  // Every record takes at least 32 bytes.
  if (count < 0 || int64_t(count) * 32 > int64_t(size - pos))
    return ErrorChain(kReadContext, -1, "Object list claims %d objects in %d bytes", count, size);
  totalVertices = header[0];
  totalFaces = header[1];
  numVertices = header[2];
  numFaces = header[3];
  numVoxels = header[4];
  setNumObjects(count);
  for (int i = 0; i < count; ++i) {
    MeshObjectInfo &o = objects[i];
    int32_t length = 0;
    // Comparing length with size - pos avoids the sum pos + length, which a huge stored length
    // could overflow. A failure in any record empties the table, so no half-read list remains.
    if (!readInt(o.id) || !readInt(length) || length < 0 || length > kMaxObjectNameBytes || length > size - pos) {
      objects.setCount(0);
      return ErrorChain(kReadContext, -1, "Object list has a bad name in record %d", i);
    }
    o.name = CharString(data + pos, length);
    pos += length;
    int32_t *fields[6] = {&o.numVertices, &o.numFaces, &o.firstFace, &o.endFace, &o.firstVoxel, &o.endVoxel};
    for (int32_t *f : fields)
      if (!readInt(*f)) {
        objects.setCount(0);
        return ErrorChain(kReadContext, -1, "Object list is cut short in record %d", i);
      }
  }
  return ErrorChain();
}

int readObjectList(MeshVoxel *voxel, MeshObjectList &list, int channelId) {
  if (!voxel) return 0;
  const MeshChannel *c = voxel->getChannel(channelId);
  // Without the channel the list keeps its former contents; from here on a failure leaves it
  // without objects.
  if (!c) return 0;
  list.clear();
  const int64_t bytes = c->byteSize();
  if (!c->data || bytes > INT_MAX) return 0;
  return list.readFromBuffer(static_cast<const char *>(c->data), int(bytes)).isError() ? 0 : 1;
}

int readObjectList(MeshInterface *mesh, MeshObjectList &list, int channelId) {
  if (!mesh) return 0;
  list.clear();
  // Searching from the end finds the last preview voxel first, and its result is final: if its
  // list does not parse, earlier preview voxels are not tried.
  for (int i = mesh->getNumVoxels() - 1; i >= 0; --i) {
    if (!(mesh->getVoxelFlags(i) & VOXEL_PREVIEW)) continue;
    MeshVoxel *voxel = mesh->getVoxel(i, nullptr);
    if (!voxel) return 0;
    const int ok = readObjectList(voxel, list, channelId);
    mesh->releaseVoxel(voxel, nullptr);
    return ok;
  }
  return 0;
}

namespace {

// The channel and its mask are usable: present, with data, and a bit for every element.
MeshChannel *maskable(MeshVoxel *voxel, int id, const BitMask &mask, uint32_t elementSize) {
  if (!voxel || mask.bitCount == 0) return nullptr;
  MeshChannel *c = voxel->getChannel(id);
  // A mask longer than the channel is fine, and buildMask makes one bit more than the element
  // count. A shorter one yields null, and the filters then leave the voxel unchanged.
  if (!c || !c->data || c->elementSize != elementSize || int64_t(mask.bitCount) < int64_t(c->numElements))
    return nullptr;
  return c;
}

} // namespace

void filterFaces(MeshVoxel *voxel, const BitMask &mask) {
  MeshChannel *faces = maskable(voxel, CH_FACES, mask, 12);
  if (!faces) return;
  MeshChannel *info = voxel->getChannel(CH_FACE_INFO);
  // Face info is compacted only when it runs parallel to the faces, one 12-byte entry for each;
  // otherwise it is left as it is.
  if (info && (!info->data || info->elementSize != 12 || info->numElements != faces->numElements)) info = nullptr;
  char *f = static_cast<char *>(faces->data);
  char *fi = info ? static_cast<char *>(info->data) : nullptr;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < faces->numElements; ++i) {
    if (!mask.get(int(i))) continue;
    if (kept != i) {
      // kept never exceeds i, so a move only overwrites entries already handled. With mask bits 1,
      // 0, 1, face 2 moves into slot 1 and two faces remain.
      memmove(f + 12 * size_t(kept), f + 12 * size_t(i), 12);
      if (fi) memmove(fi + 12 * size_t(kept), fi + 12 * size_t(i), 12);
    }
    ++kept;
  }
  faces->numElements = kept;
  if (info) info->numElements = kept;
}

void filterHairs(MeshVoxel *voxel, const BitMask &mask) {
  MeshChannel *strands = maskable(voxel, CH_HAIR_STRANDS, mask, 4);
  if (!strands) return;
  MeshChannel *vertices = voxel->getChannel(CH_HAIR_VERTICES);
  if (!vertices || !vertices->data || vertices->elementSize != 12) return;
  int32_t *counts = static_cast<int32_t *>(strands->data);
  char *v = static_cast<char *>(vertices->data);
  // Walk only as far as the vertices reach; a strand past them ends the walk.
  uint32_t keptStrands = 0;
  // source is where the current strand's vertices begin and keptVertices where the next kept ones
  // go. For strands of 3, 2 and 4 vertices with the middle one masked out, the last strand moves
  // from vertex 5 to vertex 3, leaving 2 strands and 7 vertices.
  int64_t keptVertices = 0, source = 0;
  for (uint32_t i = 0; i < strands->numElements; ++i) {
    const int32_t n = counts[i];
    if (n < 0 || source + n > int64_t(vertices->numElements)) break;
    if (mask.get(int(i))) {
      counts[keptStrands++] = n;
      // The two ranges can overlap, as 5 to 8 and 3 to 6 do in that example, so memmove is
      // required rather than memcpy.
      if (keptVertices != source) memmove(v + 12 * keptVertices, v + 12 * source, 12 * size_t(n));
      keptVertices += n;
    }
    // Advances for dropped strands as well, since their vertices still take up room in the source.
    source += n;
  }
  // Strands the walk did not reach are dropped whatever their mask bit, together with the vertices
  // after the last kept one.
  strands->numElements = keptStrands;
  vertices->numElements = uint32_t(keptVertices);
}

// Compacts the position channel alone; other channels of the voxel keep their length and order.
void filterParticles(MeshVoxel *voxel, const BitMask &mask) {
  MeshChannel *positions = maskable(voxel, CH_PARTICLE_POSITIONS, mask, 12);
  if (!positions) return;
  char *p = static_cast<char *>(positions->data);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < positions->numElements; ++i) {
    if (!mask.get(int(i))) continue;
    if (kept != i) memmove(p + 12 * size_t(kept), p + 12 * size_t(i), 12);
    ++kept;
  }
  positions->numElements = kept;
}

} // namespace KUtils
