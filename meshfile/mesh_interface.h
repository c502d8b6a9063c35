#pragma once

// The source of a voxelised, possibly animated mesh. Every importer, mesh file, splitter
// and merger is one, and the base carries the .klmesh writer so that every source can
// write itself, in one shot or frame by frame.

#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/named_entry.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/table.h"

class PStream;
class PMemStream;

namespace KUtils {

class PendingAppend;

enum MeshVoxelFlags : uint32_t {
  VOXEL_MESH = 1,
  VOXEL_PREVIEW = 2,
  VOXEL_HAIR = 4,
  VOXEL_PARTICLES = 16,
};

// One voxel of an incremental save: where its payload went and what the table says.
struct MeshWriteEntry {
  Box box;
  uint32_t flags = 0;
  int64_t offset = 0;
};

// The handle of an incremental save, from incrementalSave_begin to incrementalSave_end.
struct IncrementalSave {
  Table<Table<MeshWriteEntry, 100> *, 100> frames;
  PStream *stream = nullptr; // not owned
  int64_t tableOffsetPosition = 0;
  // An append: the table offset the header held before it, which the header must name
  // again should the append fail after its end wrote the new one (-1 for a new file).
  int64_t previousTables = -1;
  // Set by the first write, seek or compression that failed; the save then reports
  // failure at every later step, so a short file is never taken for a good one.
  int failed = 0;
  // An append's undo when the process ends before the header names the new tables (set
  // by the appending writer; not owned). incrementalSave_end holds it for that write.
  PendingAppend *pendingAppend = nullptr;

  IncrementalSave() = default;
  IncrementalSave(const IncrementalSave &) = delete;
  IncrementalSave &operator=(const IncrementalSave &) = delete;
  ~IncrementalSave();
  Table<MeshWriteEntry, 100> *currentFrame() { return frames.count() ? frames[frames.count() - 1] : nullptr; }
  void addFrame();
  // Appends a voxel payload made beforehand (MeshVoxel::writeToStream into memory) as
  // the current frame's next voxel: the same bytes and entry as addVoxel would make.
  // 1, or 0 when this or an earlier step failed.
  int addPayload(PMemStream &payload, const Box &box, uint32_t flags);
};

class MeshInterface {
public:
  MeshInterface() = default;
  MeshInterface(const MeshInterface &) = delete;
  MeshInterface &operator=(const MeshInterface &) = delete;

  virtual int getNumFrames() { return 1; }
  virtual void setCurrentFrame(float) {}
  virtual int getNumVoxels() = 0;
  virtual Box getVoxelBBoxAtSample(int index, unsigned selector);
  virtual Box getVoxelBBox(int index) = 0;
  virtual uint32_t getVoxelFlags(int index) = 0;
  virtual MeshVoxel *getVoxelAtSample(int index, unsigned selector, uint64_t *memory, int *loadContext);
  virtual MeshVoxel *getVoxelWithContext(int index, uint64_t *memory, int *loadContext) {
    (void)loadContext;
    return getVoxel(index, memory);
  }
  virtual MeshVoxel *getVoxel(int index, uint64_t *memory) = 0;
  virtual void unloadVoxel(int index, uint64_t *memory);
  virtual void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) = 0;

  // The writer. Results are 1 for success and 0 (or null) for failure; a write error
  // anywhere, a full disk included, is a failure.
  virtual int saveToStream(PStream *stream);
  virtual int saveToFile(const char *fileName);
  virtual Box getBBox();
  virtual IncrementalSave *incrementalSave_begin(PStream *stream, int append);
  virtual int incrementalSave_addVoxel(MeshVoxel *voxel, const Box *box, uint32_t flags, IncrementalSave *save);
  virtual int incrementalSave_newFrame(IncrementalSave *save);
  virtual int incrementalSave_end(IncrementalSave *save);
  // Points the header of an appended file at the tables it named before the append (the
  // save's tableOffsetPosition and previousTables): what an append that failed after its
  // end must do before the appended bytes are cut off, so that the old frames read as
  // they did. 1, or 0 when the write failed.
  static int incrementalSave_restoreHeader(PStream *stream, int64_t tableOffsetPosition, int64_t tables);

  virtual ~MeshInterface() = default;
  virtual int getSourceKind() { return 0; }
  // Damaged data a reader met while it handed out voxels (readers that read their body
  // only then): the voxels given out may be incomplete and must not make a file.
  virtual ErrorChain getReadError() { return ErrorChain(); }
  virtual NamedEntry getShader(const void *unused, int materialId);
};

// The magic and version of .klmesh files; the short header form starts with "kelo".
inline constexpr char kMeshFileMagic[7] = {'k', 'l', 'm', 'e', 's', 'h', 0};
inline constexpr uint32_t kMeshFileVersion = 0x1000;

// Runs the header check at the stream's position (either header form). On success the
// stream is left at the table-offset field; 0 when the header is not a proxy mesh header.
int checkMeshFileHeader(PStream *stream);

// The voxel tables of a .klmesh file of `fileSize` bytes, read from the stream standing at
// the first table: one list of entries per frame. `terminated` tells the multi-frame form
// (the tables end with a count of 0) from the single-frame form (one table up to the end of
// the file). On a failure `problem` says what is wrong and false comes back: a table that
// claims more entries than the file holds, an offset outside the file, two entries that
// name one payload (a table of a few bytes would make a reader load the payload again and
// again), tables that stop inside a count or, more than one of them, without their end
// mark (a file cut short), and a file without tables.
bool readVoxelTables(PStream *stream, int64_t fileSize, std::vector<std::vector<MeshWriteEntry>> &frames,
                     bool &terminated, CharString &problem);

} // namespace KUtils
