// The archive level of Ogawa archives. The root group holds, in this order: the file format
// version (int32), the version of the library that wrote it (int32), the top object's group,
// the archive metadata, the time samplings and the indexed metadata.
//
// Time samplings are stored one after another: the largest sample count of the sampling
// (uint32), its time per cycle (double), the number of stored times (uint32) and the times.
// Indexed metadata are texts after a one-byte length; a metadata index of 0 means the empty
// metadata, index i the i-th text, and 255 says the metadata is stored inline instead.

#include "alembic/open_archive.h"
#include "alembic/ogawa_readers.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

const char kContext[] = "Alembic archive";
constexpr size_t kMaxIndexedMetaData = 254; // index 255 marks inline metadata

// Plain holder that openOgawa fills field by field and then hands out as a const ArchiveReader.
// The accessors dereference data unchecked, so it must be set before anyone else sees the object.
class OgawaArchive : public ArchiveReader {
public:
  const std::string &fileName() const override { return name; }
  int32_t archiveVersion() const override { return libraryVersion; }
  const MetaData &metaData() const override { return data->archiveMetaData; }
  size_t numTimeSamplings() const override { return data->timeSamplings.size(); }
  // An index past the end gives null rather than an error.
  std::shared_ptr<const TimeSampling> timeSampling(size_t i) const override {
    return i < data->timeSamplings.size() ? data->timeSamplings[i] : nullptr;
  }
  // An unknown index gives -1, which no stored count can equal because counts are unsigned 32-bit
  // values.
  int64_t maxNumSamples(size_t i) const override { return i < maxSamples.size() ? maxSamples[i] : -1; }
  std::shared_ptr<const ObjectReader> top() const override { return topObject; }

  std::string name;
  int32_t libraryVersion = 0;
  ArchiveDataPtr data;
  // Parallel to data->timeSamplings: entry i is the largest sample count of sampling i.
  std::vector<int64_t> maxSamples;
  std::shared_ptr<const ObjectReader> topObject;
};

// Appends to data and maxSamples in step, so both keep the same indices. On an error the entries
// read so far stay in them.
ErrorChain readTimeSamplings(const OgawaData &block, OgawaArchiveData &data, std::vector<int64_t> &maxSamples) {
  ByteCursor in(block.bytes, block.size);
  while (!in.atEnd()) {
    const size_t index = data.timeSamplings.size();
    uint32_t maxSample = 0, count = 0;
    double timePerCycle = 0;
    // The count is checked against the bytes left before the vector is allocated, so a damaged
    // count cannot ask for a huge one. With 24 bytes left, at most 3 times are accepted, and the
    // reads below need no check of their own.
    if (!in.readU32(maxSample) || !in.readDouble(timePerCycle) || !in.readU32(count) || count > in.left() / 8)
      return ErrorChain(kContext, 2, "time sampling %zu is truncated", index);
    std::vector<double> times(count);
    for (double &t : times) in.readDouble(t);
    TimeSampling sampling;
    ErrorChain error = TimeSampling::make(timePerCycle, std::move(times), sampling);
    if (error.isError()) return ErrorChain(error, kContext, 2, "reading time sampling %zu", index);
    data.timeSamplings.push_back(std::make_shared<const TimeSampling>(std::move(sampling)));
    maxSamples.push_back(maxSample);
  }
  // An empty block reaches this point without entering the loop.
  if (data.timeSamplings.empty()) return ErrorChain(kContext, 2, "the archive has no time sampling");
  return {};
}

ErrorChain readIndexedMetaData(const OgawaData &block, OgawaArchiveData &data) {
  // Slot 0 holds the empty metadata, so a stored index can be used directly as a position in the
  // vector.
  data.indexedMetaData.assign(1, MetaData());
  ByteCursor in(block.bytes, block.size);
  while (!in.atEnd()) {
    uint32_t length = 0;
    std::string text;
    // A length of 0 is accepted and still takes up an index, with empty metadata.
    if (!in.readU8(length) || !in.readText(length, text))
      return ErrorChain(kContext, 2, "indexed metadata %zu is truncated", data.indexedMetaData.size());
    // The size counts slot 0 too: after 254 texts it is 255, so a further text is refused before
    // it could take index 255.
    if (data.indexedMetaData.size() > kMaxIndexedMetaData)
      return ErrorChain(kContext, 2, "more than %zu indexed metadata", kMaxIndexedMetaData);
    data.indexedMetaData.push_back(MetaData::parse(text));
  }
  return {};
}

// Reads one version number; what only names it in the error messages.
ErrorChain readInt32(const OgawaGroup &root, uint64_t child, const char *what, int32_t &out) {
  OgawaData block;
  ErrorChain error = root.childData(child, block);
  if (error.isError()) return ErrorChain(error, kContext, 2, "reading the %s", what);
  // Must come before loadU32, which is given no size and so relies on the block holding four
  // bytes.
  if (block.size != 4)
    return ErrorChain(kContext, 2, "the %s has %llu bytes, not 4", what, (unsigned long long)block.size);
  out = int32_t(loadU32(block.bytes));
  return {};
}

// Builds the archive in local objects and assigns out only at the end, so a failure at any step
// leaves out as it was.
ErrorChain openOgawa(std::shared_ptr<const ByteSource> bytes, const std::string &name,
                     std::shared_ptr<const ArchiveReader> &out) {
  OgawaFile file;
  ErrorChain error = OgawaFile::open(bytes, file);
  if (error.isError()) return error;
  const OgawaGroup &root = file.root();
  // The count is tested first, so the kind checks ask only about children that exist. Children
  // after the sixth are accepted and ignored.
  if (root.numChildren() < 6 || !root.isChildData(0) || !root.isChildData(1) || !root.isChildGroup(2) ||
      !root.isChildData(3) || !root.isChildData(4) || !root.isChildData(5))
    return ErrorChain(kContext, 2, "the root group is not laid out as an Alembic archive's");
  auto archive = std::make_shared<OgawaArchive>();
  archive->name = name;
  auto data = std::make_shared<OgawaArchiveData>();
  // The three fields describe one block of memory: base and size are taken from the same object
  // that source is set to.
  data->source = bytes;
  data->base = bytes->bytes();
  data->size = bytes->size();
  int32_t fileVersion = 0;
  if ((error = readInt32(root, 0, "file version", fileVersion)).isError()) return error;
  // Only file version 0 is read; the library version below is recorded without being checked.
  if (fileVersion != 0) return ErrorChain(kContext, 2, "unsupported Alembic file version %d", fileVersion);
  if ((error = readInt32(root, 1, "library version", archive->libraryVersion)).isError()) return error;
  OgawaData block;
  if ((error = root.childData(3, block)).isError())
    return ErrorChain(error, kContext, 2, "reading the archive metadata");
  // The view points into the block, but parse copies keys and values into strings of its own.
  data->archiveMetaData = MetaData::parse(std::string_view(reinterpret_cast<const char *>(block.bytes), block.size));
  if ((error = root.childData(4, block)).isError() ||
      (error = readTimeSamplings(block, *data, archive->maxSamples)).isError())
    return ErrorChain(error, kContext, 2, "reading the time samplings");
  if ((error = root.childData(5, block)).isError() || (error = readIndexedMetaData(block, *data)).isError())
    return ErrorChain(error, kContext, 2, "reading the indexed metadata");
  // Child 2 is taken last, so the time samplings and indexed metadata are already in data when the
  // top object is made from it.
  if ((error = root.childGroup(2, data->topGroup)).isError())
    return ErrorChain(error, kContext, 2, "reading the top object");
  archive->data = data;
  ObjectHeader top;
  // The top object's name and path are fixed here rather than read from the file, and its metadata
  // is a copy of the archive's.
  top.name = "ABC";
  top.fullName = "/";
  top.metaData = data->archiveMetaData;
  if ((error = makeOgawaObject(archive->data, data->topGroup, std::move(top), 0, archive->topObject)).isError())
    return error;
  out = std::move(archive);
  return {};
}

} // namespace

// Picks the reader by the container found in the bytes, not by the file name; name is only stored
// and used in messages. The bytes pointer is dereferenced at once, so it must not be null.
ErrorChain openArchive(std::shared_ptr<const ByteSource> bytes, const std::string &name,
                       std::shared_ptr<const ArchiveReader> &out) {
  // Cleared first, so the caller holds null after any failure instead of an earlier archive.
  out.reset();
  ErrorChain error;
  switch (detectContainer(bytes->bytes(), bytes->size())) {
  case ContainerKind::Hdf5:
    return ErrorChain(kContext, 2, "%s: HDF5 Alembic archives are not supported; only Ogawa archives are read",
                      name.c_str());
  case ContainerKind::Unknown: return ErrorChain(kContext, 2, "%s is not an Alembic archive", name.c_str());
  case ContainerKind::Ogawa: break;
  }
  error = openOgawa(std::move(bytes), name, out);
  if (error.isError()) return ErrorChain(error, kContext, 2, "opening %s", name.c_str());
  return {};
}

// Maps the file and passes it to the overload above, with the path as the archive's name. A
// mapping error is returned as it is, without the "opening" message added there.
ErrorChain openArchive(const char *path, std::shared_ptr<const ArchiveReader> &out) {
  out.reset();
  std::shared_ptr<const ByteSource> bytes;
  ErrorChain error = mapFile(path, bytes);
  if (error.isError()) return error;
  return openArchive(std::move(bytes), path, out);
}

} // namespace KAlembic
