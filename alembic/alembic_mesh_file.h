#pragma once

// The mesh file over an Alembic archive: every polygon mesh, subdivision surface, curve
// set and point set at or below the chosen object becomes one voxel source, and a preview
// source comes last. Nothing is read at open but headers, sample counts and transforms;
// a voxel is built from the archive when it is asked for, shared by everyone who holds
// it, and freed when the last holder releases it.
//
// Frames run at the set rate from the first sample time met (frame 0) to the last;
// startFrame is the frame number that time 0 has, which the converter adds to the frame
// it was asked for.

#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alembic/alembic_voxel.h"
#include "alembic/archive_reader.h"
#include "meshfile/mesh_file.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/named_entry.h"
#include "meshfile/subdivision_params.h"

namespace KAlembic {

// What the sources read of their file while they build.
struct AlembicSettings {
  float fps = 24.0f;
  int flipNormals = 0; // 2 negates file normals, 4 reverses the winding
  int motionBlur = 0;
  int geometrySamples = 1;
  float motionInterval = 1.0f;
  float motionOffset = 0.5f;
  int smoothNormals = 0;
  float smoothAngle = 30.0f;
  int exactMotionBounds = 0;
  int previewFaces = 10000;
  int previewHairs = 1000;
  int previewParticles = 20000;
  int useFaceSets = 1;
  int applyTransforms = 1;
  int fullObjectNames = 0;
  float hairWidthMultiplier = 1.0f;
  float particleWidthMultiplier = 1.0f;
  float velocityMultiplier = 1.0f;
  std::string velocityAttrName;
  int subdivideAll = 0;
  KUtils::SubdivisionParams subdivision;
  int sortVoxels = 0;
  int detectInstances = 0;
};

class AlembicMeshFile : public KUtils::MeshFile {
public:
  AlembicMeshFile();
  ~AlembicMeshFile() override;

  int getNumFrames() override;
  void setCurrentFrame(float frame) override { currentFrame = frame; }
  int getNumVoxels() override { return int(sources.size()); }
  KUtils::Box getVoxelBBoxAtSample(int index, unsigned selector) override;
  KUtils::Box getVoxelBBox(int index) override { return getVoxelBBoxAtSample(index, 0); }
  uint32_t getVoxelFlags(int index) override;
  KUtils::MeshVoxel *getVoxelAtSample(int index, unsigned selector, uint64_t *memory, int *loadContext) override;
  KUtils::MeshVoxel *getVoxel(int index, uint64_t *memory) override {
    return getVoxelAtSample(index, 0, memory, nullptr);
  }
  void unloadVoxel(int, uint64_t *) override {}
  void releaseVoxel(KUtils::MeshVoxel *voxel, uint64_t *memory) override;
  int getSourceKind() override { return 2; }
  KUtils::NamedEntry getShader(const void *unused, int shaderId) override;
  KUtils::ErrorChain getReadError() override;

  // 1 when at least one source exists afterwards. objectPath: empty for the whole
  // archive; "/", "|" and '"' separate names; an "ABC/" prefix names the top.
  int init(const char *fileName, const char *objectPath) override;
  int readFile(const char *fileName) override { return init(fileName, ""); }
  void close() override;
  void setDetailEstimator(KUtils::DetailEstimator *) override {}
  void setFps(float fps) override;
  void setSmoothNormals(int on, float angle) override;
  void setExactMotionBounds(int on) override { settings.exactMotionBounds = on; }
  void setPreviewFaces(int n) override { settings.previewFaces = n; }
  void setPreviewHairs(int n) override { settings.previewHairs = n; }
  void setPreviewParticles(int n) override { settings.previewParticles = n; }
  void setUseFaceSets(int on) override { settings.useFaceSets = on; }
  void setFullObjectNames(int on) override { settings.fullObjectNames = on; }
  void setVoxelMask(const KUtils::BitMask &mask) override;
  void setApplyTransforms(int on) override { settings.applyTransforms = on; }
  void setHairWidthMultiplier(float m) override { settings.hairWidthMultiplier = m; }
  void setParticleWidthMultiplier(float m) override { settings.particleWidthMultiplier = m; }
  void setVoxelContext(KUtils::VoxelContext *c) override { context = c; }
  void setReadParams(KUtils::MeshFileParams &params) override;
  void setThreadManager(KUtils::ThreadManager *t) override { threadManager = t; }
  void setShaderResolver(KUtils::ShaderNameResolver *r) override { shaderResolver = r; }
  KUtils::ErrorChain getLastError() const override;
  std::vector<std::string> takeNotices() override;
  // Something the archive holds that a build leaves out (kept once, for takeNotices).
  void notice(const std::string &text);

  // Settings that only the tests and later callers set (the converter leaves them).
  void setDetectInstances(int on) { settings.detectInstances = on; }

  const AlembicSettings &getSettings() const { return settings; }
  float getStartFrame() const { return startFrame; }
  // The time and span of a frame's motion sample.
  void sampleTime(unsigned selector, double &time, float &duration) const;
  // The map index of a colour-set name (UV sets come first); -1 when unknown.
  int colourSetMapIndex(const std::string &name) const;
  // The map index of a UV set of the arbitrary parameters, by name (after the schemas' UV
  // sets); -1 when unknown.
  int uvSetMapIndex(const std::string &name) const;
  AlembicVoxel *getSource(int index) {
    return index >= 0 && index < int(sources.size()) ? sources[size_t(index)].get() : nullptr;
  }
  KUtils::DefaultMeshSetsData &getMeshSets() { return meshSets; }

  // Read by the sources while they build (under the build lock).
  KUtils::VoxelContext *context = nullptr;
  KUtils::ThreadManager *threadManager = nullptr;
  int buildingPreview = 0;
  int meshSourceCount = 0, hairSourceCount = 0, particleSourceCount = 0;
  std::string infoText;

private:
  struct CacheEntry {
    KUtils::MeshVoxel *voxel = nullptr;
    std::atomic<uint32_t> useCount{0}; // holders; bit 31 once built
  };
  using CacheKey = std::pair<int, unsigned>;
  struct KeyHash {
    size_t operator()(const CacheKey &k) const {
      return std::hash<uint64_t>()((uint64_t(uint32_t(k.first)) << 32) | k.second);
    }
  };

  void walk(const std::shared_ptr<const ObjectReader> &object, std::vector<std::shared_ptr<const ObjectReader>> &stack,
            const std::vector<std::string> &names, size_t nextName);
  void makeSource(std::vector<std::shared_ptr<const ObjectReader>> &stack);
  void number(uint32_t kind);
  void gatherUVSetIndex();
  void gatherColourSetIndex(uint32_t kind);
  void fillMeshSets();
  void latch(const KUtils::ErrorChain &error);
  void freeCache();

  AlembicSettings settings;
  double startTime = 3.4028234663852886e38;
  double endTime = -3.4028234663852886e38;
  float startFrame = 0.0f;
  float currentFrame = 1.0f;
  int shaderOffset = 0;
  int objectCount = 0;
  // UV sets of the file: the schemas' by position (maxSchemaUVSets, named uvmap1 ...), then
  // those of the arbitrary parameters by name; maxUVSets counts both.
  int maxSchemaUVSets = 0;
  int maxUVSets = 0;
  std::map<std::string, int> uvSetIndex;
  std::vector<std::string> uvSetNames;
  KUtils::DefaultMeshSetsData meshSets;
  std::map<std::string, int> colourSetIndex;
  std::vector<std::string> colourSetNames;
  std::vector<std::unique_ptr<AlembicVoxel>> sources;
  std::map<std::array<uint8_t, 16>, int> instanceDigests;
  std::vector<KUtils::NamedEntry> shaders;
  KUtils::ShaderNameResolver *shaderResolver = nullptr;
  std::shared_ptr<const ArchiveReader> archive;

  std::recursive_mutex buildLock;
  std::shared_mutex cacheLock;
  std::unordered_map<CacheKey, CacheEntry, KeyHash> voxelCache;

  mutable std::mutex errorMutex;
  KUtils::ErrorChain walkError;  // a damaged object met while opening
  uint64_t instancedObjects = 0; // objects the opening walk met through instance references
  uint64_t heldSamples = 0;      // samples of the sources' schemas and of their transforms
  KUtils::ErrorChain lastError;  // of the open, or of the last voxel that could not be built
  KUtils::ErrorChain readError;  // the first damaged sample met while building voxels
  std::vector<std::string> notices;
  std::set<std::string> noticed;
};

// Makes ".abc" names open through AlembicMeshFile (KUtils::newDefMeshFile).
void registerAlembicMeshFile();

} // namespace KAlembic
