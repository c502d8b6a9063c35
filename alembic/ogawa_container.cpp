#include "alembic/ogawa_container.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "utils/file_mapping.h"
#include "utils/file_replacement.h"
#include "utils/mm_file_stream.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

const char kContext[] = "Ogawa container";
constexpr uint64_t kDataBit = uint64_t(1) << 63;

class MappedFile : public ByteSource {
public:
  ~MappedFile() override { mapping.releaseView(view); }
  const uint8_t *bytes() const override { return static_cast<const uint8_t *>(view->data()); }
  uint64_t size() const override { return length; }

  PFileMapping mapping;
  PMMFileStream *view = nullptr;
  uint64_t length = 0;
};

class CopiedBytes : public ByteSource {
public:
  const uint8_t *bytes() const override { return data.data(); }
  uint64_t size() const override { return data.size(); }
  std::vector<uint8_t> data;
};

// Groups and data blocks start with an 8-byte count; the error where it cannot be read.
ErrorChain countOutsideFile(const char *what, uint64_t position, uint64_t fileSize) {
  if (position > fileSize || fileSize - position < 8)
    return ErrorChain(kContext, 2, "%s at %llu lies past the end of the file (%llu bytes)", what,
                      (unsigned long long)position, (unsigned long long)fileSize);
  return {};
}

} // namespace

ErrorChain mapFile(const char *path, std::shared_ptr<const ByteSource> &out) {
  // Checked through an open that never waits: a pipe would hold a plain open until a
  // writer came, and a device such as /dev/zero has no end to map.
  int fd = -1;
  if (const int code = KUtils::openRegularInput(path, fd); code != 0) {
    if (code == KUtils::kNotRegularFile) return ErrorChain(kContext, 1, "%s is not a regular file", path);
    return ErrorChain(kContext, 1, "cannot open %s: %s", path, KUtils::fileOpenErrorText(code).c_str());
  }
  struct stat st;
  const bool empty = fstat(fd, &st) == 0 && st.st_size == 0;
  ::close(fd);
  if (empty) return ErrorChain(kContext, 2, "%s is empty, not an Alembic archive", path);
  // The mapping opens the name again, as what it is now: it too never waits and takes only
  // a regular file with content.
  auto file = std::make_shared<MappedFile>();
  if (!file->mapping.open(path, GENERIC_READ, true))
    return ErrorChain(kContext, 1, "cannot open %s: it is no longer a regular file with content", path);
  // The size is taken from the open handle: the file may have changed since stat.
  struct stat opened;
  if (fstat(file->mapping.getHandle(), &opened) != 0 || opened.st_size <= 0)
    return ErrorChain(kContext, 1, "cannot read the size of %s", path);
  file->length = uint64_t(opened.st_size);
  file->view = file->mapping.createView(0, opened.st_size);
  if (!file->view) return ErrorChain(kContext, 1, "cannot map %s into memory", path);
  file->mapping.close(); // the view keeps the pages
  out = std::move(file);
  return {};
}

std::shared_ptr<const ByteSource> copyBytes(const void *data, size_t size) {
  auto copy = std::make_shared<CopiedBytes>();
  copy->data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  return copy;
}

ErrorChain OgawaFile::groupAt(const uint8_t *base, uint64_t fileSize, uint64_t position, OgawaGroup &out) {
  out = OgawaGroup();
  out.base = base;
  out.fileSize = fileSize;
  if (position == 0) return {}; // the empty group
  if (ErrorChain error = countOutsideFile("group", position, fileSize); error.isError()) return error;
  const uint64_t count = loadU64(base + position);
  if (count > (fileSize - position - 8) / 8)
    return ErrorChain(kContext, 2, "group at %llu claims %llu children, more than the file holds",
                      (unsigned long long)position, (unsigned long long)count);
  out.children = base + position + 8;
  out.count = count;
  out.pos = position;
  return {};
}

ErrorChain OgawaFile::dataAt(const uint8_t *base, uint64_t fileSize, uint64_t position, OgawaData &out) {
  out = OgawaData();
  if (position == 0) return {}; // the empty data block
  if (ErrorChain error = countOutsideFile("data", position, fileSize); error.isError()) return error;
  const uint64_t size = loadU64(base + position);
  if (size > fileSize - position - 8)
    return ErrorChain(kContext, 2, "data at %llu claims %llu bytes, more than the file holds",
                      (unsigned long long)position, (unsigned long long)size);
  out.bytes = base + position + 8;
  out.size = size;
  out.position = position;
  return {};
}

ErrorChain OgawaGroup::childGroup(uint64_t i, OgawaGroup &out) const {
  if (i >= count)
    return ErrorChain(kContext, 2, "group at %llu has no child %llu", (unsigned long long)pos, (unsigned long long)i);
  const uint64_t value = childValue(i);
  if (value & kDataBit)
    return ErrorChain(kContext, 2, "child %llu of the group at %llu is data, not a group", (unsigned long long)i,
                      (unsigned long long)pos);
  if (value != 0 && value >= pos)
    return ErrorChain(kContext, 2, "child %llu of the group at %llu points forward to %llu", (unsigned long long)i,
                      (unsigned long long)pos, (unsigned long long)value);
  return OgawaFile::groupAt(base, fileSize, value, out);
}

ErrorChain OgawaGroup::childData(uint64_t i, OgawaData &out) const {
  if (i >= count)
    return ErrorChain(kContext, 2, "group at %llu has no child %llu", (unsigned long long)pos, (unsigned long long)i);
  const uint64_t value = childValue(i);
  if (!(value & kDataBit))
    return ErrorChain(kContext, 2, "child %llu of the group at %llu is a group, not data", (unsigned long long)i,
                      (unsigned long long)pos);
  return OgawaFile::dataAt(base, fileSize, value & ~kDataBit, out);
}

// Every group hangs below exactly one parent, as writers store them: a group listed twice
// (by two parents, or twice by one) would let a walk of a few kilobytes reach one object
// along as many paths as it likes. Each distinct group lists its children in 8 bytes apiece,
// so a scan that meets more children than the file has room for has met some group twice;
// the scan stops there, and otherwise the groups it met are checked for repeats. The scan
// holds one position per group: no more than the file's size in memory.
ErrorChain OgawaFile::checkGroupTree(const OgawaGroup &root) {
  const uint64_t budget = root.fileSize / 8;
  uint64_t childrenSeen = 0;
  std::vector<uint64_t> seen, pending{root.pos};
  while (!pending.empty()) {
    OgawaGroup group;
    if (ErrorChain error = groupAt(root.base, root.fileSize, pending.back(), group); error.isError()) return error;
    pending.pop_back();
    if (group.pos == 0) continue;
    seen.push_back(group.pos);
    childrenSeen += group.count;
    if (childrenSeen > budget)
      return ErrorChain(kContext, 2, "groups are listed by more than one parent (the group at %llu among them)",
                        (unsigned long long)group.pos);
    for (uint64_t i = 0; i < group.count; ++i) {
      if (!group.isChildGroup(i)) continue;
      OgawaGroup child;
      if (ErrorChain error = group.childGroup(i, child); error.isError()) return error;
      pending.push_back(child.pos);
    }
  }
  std::sort(seen.begin(), seen.end());
  const auto twice = std::adjacent_find(seen.begin(), seen.end());
  if (twice != seen.end())
    return ErrorChain(kContext, 2, "the group at %llu is listed by more than one parent", (unsigned long long)*twice);
  return {};
}

ErrorChain OgawaFile::open(std::shared_ptr<const ByteSource> source, OgawaFile &out) {
  out = OgawaFile();
  const uint8_t *base = source->bytes();
  const uint64_t size = source->size();
  if (size < 16 || std::memcmp(base, "Ogawa", 5) != 0) return ErrorChain(kContext, 2, "no Ogawa header");
  if (base[5] != 0xff) return ErrorChain(kContext, 2, "the archive was not finished by its writer (not frozen)");
  const uint16_t version = uint16_t(base[6] << 8 | base[7]);
  if (version != 1) return ErrorChain(kContext, 2, "unsupported Ogawa version %u", version);
  ErrorChain error = groupAt(base, size, loadU64(base + 8), out.rootGroup);
  if (error.isError()) return ErrorChain(error, kContext, 2, "reading the root group");
  if ((error = checkGroupTree(out.rootGroup)).isError()) return error;
  out.bytes = std::move(source);
  out.version = version;
  return {};
}

ContainerKind detectContainer(const uint8_t *bytes, uint64_t size) {
  if (size >= 5 && std::memcmp(bytes, "Ogawa", 5) == 0) return ContainerKind::Ogawa;
  // HDF5 looks for its signature at 0 and at every power of two from 512 (a user block may
  // come first).
  static const uint8_t kHdf5[8] = {0x89, 'H', 'D', 'F', 0x0d, 0x0a, 0x1a, 0x0a};
  for (uint64_t at = 0; at <= size && size - at >= 8; at = at ? at * 2 : 512)
    if (std::memcmp(bytes + at, kHdf5, 8) == 0) return ContainerKind::Hdf5;
  return ContainerKind::Unknown;
}

} // namespace KAlembic
