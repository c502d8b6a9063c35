#pragma once

// -mergeFiles: every input becomes part of one output. `MergeMeshInterfaces` is a mesh
// source over the readers of all inputs: their mesh, hair and particle voxels in input
// order, then one preview sampled down from all their previews. UV and colour sets of
// equal name share one map channel, and shader IDs are renumbered into one space (equal
// names share an ID with -mergeShaders). Voxels are handed out with their IDs renumbered
// in channels of the merge's own; the readers' arrays are never changed.

#include <cstdint>
#include <memory>
#include <vector>

#include "meshfile/box.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_interface.h"
#include "meshimport/converter_settings.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/hash_map.h"
#include "utils/table.h"

namespace KUtils {

class MergeMeshInterfaces : public MeshInterface {
public:
  // Takes over the readers. materialNames (may be null) numbers shaders with mergeShaders.
  MergeMeshInterfaces(std::vector<MeshInterface *> inputs, int previewFaces, int previewHairs, int previewParticles,
                      int mergeShaders, HashMap<const char *, int> *materialNames);
  ~MergeMeshInterfaces() override;

  int getNumFrames() override;
  void setCurrentFrame(float t) override;
  int getNumVoxels() override { return int(voxelList.size()) + 1; }
  Box getVoxelBBox(int index) override;
  uint32_t getVoxelFlags(int index) override;
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;
  // The first input's damaged data: a merge without one of its voxels is no merge.
  ErrorChain getReadError() override;

  // The merged shader names by ID (for the tests).
  const std::vector<CharString> &getShaderNames() const { return shaderNames; }

private:
  struct Entry {
    int input;
    int voxel;
  };
  // What a handed-out voxel looked like before it was renumbered.
  struct Lent {
    MeshVoxel *voxel;
    Entry entry;
    std::vector<MeshChannel> channels;
    std::vector<void *> copies;
  };

  // taking: the inputs that have the current frame.
  void buildRemapTables(const std::vector<MeshVoxel *> &previews, const std::vector<bool> &taking);
  // Material channels of the merge's own (data in copies) for elements of the voxel that
  // have none, all of shader id.
  static void addDefaultMaterialChannels(MeshVoxel *voxel, int id, std::vector<void *> &copies);
  void buildPreview(const std::vector<MeshVoxel *> &previews);

  int previewFaces, previewHairs, previewParticles;
  Box box{0};
  std::unique_ptr<MeshVoxel> preview;
  int mergeShaders;
  std::vector<MeshInterface *> inputs;
  std::vector<Entry> voxelList;
  HashMap<const char *, int> uvSets, colorSets;
  std::vector<std::vector<int>> setRemap;    // per input: merged map channel of each set
  std::vector<CharString> shaderNames;       // by merged ID
  std::vector<std::vector<int>> shaderRemap; // per input: merged ID of each shader ID
  HashMap<const char *, int> *materialNames;
  std::vector<Lent> lent;
};

// The driver of -mergeFiles over the sorted input names.
ErrorChain mergeInputFiles(ConverterSettings &settings, const Table<CharString> &names);

} // namespace KUtils
