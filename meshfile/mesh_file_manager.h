#pragma once

// Sharing of open mesh files between the users of one plug-in host, by file name and
// reference count, plus two helpers for such users: the frame of an animation and the
// resolution of instance voxels.

#include <cstdint>

#include "meshfile/mesh_file.h"
#include "utils/char_string.h"
#include "utils/hash_map.h"
#include "utils/plugin_base.h"
#include "utils/table.h"

namespace KUtils {

struct ManagedMeshFile;

// Implemented by the user of the manager: it decides which entries match a request and
// opens and deletes the files.
class MeshFileCallback {
public:
  virtual void initEntry(ManagedMeshFile *entry) = 0;
  virtual void setResult(ManagedMeshFile *entry) = 0;
  virtual int matches(ManagedMeshFile *entry) = 0;
  virtual MeshFile *openMeshFile(const char *fileName) = 0;
  virtual void deleteMeshFile(MeshFile *file) = 0;

protected:
  ~MeshFileCallback() = default;
};

struct ManagedMeshFile {
  int32_t references = 0;
  MeshFile *file = nullptr;
  MeshFileCallback *callback = nullptr;
  CharString text;
  int32_t value = 0;
  Table<CharString> texts[3] = {Table<CharString>(100), Table<CharString>(100), Table<CharString>(100)};
  Table<int64_t> values[3] = {Table<int64_t>(100), Table<int64_t>(100), Table<int64_t>(100)};
  ManagedMeshFile *nextSameName = nullptr; // further entries under the same file name

  void closeFile();
};

class MeshFileManager : public PluginInterface {
public:
  static constexpr int64_t kInterfaceId = 2014041177;

  MeshFileManager() = default;
  ~MeshFileManager() override;

  int64_t getInterfaceID() override { return kInterfaceId; }
  PluginBase *getPlugin() override { return nullptr; }
  const char *getInterfaceName() override { return "EXT_MESH_FILE_MANAGER"; }

  // 1 when a file was opened for the request, 0 when an open entry was shared.
  int acquireMeshFile(const CharString &fileName, MeshFileCallback *callback);
  void releaseMeshFile(ManagedMeshFile *entry);

  int32_t users = 0;

private:
  HashMap<const char *, ManagedMeshFile *> files;
};

MeshFileManager *getMeshFileManager(PluginBase *host);
MeshFileManager *findMeshFileManager(PluginBase *host);
void releaseMeshFileManager(PluginBase *host);

// Frame of a mesh file at a time: mode 1 once, 2 ping-pong, 3 still, other values loop.
double getAnimationFrame(double time, int mode, int start, int count, double offset, double speed, double *direction);
// Replaces an instance voxel (channel 48) by the voxel it repeats; 1 on success.
int resolveInstanceVoxel(MeshInterface *mesh, MeshVoxel **voxel, uint64_t *memory, int *loadContext);

} // namespace KUtils
