#pragma once

// The base of the readers that load a whole input file into memory before anything is
// written (particle bin, classic and JSON geometry). The derived reader fills the
// in-memory mesh in readFile; init then does what is the same for every such format:
// axis and normal flips, normal smoothing, the preview (face sampling or a simplifier),
// the velocity offset, the box and the sorting of material IDs. The voxel driver then
// pulls one mesh voxel (or one per material group), a particle voxel when there are
// particles, and the preview last; each voxel is built from the pools on demand.

#include <cstdint>
#include <memory>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_interface.h"
#include "meshfile/smoothed_normals.h"
#include "meshfile/face_info.h"
#include "utils/buffered_stream.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/file_stream.h"
#include "utils/progress_callback.h"
#include "utils/sequence_pool.h"
#include "utils/table.h"

namespace KUtils {

// The axis flips every mesh reader applies: 1 (x, z, y), 2 (x, z, -y), 3 (z, y, x).
inline Vector flipAxes(const Vector &v, int mode) {
  switch (mode) {
  case 1: return Vector(v.x, v.z, v.y);
  case 2: return Vector(v.x, v.z, -v.y);
  case 3: return Vector(v.z, v.y, v.x);
  default: return v;
  }
}

// The map channel of vertex colours read beside texture coordinates: the colour sets
// follow the UV sets, so the colours take the channel after the texture coordinates', or
// channel 0 when a mesh has none. Past the last map channel there is none (-1).
inline int vertexColourMapChannel(bool hasUVs, int uvMapChannel) {
  const int channel = hasUVs ? uvMapChannel + 1 : 0;
  return channel <= kLastMapChannel ? channel : -1;
}

// Normal-flip bits of init's flipFlags.
enum NormalFlipBits { FLIP_VERTEX_NORMALS = 2, FLIP_FACE_NORMALS = 4 };

// Material-ID modes.
enum MaterialIdMode { MATERIAL_IDS_OFF = 0, MATERIAL_IDS_ON = 1, MATERIAL_IDS_SPLIT_GROUPS = 2 };

// One UVW channel or colour set: one value per vertex, or per triangle corner through the
// reader's shared corner-index pool.
struct AttributeChannel {
  int perCorner = 0;
  LockedSequencePool<Vector> values{20000};
  CharString name;
};

struct ShaderRecord {
  int32_t id = 0;
  char name[256] = {};
};

struct ParticleData {
  LockedSequencePool<Vector> positions{20000};
  LockedSequencePool<Vector> velocities{20000};
  LockedSequencePool<Vector> colors{20000};
  LockedSequencePool<float> widths{20000};
  LockedSequencePool<int32_t> materialIDs{20000};

  // Positions present, a width for each, and every other list empty or complete.
  bool isUsable() const;
};

// What the geometry readers throw from their parsing steps; readFile turns it into an
// error chain of code 2.
class FileFormatError {
public:
  explicit FileFormatError(const char *format, ...) __attribute__((format(printf, 2, 3)));
  const char *what() const { return message; }

private:
  char message[512];
};

class FileFormatInterface : public MeshInterface {
public:
  explicit FileFormatInterface(ProgressCallback *progress);
  ~FileFormatInterface() override;

  ErrorChain init(const char *fileName, float scale, int smoothNormals, float smoothAngle, int flipFlags,
                  int mapChannel, float fps, int previewFaces, int axisFlip, int materialIDMode, float velocityOffset,
                  int sortMaterialIDs, float particleWidthMultiplier, int previewParticles, int previewType);
  void setExporterInfo(const CharString &info) { exporterInfo = info; }

  int getNumVoxels() override { return int(voxels.size()); }
  Box getVoxelBBox(int) override { return meshBox; }
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;
  // A voxel that could not be built (out of memory): the file must not be made without it.
  ErrorChain getReadError() override { return voxelError; }

  // Tokenizers over lineBuffer for line-based readers.
  int readWord(char *buffer, int size);
  int readFloat(float *value);

  void freeMeshData();

  // What the mesh looks like after init (for the tests and the listing).
  int getPreviewFaceCount() const { return previewFaceCount; }
  int getPreviewVertexCount() const { return previewVertexCount; }
  int getMaterialIdMode() const { return materialIDMode; }
  const Box &getMeshBox() const { return meshBox; }

protected:
  // Fills the in-memory mesh from `stream`. An empty chain means success.
  virtual ErrorChain readFile() = 0;
  virtual void readerHook() = 0;

  // Normal smoothing over the point and triangle pools; an angle above 0 makes corner
  // groups (normals indexed by normalFaces), else one normal per vertex.
  void computeSmoothNormals(float angle);

  // Reading helpers for binary formats: the bytes the stream still holds, and an exact
  // read (false at the end of the data).
  int64_t bytesLeft();
  bool readExact(void *buffer, int64_t length);

  std::vector<MeshVoxel> voxels;
  PFileStream fileStream;
  PBufferedStream stream;
  std::vector<std::unique_ptr<AttributeChannel>> uvwChannels;
  LockedSequencePool<Vector> points{20000};
  LockedSequencePool<Vector> normals{20000};
  LockedSequencePool<Vector> velocities{20000};
  LockedSequencePool<IndexTriple> faces{20000};
  LockedSequencePool<IndexTriple> normalFaces{20000};
  LockedSequencePool<IndexTriple> uvwFaces{20000};
  LockedSequencePool<int32_t> materialIDs{20000};
  Table<ShaderRecord> shaders{100};
  std::vector<std::unique_ptr<AttributeChannel>> colorChannels;
  LockedSequencePool<IndexTriple> colorFaces{20000};
  int hasUVW = 0;
  int hasNormals = 0;
  int normalsPerCorner = 0;
  int hasVelocities = 0;
  int hasMaterialIDs = 0;
  int previewParticleLimit = 0;
  float particleWidthMultiplier = 1.0f;
  ParticleData particles;
  ProgressCallback *progress = nullptr;
  char lineBuffer[4096] = {};
  int lineNumber = 0;
  int lineCursor = 0;
  // The input's name, for a failure met after init (out of memory while a voxel is built).
  CharString inputName;
  CharString exporterInfo;
  int groupFaceCount = 0;
  std::vector<uint8_t> groupFaceMask;
  int mapChannel = 1;
  int previewFaceLimit = 0;
  float scale = 1.0f;
  float fps = 24.0f;
  int materialIDMode = 0;
  int sortMaterialIDs = 0;
  Box meshBox{0};
  int previewVertexCount = 0;
  int previewFaceCount = 0;
  Vector *previewVertices = nullptr;
  IndexTriple *previewFaceIndices = nullptr;
  FaceInfo *previewFaceInfo = nullptr;

private:
  ErrorChain checkMesh();
  ErrorChain voxelError;
  void flipMesh(int flipFlags, int axisFlip);
  void buildPreview(int previewType);
  void sampleFaces();
  void applyVelocityOffset(float velocityOffset);
  void computeMeshBox();
  void sortShaders();
  void freePreview();

  bool buildPreviewVoxel(MeshVoxel *voxel);
  bool buildParticleVoxel(MeshVoxel *voxel);
  bool buildMeshVoxel(MeshVoxel *voxel, int index);
  bool addChannelPair(MeshVoxel *voxel, SequencePool<Vector> &values, SequencePool<IndexTriple> *ownFaces, int valueId,
                      int faceId);
  bool isGroupFace(int face) const { return (groupFaceMask[size_t(face) / 8] >> (face % 8)) & 1; }
};

} // namespace KUtils
