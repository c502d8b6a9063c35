/*
 * Turns the named UV, colour and shader sets of a mesh into one flat blob and back, and keeps such
 * names in memory. Writing and reading go through the virtual accessors, so they serve other
 * implementations too. A writer calls writeToBuffer twice, first for the size and then for the
 * bytes. UV and colour sets sit in tables addressed by position; shader sets sit in a map keyed by
 * id, whose gaps the blob fills with empty names.
 */
#include "meshfile/mesh_sets_data.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/format_text.h"

namespace KUtils {

namespace {

const char *const kReadContext = "KUtils::MeshSetsData::readFromBuffer";

// Shader ids beyond this keep their sets in memory but get no slot in the blob, which
// is positional: a stray huge material id must not make it gigabytes long.
constexpr int kMaxShaderIdSpan = 1 << 20;

// A null name counts as empty. Both passes of writeToBuffer measure with this, so the reported
// size and the written bytes agree on where a long name is cut.
int storedLength(const char *name) {
  if (!name) return 0;
  const size_t n = strnlen(name, kMaxMeshSetNameBytes);
  return int(n);
}

void putInt(char *&p, int32_t v) {
  const uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) *p++ = char(uint8_t(u >> (8 * i)));
}

// Reads forward through a buffer it does not own, keeping pos_ between 0 and a non-negative size_.
// After a failed read the caller must give up, since the position may already be past the length.
class Cursor {
public:
  Cursor(const char *data, int size) : data_(data), size_(size) {}
  bool readInt(int32_t &out) {
    if (!data_ || size_ - pos_ < 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= uint32_t(uint8_t(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    out = int32_t(u);
    return true;
  }
  // A count of items that each take at least minBytes more.
  bool readCount(int32_t &out, int minBytes) {
    // The product is taken in 64 bits: a count of 2000000000 at 4 bytes would wrap in 32 and pass
    // the test. Callers size tables from the count, so it is bounded by the bytes left first.
    return readInt(out) && out >= 0 && int64_t(out) * minBytes <= int64_t(size_ - pos_);
  }
  bool readName(std::string &out) {
    int32_t n = 0;
    if (!readInt(n) || n < 0 || n > size_ - pos_) return false;
    out.assign(data_ + pos_, size_t(n));
    pos_ += n;
    return true;
  }

private:
  const char *data_;
  int size_;
  int pos_ = 0;
};

} // namespace

ErrorChain MeshSetsData::writeToBuffer(char *buffer, int *size) {
  const int counts[3] = {getNumSets(MESH_SET_UV), getNumSets(MESH_SET_COLOR), std::max(0, getShaderIdSpan())};
  // 16 covers the three counts and the shader marker. One UV set named "uv" and nothing else gives
  // 16 + 4 + 2 = 22.
  int64_t total = 16;
  for (int type = 0; type < 3; ++type)
    for (int i = 0; i < counts[type]; ++i) total += 4 + storedLength(getSetName(type, i));
  if (total > INT_MAX)
    return ErrorChain("KUtils::MeshSetsData::writeToBuffer", -1, "Mesh sets need %lld bytes", (long long)total);
  if (!buffer) {
    if (size) *size = int(total);
    return ErrorChain();
  }
  char *p = buffer;
  for (int type = 0; type < 3; ++type) {
    if (type == MESH_SET_SHADER) putInt(p, 1);
    putInt(p, counts[type]);
    for (int i = 0; i < counts[type]; ++i) {
      const char *name = getSetName(type, i);
      const int n = storedLength(name);
      putInt(p, n);
      if (n) memcpy(p, name, size_t(n));
      p += n;
    }
  }
  return ErrorChain();
}

ErrorChain MeshSetsData::readFromBuffer(const char *buffer, int size) {
  Cursor cursor(buffer, size);
  std::string name;
  for (int type = 0; type < 2; ++type) {
    int32_t count = 0;
    if (!cursor.readCount(count, 4))
      return ErrorChain(kReadContext, -1, "Mesh sets data is cut short or has a bad set count");
    // Sized before the names arrive, because DefaultMeshSetsData drops a UV or colour name whose
    // index is outside the count. A later failure leaves the sets read so far in place.
    setNumSets(type, count);
    for (int i = 0; i < count; ++i) {
      if (!cursor.readName(name)) return ErrorChain(kReadContext, -1, "Mesh sets data is cut short in a set name");
      setSetName(type, i, name.c_str());
    }
  }
  int32_t marker = 0;
  if (!cursor.readInt(marker))
    return ErrorChain(kReadContext, -1, "Mesh sets data is cut short before its shader sets");
  if (!marker) {
    setNumSets(MESH_SET_SHADER, 0);
    return ErrorChain();
  }
  int32_t count = 0;
  if (!cursor.readCount(count, 4))
    return ErrorChain(kReadContext, -1, "Mesh sets data is cut short or has a bad shader count");
  setNumSets(MESH_SET_SHADER, count);
  for (int k = 0; k < count; ++k) {
    if (!cursor.readName(name)) return ErrorChain(kReadContext, -1, "Mesh sets data is cut short in a shader name");
    setSetName(MESH_SET_SHADER, k, name.c_str());
  }
  return ErrorChain();
}

DefaultMeshSetsData::DefaultMeshSetsData(const DefaultMeshSetsData &other) : MeshSetsData() { *this = other; }

DefaultMeshSetsData &DefaultMeshSetsData::operator=(const DefaultMeshSetsData &other) {
  // Without this test a self-assignment would empty the names it is about to copy.
  if (this == &other) return *this;
  shaderNames.clear();
  shaderNames.reset();
  for (auto it = other.shaderNames.begin(); it != other.shaderNames.end(); ++it)
    shaderNames.insert(it.key(), it.value());
  uvNames.assign(other.uvNames);
  colorNames.assign(other.colorNames);
  return *this;
}

void DefaultMeshSetsData::clearSets() {
  shaderNames.clear();
  shaderNames.reset();
  uvNames.freeMem();
  colorNames.freeMem();
}

int DefaultMeshSetsData::getNumSets(int type) {
  if (type == MESH_SET_SHADER) return shaderNames.count();
  Table<CharString> *t = tableOf(type);
  return t ? t->count() : 0;
}

void DefaultMeshSetsData::setNumSets(int type, int count) {
  Table<CharString> *t = tableOf(type);
  if (!t || count < 0) return;
  // Shrinking from 5 to 3 empties entries 3 and 4 while they are still in range; growing back
  // empties them after setCount, so added entries start blank.
  for (int i = count; i < t->count(); ++i) (*t)[i] = CharString();
  const int old = t->count();
  t->setCount(count);
  for (int i = old; i < count; ++i) (*t)[i] = CharString();
}

const char *DefaultMeshSetsData::getSetName(int type, int index) {
  if (type == MESH_SET_SHADER) {
    auto it = shaderNames.find(index);
    return it == shaderNames.end() ? nullptr : it.value().ptr();
  }
  Table<CharString> *t = tableOf(type);
  if (!t || index < 0 || index >= t->count()) return nullptr;
  return (*t)[index].ptr();
}

void DefaultMeshSetsData::setSetName(int type, int index, const char *name) {
  if (type == MESH_SET_SHADER) {
    // The first name given to a shader id stays; later ones are ignored.
    if (shaderNames.find(index) == shaderNames.end()) shaderNames.insert(index, name ? CharString(name) : CharString());
    return;
  }
  Table<CharString> *t = tableOf(type);
  if (!t || index < 0 || index >= t->count()) return;
  CharString &entry = (*t)[index];
  // A caller may pass back the pointer that getSetName gave out. That case is left alone, so the
  // string is not assigned from its own buffer.
  if (!name)
    entry = CharString();
  else if (name != entry.ptr())
    entry = name;
}

void DefaultMeshSetsData::addDefaultShaderSet() { addShaderSet(0, kDefaultShaderName); }

void DefaultMeshSetsData::addShaderSet(int id, const char *name) {
  if (shaderNames.find(id) == shaderNames.end()) shaderNames.insert(id, name ? CharString(name) : CharString());
}

void DefaultMeshSetsData::addShaderSet(int id) {
  if (shaderNames.find(id) != shaderNames.end()) return;
  char text[256];
  // Ids count from 0 and names from 1, so id 0 becomes mtl1.
  formatString(text, sizeof(text), "mtl%i", id + 1);
  shaderNames.insert(id, CharString(text));
}

void DefaultMeshSetsData::addUVSets(int n) {
  for (int i = 1; i <= n; ++i) {
    char text[64];
    formatString(text, sizeof(text), "uvmap%i", i);
    uvNames.append(CharString(text));
  }
}

// A null name matches an entry whose pointer is null. Shader sets have no table, so asking for
// them gives -1.
int DefaultMeshSetsData::findSet(int type, const char *name) {
  Table<CharString> *t = tableOf(type);
  if (!t) return -1;
  for (int i = 0; i < t->count(); ++i) {
    const char *p = (*t)[i].ptr();
    if (!name ? !p : (p && strcmp(p, name) == 0)) return i;
  }
  return -1;
}

int DefaultMeshSetsData::addUVSet(const char *name) {
  const int found = findSet(MESH_SET_UV, name);
  if (found >= 0) return found;
  uvNames.append(name ? CharString(name) : CharString());
  return uvNames.count() - 1;
}

int DefaultMeshSetsData::addColorSet(const char *name) {
  const int found = findSet(MESH_SET_COLOR, name);
  if (found >= 0) return found;
  colorNames.append(name ? CharString(name) : CharString());
  return colorNames.count() - 1;
}

// Ids 0 and 5 give a span of 6, so the blob holds six names, four of them empty. Negative ids and
// those from 1048576 up do not count.
int DefaultMeshSetsData::getShaderIdSpan() {
  int span = 0;
  for (auto it = shaderNames.begin(); it != shaderNames.end(); ++it)
    if (it.key() >= 0 && it.key() < kMaxShaderIdSpan) span = std::max(span, it.key() + 1);
  return span;
}

} // namespace KUtils
