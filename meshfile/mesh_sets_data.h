#pragma once

// Names of a mesh's UV sets, colour sets and shader (material) sets, and their blob in
// the mesh-sets channel: counts and length-prefixed names, little-endian int32, no
// terminators, names cut to 1024 bytes.

#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/hash_map.h"
#include "utils/table.h"

namespace KUtils {

enum MeshSetType { MESH_SET_UV = 0, MESH_SET_COLOR = 1, MESH_SET_SHADER = 2 };

inline constexpr int kMaxMeshSetNameBytes = 1024;
// The shader set of a mesh whose file names no material, and the colour set of vertex
// colours read from a file that gives them no name of their own.
inline constexpr const char *kDefaultShaderName = "default";
inline constexpr const char *kVertexColourSetName = "Color";

class MeshSetsData {
public:
  virtual int getNumSets(int type) = 0;
  virtual void setNumSets(int type, int count) = 0;
  virtual const char *getSetName(int type, int index) = 0;
  virtual void setSetName(int type, int index, const char *name) = 0;

  // With a null buffer only *size is set; otherwise the blob goes into buffer, which
  // must hold *size bytes from a first call.
  ErrorChain writeToBuffer(char *buffer, int *size);
  // Never reads past size: a count or length that runs past it is an error.
  ErrorChain readFromBuffer(const char *buffer, int size);

protected:
  MeshSetsData() = default;
  ~MeshSetsData() = default;
  // The number of shader ids the blob must cover (ids 0 .. n-1). Shader ids need not be
  // contiguous, so an implementation that knows its largest id says so here.
  virtual int getShaderIdSpan() { return getNumSets(MESH_SET_SHADER); }
};

class DefaultMeshSetsData : public MeshSetsData {
public:
  DefaultMeshSetsData() = default;
  DefaultMeshSetsData(const DefaultMeshSetsData &other);
  DefaultMeshSetsData &operator=(const DefaultMeshSetsData &other);
  virtual ~DefaultMeshSetsData() = default;

  int getNumSets(int type) override;
  void setNumSets(int type, int count) override;
  const char *getSetName(int type, int index) override;
  void setSetName(int type, int index, const char *name) override;

  void addDefaultShaderSet();
  void addShaderSet(int id, const char *name);
  void addShaderSet(int id);
  void addUVSets(int n);
  int findSet(int type, const char *name);
  int addUVSet(const char *name);
  int addColorSet(const char *name);
  Table<CharString> &getUVSetNames() { return uvNames; }
  Table<CharString> &getColorSetNames() { return colorNames; }
  // Every list emptied; the shader map back to its first size.
  void clearSets();

protected:
  int getShaderIdSpan() override;

private:
  Table<CharString> *tableOf(int type) { return type == 0 ? &uvNames : (type == 1 ? &colorNames : nullptr); }

  HashMap<int, CharString> shaderNames;
  Table<CharString> uvNames{100};
  Table<CharString> colorNames{100};
};

} // namespace KUtils
