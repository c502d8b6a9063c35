#pragma once

// The mesh file over an Alembic archive: every polygon mesh of the archive (or of the
// object path given at open) is one voxel, built from the archive when it is asked for,
// in world space at the current frame's time. The last voxel is the preview. Frames run
// at the set rate over the time range that the meshes and their transforms are sampled in.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alembic/archive_reader.h"
#include "alembic/schemas.h"
#include "meshfile/mesh_file.h"
#include "meshfile/mesh_sets_data.h"

namespace KAlembic {

class AlembicMeshFile : public KUtils::MeshFile {
public:
  AlembicMeshFile();
  ~AlembicMeshFile() override;

  int getNumFrames() override { return frameCount; }
  void setCurrentFrame(float frame) override;
  int getNumVoxels() override;
  KUtils::Box getVoxelBBox(int index) override;
  uint32_t getVoxelFlags(int index) override;
  KUtils::MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(KUtils::MeshVoxel *voxel, uint64_t *memory) override;
  int getSourceKind() override { return 2; }
  KUtils::ErrorChain getReadError() override;

  // Opens the archive and gathers the polygon meshes under objectPath (all when null or
  // empty; "/" or "|" separate names, an "ABC/" prefix is the archive's top).
  int init(const char *fileName, const char *objectPath) override;
  int readFile(const char *fileName) override { return init(fileName, nullptr); }
  void close() override;
  void setDetailEstimator(KUtils::DetailEstimator *) override {}
  void setFps(float fps) override;
  void setPreviewFaces(int faces) override { previewFaceLimit = faces; }
  void setReadParams(KUtils::MeshFileParams &params) override;
  KUtils::ErrorChain getLastError() const override;

  // The seconds that the current frame stands for.
  double currentTime() const;
  int getStartFrame() const { return startFrame; }

  struct Mesh {
    std::vector<std::shared_ptr<const ObjectReader>> path;  // the top first, the mesh last
    std::string name;
    GeomSchema schema;
  };

private:
  void updateFrames();
  void latch(const KUtils::ErrorChain &error);
  // Builds the mesh voxel in world space; false with the reason latched when its data is
  // damaged.
  bool buildMesh(const Mesh &mesh, KUtils::MeshVoxel &voxel);
  KUtils::MeshVoxel *buildPreview();

  std::shared_ptr<const ArchiveReader> archive;
  std::vector<Mesh> meshes;
  float fps = 24.0f;
  int frameCount = 1;
  int startFrame = 0;
  float currentFrame = 0.0f;
  int previewFaceLimit = 10000;
  double firstTime = 0.0, lastTime = 0.0;
  mutable std::mutex errorMutex;
  KUtils::ErrorChain lastError;  // of the open
  KUtils::ErrorChain readError;  // the first damaged sample met while building voxels
};

// Makes ".abc" names open through AlembicMeshFile (KUtils::newDefMeshFile).
void registerAlembicMeshFile();

}  // namespace KAlembic
