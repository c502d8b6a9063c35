#pragma once

// The reader of .klmesh files. Only the voxel tables are read at open; a voxel's payload
// is read the first time someone asks for it, shared while its use count is held and
// freed when the last user lets go. Voxel loads and releases may come from many threads.

#include <atomic>
#include <cstdint>

#include "meshfile/bit_mask.h"
#include "meshfile/mesh_file.h"
#include "meshfile/mesh_sets_data.h"
#include "utils/error_chain.h"
#include "utils/file_stream.h"
#include "utils/hash_map.h"
#include "utils/locks.h"

namespace KUtils {

class DefMeshFile : public MeshFile {
public:
  // Bit of the use word that says the payload is in memory; the low bits count users.
  static constexpr uint32_t kLoadedBit = 0x80000000u;
  // Bit of a voxel's flags that setVoxelMask sets for hidden voxels.
  static constexpr uint32_t kMaskedFlag = 0x80000000u;

  struct VoxelEntry {
    int64_t offset = 0;
    Box box{0};
    uint32_t flags = 0;
    float detail = 0.0f;
    std::atomic<uint32_t> useWord{0};
    std::atomic<MeshVoxel *> voxel{nullptr};
  };

  DefMeshFile();
  ~DefMeshFile() override;

  int getNumFrames() override { return frameCount; }
  void setCurrentFrame(float time) override;
  int getNumVoxels() override;
  Box getVoxelBBoxAtSample(int index, unsigned selector) override;
  Box getVoxelBBox(int index) override { return getVoxelBBoxAtSample(index, 0); }
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxelAtSample(int index, unsigned selector, uint64_t *memory, int *loadContext) override;
  MeshVoxel *getVoxelWithContext(int index, uint64_t *memory, int *loadContext) override {
    return getVoxelAtSample(index, 0, memory, loadContext);
  }
  MeshVoxel *getVoxel(int index, uint64_t *memory) override { return getVoxelWithContext(index, memory, nullptr); }
  void unloadVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;
  int getSourceKind() override { return 1; }
  NamedEntry getShader(const void *unused, int materialId) override;

  int init(const char *fileName, const char *objectPath) override;
  int readFile(const char *fileName) override { return init(fileName, nullptr); }
  void close() override;
  void setDetailEstimator(DetailEstimator *estimator) override;
  void setVoxelMask(const BitMask &mask) override;
  void setPreviewFaceMask(const BitMask &mask) override { faceMask = mask; }
  void setPreviewStrandMask(const BitMask &mask) override { strandMask = mask; }
  void setVoxelContext(VoxelContext *context) override { voxelContext = context; }
  void setPreviewParticleMask(const BitMask &mask) override { particleMask = mask; }
  void setReadParams(MeshFileParams &params) override;
  void setShaderResolver(ShaderNameResolver *resolver) override { shaderResolver = resolver; }

  // Why the last open or voxel load failed (empty after a success).
  ErrorChain getLastError() const override;
  // The first voxel since the open that could not be loaded, and why.
  ErrorChain getReadError() override;
  int getCurrentFrame() const { return currentFrame; }
  float getFrameFraction() const { return frameFraction; }

private:
  struct Frame {
    int32_t count = 0;
    VoxelEntry *entries = nullptr;
  };

  VoxelEntry *entryAt(int index) const;
  int findPreview();
  void setError(int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
  static uint64_t freeVoxel(MeshVoxel *voxel);

  Frame *frames = nullptr;
  int32_t frameCount = 0;
  PFileStream stream;
  SpinLock streamLock;
  int32_t currentFrame = 0;
  float frameFraction = 0.0f;
  BitMask faceMask, strandMask, particleMask;
  HashMap<int, NamedEntry> materialShaders;
  DefaultMeshSetsData meshSets;
  std::atomic<int> shadersBuilt{0};
  SpinLock shaderLock;
  DetailEstimator *detailEstimator = nullptr;
  VoxelContext *voxelContext = nullptr;
  ShaderNameResolver *shaderResolver = nullptr;
  mutable SpinLock errorLock;
  ErrorChain lastError;
  ErrorChain firstVoxelError;
};

} // namespace KUtils
