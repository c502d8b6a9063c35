#pragma once

// Reader of Wavefront object files (.obj) as a mesh source of two voxels: the whole mesh
// and a preview. The file is read once at init, line by line: vertices, texture vertices,
// normals, polygons split into fans (their inner edges hidden in the face info), and per
// triangle its texture and normal index triples and its smoothing group and material.
// Materials are numbered through a name map that the converter fills from the .mtl file
// beside the input; names the map lacks get the next numbers in order of first use.

#include <cstdint>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "meshfile/smoothed_normals.h"
#include "meshfile/face_info.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/hash_map.h"
#include "utils/progress_callback.h"
#include "utils/table.h"

namespace KUtils {

class TextLineReader;

class ObjInterface : public MeshInterface {
public:
  explicit ObjInterface(ProgressCallback *progress);
  ~ObjInterface() override;

  // flipFlags: 2 negates the file's vertex normals, 4 turns every face around. axisFlip:
  // 1 (x, z, y), 2 (x, z, -y), 3 (z, y, x). previewType: 0 face sampling, 1 clustering,
  // 2 edge collapse, 3 combined. The material map (name -> id 0..n-1) may be null.
  ErrorChain init(const char *fileName, float scale, int smoothNormals, int flipFlags, int mapChannel,
                  HashMap<const char *, int> *materialMap, int previewFaces, int axisFlip, int previewType);
  void setExporterInfo(const CharString &info) { exporterInfo = info; }

  // The corners of the face text after "f", as 0-based indices appended to the tables
  // (texture and normal tables may be null). Returns the number of corners, or -1 when a
  // token is not a corner or an index lies outside the counts read so far. namedTexture and
  // namedNormal (may be null) are set when a corner gives a texture or normal number.
  static int parseFaceCorners(const char *text, std::vector<int32_t> &vertexIndices,
                              std::vector<int32_t> *textureIndices, std::vector<int32_t> *normalIndices,
                              int vertexCount, int normalCount, int textureCount, bool *namedTexture = nullptr,
                              bool *namedNormal = nullptr);

  int getNumVoxels() override { return int(voxels.size()); }
  Box getVoxelBBox(int) override { return meshBox; }
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;
  // A voxel that could not be built (out of memory): the file must not be made without it.
  ErrorChain getReadError() override { return voxelError; }

  // What init read (for the tests and the benchmark).
  const std::vector<Vector> &getPoints() const { return points; }
  const std::vector<Vector> &getTextureVertices() const { return uvw; }
  const std::vector<Vector> &getNormals() const { return normals; }
  const std::vector<IndexTriple> &getFaces() const { return faces; }
  const std::vector<IndexTriple> &getTextureFaces() const { return uvwFaces; }
  const std::vector<IndexTriple> &getNormalFaces() const { return normalFaces; }
  const std::vector<FaceInfo> &getFaceInfo() const { return faceInfo; }
  const Table<CharString> &getMaterialNames() const { return materialNames; }
  bool hasTextures() const { return hasUVW != 0; }
  bool hasVertexNormals() const { return hasNormals != 0; }
  bool hasFaceInfo() const { return !faceInfo.empty(); }
  const std::vector<Vector> &getVertexColours() const { return colours; }
  int getPreviewFaceCount() const { return previewFaceCount; }

private:
  ErrorChain voxelError;
  ErrorChain readLines(TextLineReader &lines, float scale, int flipFlags, int axisFlip,
                       HashMap<const char *, int> &materialMap);
  void validateLists();
  void computeNormals();
  void buildPreview(int previewType);
  void freePreview();
  bool buildPreviewVoxel(MeshVoxel *voxel);
  void buildMeshVoxel(MeshVoxel *voxel);

  std::vector<MeshVoxel> voxels;
  std::vector<Vector> points;
  std::vector<Vector> uvw;
  std::vector<Vector> normals;
  std::vector<IndexTriple> faces;
  std::vector<IndexTriple> normalFaces;
  std::vector<IndexTriple> uvwFaces;
  std::vector<FaceInfo> faceInfo;
  // One per vertex when the file gives vertex colours ("v x y z r g b"), else empty.
  std::vector<Vector> colours;
  int hasUVW = 0;
  int hasNormals = 0;
  int mapChannel = 1;
  int hasMaterialIDs = 0;
  Table<CharString> materialNames{100};
  ProgressCallback *progress = nullptr;
  int previewFaceLimit = 0;
  CharString exporterInfo;
  // The input's name, for a failure met after init (out of memory while a voxel is built).
  CharString inputName;
  Box meshBox{0};
  int previewVertexCount = 0;
  int previewFaceCount = 0;
  Vector *previewVertices = nullptr;
  IndexTriple *previewFaceIndices = nullptr;
};

} // namespace KUtils
