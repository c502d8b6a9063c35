#pragma once

// The Ogawa container under an Alembic archive: a 16-byte header ("Ogawa", a frozen byte,
// a big-endian format version and the position of the root group), then groups and data
// blocks that refer to each other by 64-bit file positions.
//
// A group is a uint64 child count followed by that many uint64 child values. The top bit of a
// child value says whether it names a data block (set) or a group (clear); the other bits are
// its position, where 0 stands for an empty group or an empty data block. A data block is a
// uint64 byte count followed by the bytes.
//
// Nothing here copies file bytes: groups and data blocks are views into one shared byte
// buffer (normally a read-only mapping of the file), checked against its size before use.
// Every object is immutable once made, so any number of threads may read one container.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/error_chain.h"

namespace KAlembic {

// The bytes of one archive. The buffer stays alive as long as any view that came from it.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual const uint8_t *bytes() const = 0;
  virtual uint64_t size() const = 0;
};

// Maps the file read-only; the error names the file when it cannot be opened or mapped.
KUtils::ErrorChain mapFile(const char *path, std::shared_ptr<const ByteSource> &out);
// Takes a copy of the bytes (tests and the fuzz target).
std::shared_ptr<const ByteSource> copyBytes(const void *data, size_t size);

inline uint64_t loadU64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v; // Ogawa is little-endian, as is every host this builds for
}
inline uint32_t loadU32(const uint8_t *p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the Ogawa reader assumes a little-endian host");

// A sized data block: a view of its bytes. An empty block has size 0.
struct OgawaData {
  const uint8_t *bytes = nullptr;
  uint64_t size = 0;
  uint64_t position = 0; // of the block's size field; 0 for the empty block
};

// A group: a view of its child values.
class OgawaGroup {
public:
  OgawaGroup() = default;

  uint64_t numChildren() const { return count; }
  bool isChildData(uint64_t i) const { return i < count && (childValue(i) >> 63) != 0; }
  bool isChildGroup(uint64_t i) const { return i < count && (childValue(i) >> 63) == 0; }

  // The child group at i. It must lie before this group in the file: writers put every
  // group after its children, so a position at or after the parent's can only come from
  // a damaged file and would let a walk run in circles.
  KUtils::ErrorChain childGroup(uint64_t i, OgawaGroup &out) const;
  KUtils::ErrorChain childData(uint64_t i, OgawaData &out) const;

private:
  friend class OgawaFile;
  uint64_t childValue(uint64_t i) const { return loadU64(children + 8 * i); }

  const uint8_t *base = nullptr; // start of the file
  uint64_t fileSize = 0;
  const uint8_t *children = nullptr;
  uint64_t count = 0;
  uint64_t pos = 0;
};

class OgawaFile {
public:
  // Checks the header, the root group and that no group is listed by two parents (or twice
  // by one). Errors say what is wrong with the bytes.
  static KUtils::ErrorChain open(std::shared_ptr<const ByteSource> source, OgawaFile &out);

  const OgawaGroup &root() const { return rootGroup; }

  // Reads a group or data block at a position, bounds-checked against the file.
  static KUtils::ErrorChain groupAt(const uint8_t *base, uint64_t fileSize, uint64_t position, OgawaGroup &out);
  static KUtils::ErrorChain dataAt(const uint8_t *base, uint64_t fileSize, uint64_t position, OgawaData &out);

private:
  static KUtils::ErrorChain checkGroupTree(const OgawaGroup &root);

  std::shared_ptr<const ByteSource> bytes;
  OgawaGroup rootGroup;
  uint16_t version = 0;
};

// The container signatures this reader tells apart.
enum class ContainerKind { Ogawa, Hdf5, Unknown };
ContainerKind detectContainer(const uint8_t *bytes, uint64_t size);

} // namespace KAlembic
