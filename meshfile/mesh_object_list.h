#pragma once

// The named objects (or material groups) of a mesh with their element counts and their
// face and voxel ranges; stored in the object-list channels 12, 36 and 37 of the preview
// voxel. Also the selection of objects by name or id and the masks built from it.

#include <cstdint>

#include "meshfile/bit_mask.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/table.h"

namespace KUtils {

class MeshVoxel;
class MeshInterface;

inline constexpr int kMaxObjectNameBytes = 1024;

struct MeshObjectInfo {
  int32_t id = -1;
  CharString name;
  int32_t numVertices = 0;
  int32_t numFaces = 0;
  int32_t firstFace = 0, endFace = 0;
  int32_t firstVoxel = 0, endVoxel = 0;
  uint8_t selectedById = 0;
  uint8_t selectedByName = 0;

  MeshObjectInfo() = default;
  MeshObjectInfo(int objectId, const char *objectName) : id(objectId), name(objectName) {}

  void setFaceRange(int first, int end) {
    firstFace = first;
    endFace = end;
  }
  void setVoxelRange(int first, int end) {
    firstVoxel = first;
    endVoxel = end;
  }
  void addCounts(int a, int b) {
    numVertices += a;
    numFaces += b;
  }
  void resetCounts() {
    numVertices = numFaces = 0;
    firstVoxel = endVoxel = 0;
  }
  void resetRanges() {
    resetCounts();
    firstFace = endFace = 0;
  }
};

// How records compare in sorts and searches: by id when set, by name otherwise. One
// setting for the process; the selection sets it before each sort and search.
extern bool meshObjectCompareById;

bool meshObjectLess(const MeshObjectInfo &a, const MeshObjectInfo &b);
void sortMeshObjects(MeshObjectInfo *records, int count);
// Position of the last record not greater than key (count when all are smaller).
int findMeshObject(const MeshObjectInfo *records, int count, const MeshObjectInfo &key);
void sortNames(CharString *names, int count);

class MeshObjectList {
public:
  MeshObjectList() = default;

  int getNumObjects() const { return objects.count(); }
  void setNumObjects(int n);
  MeshObjectInfo getObject(int index) const { return objects[index]; }
  void addObject(const MeshObjectInfo &info) { objects.append(info); }

  void setNumVertices(int n) { numVertices = n; }
  void setNumFaces(int n) { numFaces = n; }
  void setNumVoxels(int n) { numVoxels = n; }
  int getNumVertices() const { return numVertices; }
  int getNumFaces() const { return numFaces; }
  int getNumVoxels() const { return numVoxels; }
  int getTotalVertices() const { return totalVertices; }
  int getTotalFaces() const { return totalFaces; }

  void addObjectCounts(int index, int a, int b);
  void setObjectFaceRange(int index, int first, int end);
  void setObjectVoxelRange(int index, int first, int end);
  void resetCounts();
  void updateTotals();
  void clear();
  void clearSelection();

  void getObjectNames(Table<CharString> &out) const;
  void getObjectIds(Table<int> &out) const;
  // Marks the records named in names or ids; reorders the records.
  void markObjects(const Table<CharString> &names, const Table<int> &ids);
  // mode 1 keeps only the named objects visible, any other mode hides them.
  void buildMask(BitMask &mask, const Table<CharString> &names, const Table<int> &ids, int mode, bool byVoxel);
  void getVisibleCounts(int *first, int *second, const Table<CharString> &names, const Table<int> &ids, int mode);

  // With a null buffer only *size is set. Recomputes the totals.
  ErrorChain writeToBuffer(char *buffer, int *size);
  // Replaces the list with a stored one; counts and lengths are checked against size.
  ErrorChain readFromBuffer(const char *data, int size);

  int32_t totalVertices = 0;
  int32_t totalFaces = 0;
  int32_t numVertices = 0;
  int32_t numFaces = 0;
  int32_t numVoxels = 0;
  Table<MeshObjectInfo> objects{100};
};

// The list stored in a voxel's channel; 0 when the voxel is null or lacks the channel,
// or the channel does not parse.
int readObjectList(MeshVoxel *voxel, MeshObjectList &list, int channelId);
// The list of a mesh's preview voxel (the last voxel with the preview flag).
int readObjectList(MeshInterface *mesh, MeshObjectList &list, int channelId);

// Keep only the elements whose mask bit is set, in order; the counts shrink.
void filterFaces(MeshVoxel *voxel, const BitMask &mask);
void filterHairs(MeshVoxel *voxel, const BitMask &mask);
void filterParticles(MeshVoxel *voxel, const BitMask &mask);

} // namespace KUtils
