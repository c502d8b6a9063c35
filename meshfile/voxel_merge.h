#pragma once

// Merging of a source's voxels before they are split (-mergeVoxels): every mesh voxel into
// one mesh voxel, every hair voxel into one hair voxel, every particle voxel into one
// particle voxel, so that the splitters cut across the whole scene instead of within each
// object. Each voxel's first motion transform is baked into its geometry, face and strand
// indices are re-based, and channels that some voxels lack are padded with zeros. The
// merged voxels are offered as a mesh source of their own.

#include <cstdint>
#include <memory>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "meshfile/mesh_object_list.h"
#include "utils/progress_callback.h"

namespace KUtils {

class VoxelMerge : public MeshInterface {
public:
  VoxelMerge(MeshInterface *source, ProgressCallback *progress);
  ~VoxelMerge() override;

  // Merges every source voxel whose flags share a bit with kind (1 mesh, 4 hair,
  // 16 particles); appends a merged voxel when anything was merged.
  void mergeVoxels(int kind);
  // The three kinds in turn, each followed by its object list (any list may be null).
  int mergeAll(MeshObjectList *meshes, MeshObjectList *hairs, MeshObjectList *particles);
  // A list of two or more objects becomes the one object "merged_objects".
  static void mergeObjectList(MeshObjectList *list);

  int getNumVoxels() override { return int(merged.size()); }
  Box getVoxelBBox(int index) override;
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  // The merged data is freed: each merged voxel can be read once.
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

private:
  struct Merged {
    Box box{0};
    uint32_t flags = 0;
    MeshVoxel voxel;
  };

  MeshInterface *source;
  ProgressCallback *progress;
  std::vector<std::unique_ptr<Merged>> merged;
};

} // namespace KUtils
