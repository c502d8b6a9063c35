#pragma once

// The readers of Ogawa archives behind the interfaces of archive_reader.h. Private to the
// alembic folder.

#include <memory>
#include <string>
#include <vector>

#include "alembic/archive_reader.h"
#include "alembic/ogawa_container.h"

namespace KAlembic {

// Damaged archives could nest objects or compounds without end (or loop through instance
// references); deeper nesting than these is refused.
constexpr int kMaxObjectDepth = 256;
constexpr int kMaxCompoundDepth = 256;
constexpr int kMaxInstanceDepth = 16;

// What every reader of one archive shares.
struct OgawaArchiveData {
  std::shared_ptr<const ByteSource> source;
  const uint8_t *base = nullptr;
  uint64_t size = 0;
  std::vector<MetaData> indexedMetaData; // entry 0 is the empty metadata
  std::vector<std::shared_ptr<const TimeSampling>> timeSamplings;
  OgawaGroup topGroup;
  MetaData archiveMetaData;
};

using ArchiveDataPtr = std::shared_ptr<const OgawaArchiveData>;

// A little-endian cursor over one data block; every read is checked against its end.
class ByteCursor {
public:
  ByteCursor(const uint8_t *bytes, uint64_t size) : p(bytes), end(bytes + size) {}
  uint64_t left() const { return uint64_t(end - p); }
  bool atEnd() const { return p == end; }
  bool readU8(uint32_t &out);
  bool readU32(uint32_t &out);
  // A size of 1, 2 or 4 bytes, as the size hint of a property header says.
  bool readSized(int bytes, uint32_t &out);
  bool readDouble(double &out);
  bool readText(uint64_t length, std::string &out);

private:
  const uint8_t *p;
  const uint8_t *end;
};

// The object stored in group, with the given header. Reads its child headers and digests.
KUtils::ErrorChain makeOgawaObject(const ArchiveDataPtr &archive, const OgawaGroup &group, ObjectHeader header,
                                   int depth, std::shared_ptr<const ObjectReader> &out);

// The compound stored in group. path names it in errors ("/obj/.geom").
KUtils::ErrorChain makeOgawaCompound(const ArchiveDataPtr &archive, const OgawaGroup &group, PropertyHeader header,
                                     std::string path, int depth, std::shared_ptr<const CompoundPropertyReader> &out);

} // namespace KAlembic
