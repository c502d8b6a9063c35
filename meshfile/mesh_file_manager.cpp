/*
 * Shares open mesh files by name and reference count, and counts the users of the manager itself
 * in the same way. acquireMeshFile lets the caller's callback choose among the entries chained
 * under a name, then shares the open one or opens a file. Releasing the last reference closes the
 * file but keeps the entry, so a later request can reopen it. The animation and instance helpers
 * use none of this state.
 */
#include "meshfile/mesh_file_manager.h"

#include <cmath>

namespace KUtils {

void ManagedMeshFile::closeFile() {
  if (!file) return;
  file->close();
  // The callback that opened the file also deletes it, so it must live until the last release.
  if (callback) callback->deleteMeshFile(file);
  file = nullptr;
}

MeshFileManager::~MeshFileManager() {
  for (auto it = files.begin(); it != files.end(); ++it) {
    ManagedMeshFile *entry = it.value();
    while (entry) {
      ManagedMeshFile *next = entry->nextSameName;
      if (entry->file) {
        entry->file->close();
        delete entry->file;
      }
      delete entry;
      entry = next;
    }
  }
}

int MeshFileManager::acquireMeshFile(const CharString &fileName, MeshFileCallback *callback) {
  if (!callback) return 0;
  if (!fileName.ptr()) {
    callback->setResult(nullptr);
    return 1;
  }
  auto it = files.find(fileName.ptr());
  ManagedMeshFile *head = it != files.end() ? it.value() : nullptr;
  for (ManagedMeshFile *entry = head; entry; entry = entry->nextSameName) {
    if (!callback->matches(entry)) continue;
    if (entry->references > 0) {
      ++entry->references;
      callback->setResult(entry);
      return 0;
    }
    // An idle entry is reopened under the new caller's callback, which replaces the previous
    // opener.
    entry->callback = callback;
    entry->file = callback->openMeshFile(fileName.ptr());
    ++entry->references;
    callback->setResult(entry);
    return 1;
  }
  ManagedMeshFile *entry = new ManagedMeshFile;
  entry->callback = callback;
  callback->initEntry(entry);
  entry->file = callback->openMeshFile(fileName.ptr());
  entry->references = 1;
  if (head) {
    // Linking behind the head leaves the map's own value unchanged.
    entry->nextSameName = head->nextSameName;
    head->nextSameName = entry;
  } else {
    files.insert(fileName.ptr(), entry);
  }
  callback->setResult(entry);
  return 1;
}

void MeshFileManager::releaseMeshFile(ManagedMeshFile *entry) {
  if (!entry) return;
  if (--entry->references <= 0) {
    entry->references = 0;
    entry->closeFile();
  }
}

MeshFileManager *findMeshFileManager(PluginBase *host) {
  if (!host) return nullptr;
  return static_cast<MeshFileManager *>(host->getInterface(MeshFileManager::kInterfaceId));
}

MeshFileManager *getMeshFileManager(PluginBase *host) {
  if (!host) return nullptr;
  MeshFileManager *manager = findMeshFileManager(host);
  if (!manager) {
    manager = new MeshFileManager;
    host->addInterface(manager, 1);
  }
  // Each call adds a user and needs its own releaseMeshFileManager; findMeshFileManager adds none.
  ++manager->users;
  return manager;
}

void releaseMeshFileManager(PluginBase *host) {
  MeshFileManager *manager = findMeshFileManager(host);
  if (!manager) return;
  if (--manager->users <= 0) {
    // Unregistered before deletion so that the host cannot hand out a dead pointer.
    host->removeInterface(manager);
    delete manager;
  }
}

double getAnimationFrame(double time, int mode, int start, int count, double offset, double speed, double *direction) {
  if (direction) *direction = speed;
  const double t = offset + speed * (time - start);
  const double last = double(count) - 1.0;
  switch (mode) {
  case 1: return start + (t > last ? last : (t < 0.0 ? 0.0 : t));
  case 2: {
    const double period = 2.0 * count - 2.0;
    // A count of 1 gives period 0, and fmod by zero would return NaN.
    if (period <= 0.0) return start;
    double r = std::fmod(t, period);
    if (r < 0.0) r += period;
    if (r >= count) {
      r = period - r;
      if (direction) *direction = -speed;
    }
    return r + start * speed;
  }
  case 3: {
    if (direction) *direction = 0.0;
    const double f = start + offset;
    return f > last ? last : (f < 0.0 ? 0.0 : f);
  }
  default: {
    if (count <= 0) return start;
    double r = std::fmod(t, double(count));
    // fmod keeps the sign of t, so times before the start are shifted up: with count 5, t = -1
    // becomes 4, the last frame of the loop.
    if (r < 0.0) r += count;
    return r + start;
  }
  }
}

int resolveInstanceVoxel(MeshInterface *mesh, MeshVoxel **voxel, uint64_t *memory, int *loadContext) {
  if (!mesh || !voxel || !*voxel) return 0;
  int source = 0;
  if (!(*voxel)->getInstanceSource(source)) return 1;
  // The source index has already been read, because the instance voxel must not be used after its
  // release. If the lookup then fails, the caller is left with null and has nothing to release.
  mesh->releaseVoxel(*voxel, nullptr);
  // An index outside the frame gives no voxel: the mesh source checks it.
  *voxel = mesh->getVoxelWithContext(source, memory, loadContext);
  return *voxel ? 1 : 0;
}

} // namespace KUtils
