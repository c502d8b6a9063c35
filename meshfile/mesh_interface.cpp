#include "meshfile/mesh_interface.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "meshfile/mesh_channel.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/mem_stream.h"
#include "utils/pending_writes.h"
#include "utils/stream.h"

namespace KUtils {

namespace {

constexpr int kTableEntryBytes = 36;

bool writeAll(PStream *stream, const void *data, int length) {
  int written = 0;
  return stream->write(data, length, &written) == 0 && written == length;
}

bool readAll(PStream *stream, void *data, int length) {
  int got = 0;
  return stream->read(data, length, &got) == 0 && got == length;
}

void putLE32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putLE64(unsigned char *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t getLE32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t getLE64(const unsigned char *p) { return uint64_t(getLE32(p)) | uint64_t(getLE32(p + 4)) << 32; }

void putBox(unsigned char *p, const Box &box) {
  const float v[6] = {box.pmin.x, box.pmin.y, box.pmin.z, box.pmax.x, box.pmax.y, box.pmax.z};
  for (int i = 0; i < 6; ++i) {
    uint32_t bits;
    memcpy(&bits, &v[i], 4);
    putLE32(p + 4 * i, bits);
  }
}
Box getBox(const unsigned char *p) {
  float v[6];
  for (int i = 0; i < 6; ++i) {
    const uint32_t bits = getLE32(p + 4 * i);
    memcpy(&v[i], &bits, 4);
  }
  return Box(Vector(v[0], v[1], v[2]), Vector(v[3], v[4], v[5]));
}

void putEntry(unsigned char *p, int64_t offset, const Box &box, uint32_t flags) {
  putLE64(p, uint64_t(offset));
  putBox(p + 8, box);
  putLE32(p + 32, flags);
}

bool writeHeader(PStream *stream) {
  unsigned char head[11];
  memcpy(head, kMeshFileMagic, 7);
  putLE32(head + 7, kMeshFileVersion);
  return writeAll(stream, head, 11);
}

bool writeInt64(PStream *stream, int64_t value) {
  unsigned char b[8];
  putLE64(b, uint64_t(value));
  return writeAll(stream, b, 8);
}

bool writeUInt32(PStream *stream, uint32_t value) {
  unsigned char b[4];
  putLE32(b, value);
  return writeAll(stream, b, 4);
}

// Writes one voxel table (count, then entries) in one piece.
bool writeTable(PStream *stream, const MeshWriteEntry *entries, int count) {
  std::vector<unsigned char> bytes(4 + size_t(count) * kTableEntryBytes);
  putLE32(bytes.data(), uint32_t(count));
  for (int i = 0; i < count; ++i)
    putEntry(&bytes[4 + size_t(i) * kTableEntryBytes], entries[i].offset, entries[i].box, entries[i].flags);
  return writeAll(stream, bytes.data(), int(bytes.size()));
}

} // namespace

namespace {

// Where the payload at `offset` ends, from its channel headers and block sizes (nothing is
// decompressed); false when it runs past the end of the file.
bool payloadEnd(PStream *stream, int64_t offset, int64_t fileSize, int64_t &end) {
  unsigned char word[4];
  if (stream->seek(offset) != 0 || !readAll(stream, word, 4)) return false;
  const uint32_t count = getLE32(word);
  if (int64_t(count) > (fileSize - offset - 4) / 20) return false;
  std::vector<unsigned char> headers(size_t(count) * 16);
  if (count > 0 && !readAll(stream, headers.data(), int(headers.size()))) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char *h = &headers[size_t(i) * 16];
    MeshChannel channel;
    channel.elementSize = getLE32(h);
    channel.numElements = getLE32(h + 4);
    channel.flags = getLE32(h + 12) & ~uint32_t(CHANNEL_OWNED);
    if (!channel.readData(nullptr, stream, 1)) return false;
  }
  end = stream->tell() + 4 * int64_t(count);
  return end >= 0 && end <= fileSize;
}

} // namespace

bool readVoxelTables(PStream *stream, int64_t fileSize, std::vector<std::vector<MeshWriteEntry>> &frames,
                     bool &terminated, CharString &problem) {
  frames.clear();
  terminated = false;
  auto fail = [&problem](const char *format, auto... values) {
    char text[200];
    snprintf(text, sizeof text, format, values...);
    problem = CharString(text);
    return false;
  };
  for (;;) {
    const int64_t position = stream->tell();
    if (position < 0 || position > fileSize) return fail("its voxel tables cannot be read");
    const int64_t left = fileSize - position;
    if (left == 0) break;
    unsigned char word[4];
    if (left < 4 || !readAll(stream, word, 4))
      return fail("voxel table %zu is cut short in its count (%lld bytes left)", frames.size(), (long long)left);
    const uint32_t count = getLE32(word);
    if (count == 0) {
      terminated = true;
      break;
    }
    // A table can hold no more entries than the file has bytes for.
    if (int64_t(count) > (left - 4) / kTableEntryBytes)
      return fail("voxel table %zu claims %u voxels, more than the file holds", frames.size(), count);
    std::vector<unsigned char> bytes(size_t(count) * kTableEntryBytes);
    if (!readAll(stream, bytes.data(), int(bytes.size()))) return fail("voxel table %zu is cut short", frames.size());
    std::vector<MeshWriteEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char *e = &bytes[size_t(i) * kTableEntryBytes];
      MeshWriteEntry &entry = entries[i];
      entry.offset = int64_t(getLE64(e));
      entry.box = getBox(e + 8);
      entry.flags = getLE32(e + 32);
      if (entry.offset < 0 || entry.offset >= fileSize)
        return fail("voxel %u of table %zu lies outside the file", i, frames.size());
    }
    frames.push_back(std::move(entries));
  }
  if (frames.empty() && !terminated) return fail("the file has no voxel tables");
  // The single-frame form ends after its one table; more tables come with their end mark,
  // so a list without it is a multi-frame file that lost its last bytes. In the single-frame
  // form the payloads lie one after the other up to the table: when the last of them ends
  // short of it, the payloads of later frames sit there and the end mark and their tables
  // were cut off. (A payload that cannot be measured is damaged; loading it says so.)
  if (!terminated && frames.size() > 1)
    return fail("its %zu voxel tables end without their end mark: the file is cut short", frames.size());
  if (!terminated) {
    int64_t last = -1, end = 0;
    for (const MeshWriteEntry &entry : frames[0]) last = std::max(last, entry.offset);
    const int64_t tables = fileSize - 4 - int64_t(frames[0].size()) * kTableEntryBytes;
    if (last >= 0 && payloadEnd(stream, last, fileSize, end) && end != tables)
      return fail("its voxel table ends without the end mark and its last payload ends at byte %lld, not at the "
                  "table (%lld): the file is cut short",
                  (long long)end, (long long)tables);
  }
  struct Use {
    int64_t offset;
    size_t frame;
    size_t index;
  };
  std::vector<Use> uses;
  for (size_t f = 0; f < frames.size(); ++f)
    for (size_t i = 0; i < frames[f].size(); ++i) uses.push_back({frames[f][i].offset, f, i});
  std::sort(uses.begin(), uses.end(), [](const Use &a, const Use &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.frame != b.frame ? a.frame < b.frame : a.index < b.index;
  });
  for (size_t k = 1; k < uses.size(); ++k)
    if (uses[k].offset == uses[k - 1].offset)
      return fail("voxel %zu of table %zu names the payload of voxel %zu of table %zu again", uses[k].index,
                  uses[k].frame, uses[k - 1].index, uses[k - 1].frame);
  return true;
}

int checkMeshFileHeader(PStream *stream) {
  unsigned char head[11];
  if (!readAll(stream, head, 4)) return 0;
  if (memcmp(head, "kelo", 4) == 0) return 1;
  if (!readAll(stream, head + 4, 7) || memcmp(head, kMeshFileMagic, 7) != 0) return 0;
  return getLE32(head + 7) <= kMeshFileVersion ? 1 : 0;
}

IncrementalSave::~IncrementalSave() {
  for (int i = 0; i < frames.count(); ++i) delete frames[i];
}

void IncrementalSave::addFrame() { frames.append(new Table<MeshWriteEntry, 100>()); }

int IncrementalSave::addPayload(PMemStream &payload, const Box &box, uint32_t flags) {
  MeshWriteEntry entry;
  entry.box = box;
  entry.flags = flags;
  entry.offset = stream->tell();
  if (failed || entry.offset < 0 || payload.writeTo(*stream) != 0) {
    failed = 1;
    return 0;
  }
  currentFrame()->appendGrowing(entry);
  return 1;
}

Box MeshInterface::getVoxelBBoxAtSample(int, unsigned) { return Box(0); }

MeshVoxel *MeshInterface::getVoxelAtSample(int, unsigned, uint64_t *, int *) { return nullptr; }

void MeshInterface::unloadVoxel(int, uint64_t *) {}

NamedEntry MeshInterface::getShader(const void *, int) { return NamedEntry(); }

Box MeshInterface::getBBox() {
  Box box(0);
  for (int i = getNumVoxels() - 1; i >= 0; --i) box += getVoxelBBox(i);
  return box;
}

int MeshInterface::saveToStream(PStream *stream) {
  if (!stream || !writeHeader(stream)) return 0;
  const int64_t tablePosition = stream->tell();
  if (tablePosition < 0 || !writeInt64(stream, 0)) return 0;
  const int n = getNumVoxels();
  std::vector<int64_t> offsets(size_t(n > 0 ? n : 0));
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    offsets[size_t(i)] = stream->tell();
    MeshVoxel *voxel = getVoxel(i, nullptr);
    if (voxel) {
      ok = voxel->writeToStream(stream) == 1;
      releaseVoxel(voxel, nullptr);
    } else {
      // A source with nothing for an index still gets a well-formed entry: an empty voxel.
      ok = writeUInt32(stream, 0);
    }
    ok = ok && offsets[size_t(i)] >= 0;
  }
  if (!ok) return 0;
  const int64_t tables = stream->tell();
  std::vector<MeshWriteEntry> entries(size_t(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    entries[size_t(i)].offset = offsets[size_t(i)];
    entries[size_t(i)].box = getVoxelBBox(i);
    entries[size_t(i)].flags = getVoxelFlags(i);
  }
  if (tables < 0 || !writeTable(stream, entries.data(), n > 0 ? n : 0)) return 0;
  if (stream->seek(tablePosition) != 0 || !writeInt64(stream, tables)) return 0;
  return 1;
}

// Written beside the file and put in its place only whole: a failed save keeps the
// file that was there.
int MeshInterface::saveToFile(const char *fileName) {
  PFileStream file;
  KUtils::FileReplacement output;
  if (!fileName || output.open(fileName, file) != 0) return 0;
  const int saved = saveToStream(&file);
  const int closed = file.close();
  return saved == 1 && closed == 0 && output.commit() == 0 ? 1 : 0;
}

IncrementalSave *MeshInterface::incrementalSave_begin(PStream *stream, int append) {
  if (!stream) return nullptr;
  std::unique_ptr<IncrementalSave> save(new IncrementalSave);
  save->stream = stream;
  if (!append) {
    if (!writeHeader(stream)) return nullptr;
    save->tableOffsetPosition = stream->tell();
    if (save->tableOffsetPosition < 0 || !writeInt64(stream, 0)) return nullptr;
    save->addFrame();
    return save.release();
  }

  const int64_t size = stream->size();
  if (size < 0 || stream->seek(0) != 0 || !checkMeshFileHeader(stream)) return nullptr;
  save->tableOffsetPosition = stream->tell();
  unsigned char word[8];
  if (!readAll(stream, word, 8)) return nullptr;
  const int64_t tables = int64_t(getLE64(word));
  if (tables < 0 || tables > size || stream->seek(tables) != 0) return nullptr;
  save->previousTables = tables;
  // The old frames are kept; new voxels go into a frame of their own after a multi-frame
  // list, and into the one frame of a single-frame file.
  std::vector<std::vector<MeshWriteEntry>> frames;
  bool terminated = false;
  CharString problem;
  if (!readVoxelTables(stream, size, frames, terminated, problem)) return nullptr;
  for (const std::vector<MeshWriteEntry> &entries : frames) {
    save->addFrame();
    Table<MeshWriteEntry, 100> *frame = save->currentFrame();
    frame->setCount(int(entries.size()), true);
    for (size_t i = 0; i < entries.size(); ++i) (*frame)[int(i)] = entries[i];
  }
  if (terminated || frames.empty()) save->addFrame();
  // An append killed before its header named its tables left its payloads and tables
  // after the end mark: no table names them, so they are cut off rather than kept in the
  // file forever. Only where every payload named ends before the end mark (the layout
  // this writer makes); any other layout is left whole.
  int64_t end = size;
  if (terminated) {
    const int64_t tablesEnd = stream->tell();
    bool inside = tablesEnd > 0 && tablesEnd < size;
    for (size_t f = 0; inside && f < frames.size(); ++f)
      for (size_t i = 0; inside && i < frames[f].size(); ++i) {
        int64_t payload = 0;
        inside = payloadEnd(stream, frames[f][i].offset, size, payload) && payload <= tablesEnd;
      }
    if (inside) {
      if (stream->seek(tablesEnd) != 0 || stream->setEndOfFile() != 0) return nullptr;
      end = tablesEnd;
    }
  }
  // New payloads go after everything the file holds, and the header moves to the new
  // tables only at the very end: until then the old file stays readable as it was.
  if (stream->seek(end) != 0) return nullptr;
  return save.release();
}

int MeshInterface::incrementalSave_addVoxel(MeshVoxel *voxel, const Box *box, uint32_t flags, IncrementalSave *save) {
  if (!save || !voxel) return 0;
  Table<MeshWriteEntry, 100> *frame = save->currentFrame();
  MeshWriteEntry entry;
  entry.box = box ? *box : Box(0);
  entry.flags = flags;
  entry.offset = save->stream->tell();
  if (save->failed || entry.offset < 0 || voxel->writeToStream(save->stream) != 1) {
    save->failed = 1;
    return 0;
  }
  frame->appendGrowing(entry);
  return 1;
}

int MeshInterface::incrementalSave_newFrame(IncrementalSave *save) {
  if (!save) return 0;
  save->addFrame();
  return save->failed ? 0 : 1;
}

int MeshInterface::incrementalSave_end(IncrementalSave *save) {
  if (!save) return 0;
  std::unique_ptr<IncrementalSave> owned(save);
  PStream *stream = save->stream;
  bool ok = !save->failed;

  // A table count of 0 ends the frame list, so an empty frame in front of others would
  // hide them all: it gets one empty preview voxel instead. A save where every frame is
  // empty keeps the plain form, a single count of 0.
  bool anyVoxel = false;
  for (int f = 0; f < save->frames.count(); ++f) anyVoxel = anyVoxel || save->frames[f]->count() > 0;
  for (int f = 0; ok && anyVoxel && f < save->frames.count(); ++f) {
    if (save->frames[f]->count() > 0) continue;
    MeshWriteEntry entry;
    entry.box.init();
    entry.flags = VOXEL_PREVIEW;
    entry.offset = stream->tell();
    ok = entry.offset >= 0 && writeUInt32(stream, 0);
    save->frames[f]->append(entry);
  }

  const int64_t tables = stream->tell();
  ok = ok && tables >= 0;
  for (int f = 0; ok && f < save->frames.count(); ++f)
    ok = writeTable(stream, save->frames[f]->data(), save->frames[f]->count());
  ok = ok && writeUInt32(stream, 0) && stream->flush() == 0;
  const int64_t end = stream->tell();
  {
    // From this write on the appended data belong to the file: a process that ends now
    // must not cut them off again, nor end between the write and that knowledge.
    PendingAppend::Commit commit(ok ? save->pendingAppend : nullptr);
    ok = ok && stream->seek(save->tableOffsetPosition) == 0 && writeInt64(stream, tables) && stream->flush() == 0;
  }
  ok = ok && stream->seek(end) == 0;
  return ok ? 1 : 0;
}

int MeshInterface::incrementalSave_restoreHeader(PStream *stream, int64_t tableOffsetPosition, int64_t tables) {
  if (!stream || tableOffsetPosition < 0 || tables < 0) return 0;
  return stream->seek(tableOffsetPosition) == 0 && writeInt64(stream, tables) && stream->flush() == 0 ? 1 : 0;
}

} // namespace KUtils
