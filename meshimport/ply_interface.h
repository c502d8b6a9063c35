#pragma once

// Reader of PLY polygon files (ascii and both binary byte orders) as a mesh source: vertex
// positions, normals (nx ny nz), texture coordinates (per vertex as u v, s t, texture_u
// texture_v or texture_s texture_t, or per face corner in a face list "texcoord") and
// colours (red green blue, or diffuse_red ...), and the polygons of the "face" element.
//
// The header and every vertex are read at init; the faces are read only when the voxel
// driver asks for a mesh voxel, straight from the stream, one block at a time, so memory
// holds the vertices and one block of triangles. Polygons are fan-triangulated; their
// inner edges are hidden through the face-info channel. While the faces stream past,
// an even sample of them is copied into the preview, which is therefore complete only
// after the last mesh voxel was read.

#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "utils/buffered_stream.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/file_stream.h"
#include "utils/progress_callback.h"
#include "utils/table.h"

namespace KUtils {

// Scalar types of PLY properties. Names that are none of these read nothing.
enum PlyType {
  PLY_UNKNOWN = 0,
  PLY_CHAR = 1,
  PLY_UCHAR = 2,
  PLY_SHORT = 3,
  PLY_USHORT = 4,
  PLY_INT = 5,
  PLY_UINT = 6,
  PLY_FLOAT = 7,
  PLY_DOUBLE = 8,
};

int plyTypeOfName(const char *name);
// Bytes of a value of the type in binary data (0 for an unknown type).
int plyTypeSize(int type);

struct PlyProperty {
  CharString name;
  int type = PLY_UNKNOWN; // scalar type, or the item type of a list
  int isList = 0;
  int countType = PLY_UNKNOWN;
};

struct PlyElement {
  CharString name;
  int64_t count = 0;
  int firstProperty = 0;
  int endProperty = 0;
};

class PlyInterface : public MeshInterface {
public:
  enum InitResult { PLY_OK = 0, PLY_CANNOT_OPEN = 1, PLY_BAD_FORMAT = 2 };
  enum DataFormat { PLY_ASCII = 0, PLY_BINARY_BIG_ENDIAN = 1, PLY_BINARY_LITTLE_ENDIAN = 2 };

  static constexpr int kFacesPerVoxel = 50000000;
  static constexpr int kStreamBufferSize = 10485760;

  explicit PlyInterface(ProgressCallback *progress);
  ~PlyInterface() override;

  // 0 success, 1 the file cannot be opened, 2 not a PLY mesh this reader accepts (the
  // reason is in getError). Axis flips: 1 (x, z, y), 2 (x, z, -y), 3 (z, y, x).
  int init(const char *fileName, float scale, int previewFaces, int axisFlip);
  // The same for size bytes read from source, which stays the caller's and must outlive
  // the reader; a source in memory needs no read buffer of its own.
  int initFromStream(PStream *source, int64_t size, float scale, int previewFaces, int axisFlip);
  void setExporterInfo(const CharString &info) { exporterInfo = info; }
  // Faces per mesh voxel, counted in polygons of the file; before init.
  void setFacesPerVoxel(int n) { facesPerVoxel = n > 0 ? n : 1; }
  // The map channel of the texture coordinates (0 to 99); before init.
  void setMapChannel(int channel) { mapChannel = channel; }
  // The preview is sampled from a pass of its own over the faces at init, so that it (and the
  // names of the UV and colour sets it carries) is there before the faces are read: a merge
  // asks every input for its preview first. Before init; the faces are then read twice.
  void samplePreviewAtInit() { previewAtInit = true; }

  // Why init or the reading of a face block failed; empty while everything is fine.
  // Faces are read while the driver writes, so a damaged body shows here afterwards.
  const ErrorChain &getError() const { return lastError; }
  ErrorChain getReadError() override { return lastError; }
  // The failure in getError is the machine's (out of memory), not the file's.
  bool ranOutOfMemory() const { return memoryFailed; }

  const Vector *getVertices() const { return vertices.data(); }
  const Vector *getVertexColors() const { return vertexColors.empty() ? nullptr : vertexColors.data(); }
  const Vector *getVertexUVs() const { return vertexUVs.empty() ? nullptr : vertexUVs.data(); }
  bool hasFaceTexcoords() const { return faceTexcoordProperty >= 0; }
  const Table<PlyProperty> &getProperties() const { return properties; }

  int getNumVoxels() override { return int(voxels.size()); }
  Box getVoxelBBox(int) override { return meshBox; }
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

private:
  // Input bytes: small chunks taken from the buffered stream, so that single values
  // cost no virtual call. One character can be put back.
  int nextChar();
  void putBack(int c) {
    pushBack = c;
    --consumed;
  }
  bool readBytes(void *out, int n);
  int64_t bytesLeft() const { return fileSize - consumed; }

  bool readHeader();
  bool readHeaderLine(CharString &line);
  int readStart(PStream *source, int64_t size, float scale, int previewFaces, int axisFlip);
  bool checkCounts();

  // Values. Each returns false after latching an error (end of data, no number).
  bool readNumber(int type, double &out);
  bool readInteger(int type, int64_t &out);
  bool readAsciiToken(char *token, int size);
  bool readListCount(const PlyProperty &p, int64_t itemBytesAtLeast, int64_t &count);
  bool skipProperty(const PlyProperty &p);
  bool skipElement(const PlyElement &e);

  bool readVertices();
  // Reads the next face block into the voxel's face channel; false on a body error.
  bool readFaceBlock(int block, MeshVoxel *voxel);
  bool readFace(const PlyProperty *indexList, const PlyProperty *texcoordList, std::vector<int64_t> &corners,
                std::vector<double> &texcoords);
  bool hasUVs() const { return !vertexUVs.empty() || faceTexcoordProperty >= 0; }
  void addPreviewTriangle(int a, int b, int c);
  // The preview of a second reader of the file, after reading all of its faces.
  void samplePreview(const char *fileName, float scale, int previewFaces, int axisFlip);

  void fail(const char *context, const char *format, ...) __attribute__((format(printf, 3, 4)));

  std::vector<MeshVoxel> voxels;
  PFileStream fileStream;
  PBufferedStream stream;
  PStream *input = nullptr; // stream, or the caller's source
  int dataFormat = PLY_ASCII;
  Table<PlyElement> elements{100};
  Table<PlyProperty> properties{100};
  ProgressCallback *progress = nullptr;
  int previewFaceLimit = 0;
  CharString exporterInfo;
  Box meshBox{0};
  int64_t vertexCount = 0;
  int64_t faceCount = 0;
  std::vector<Vector> vertices;
  std::vector<Vector> vertexColors;
  std::vector<Vector> vertexNormals;
  std::vector<Vector> vertexUVs;
  std::vector<Vector> previewVertices;
  std::vector<int32_t> previewFaceIndices;
  int previewFaceCount = 0;
  bool previewAtInit = false;
  bool previewSampled = false; // the preview came from a pass of its own: the blocks add none

  float scale = 1.0f;
  int axisFlip = 0;
  int facesPerVoxel = kFacesPerVoxel;
  int vertexElement = -1;
  int faceElement = -1;
  int faceIndexProperty = -1;
  int faceTexcoordProperty = -1;
  int mapChannel = 1;
  int colourChannel = 0;
  int nextFaceBlock = 0;
  int64_t facesRead = 0;
  ErrorChain lastError;
  bool memoryFailed = false;
  const char *valueContext = "KUtils::PlyInterface::init";

  std::vector<unsigned char> chunk;
  int chunkPos = 0;
  int chunkFill = 0;
  int pushBack = -1;
  int64_t consumed = 0;
  int64_t fileSize = 0;
  int64_t dataStart = 0;
};

} // namespace KUtils
