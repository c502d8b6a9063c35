/*
 * Picks the reader for a mesh file from its name alone, without touching the file. Names ending in
 * .abc go to the maker registered through setAlembicMeshFileMaker, or to a reader that refuses
 * everything while none is registered; other names get a DefMeshFile. Registration affects later
 * calls only, since readers already handed out are not replaced.
 */
#include <atomic>
#include <cctype>
#include <cstring>

#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_file.h"

namespace KUtils {

namespace {

// Stands in for the Alembic reader while none is linked in: every archive is refused.
class UnsupportedAlembicFile : public MeshFile {
public:
  int getNumVoxels() override { return 0; }
  Box getVoxelBBox(int) override { return Box(0); }
  uint32_t getVoxelFlags(int) override { return 0; }
  MeshVoxel *getVoxel(int, uint64_t *) override { return nullptr; }
  void releaseVoxel(MeshVoxel *, uint64_t *) override {}
  int getSourceKind() override { return 2; }
  int init(const char *, const char *) override { return 0; }
  int readFile(const char *name) override { return init(name, nullptr); }
  void close() override {}
  void setDetailEstimator(DetailEstimator *) override {}
};

std::atomic<AlembicMeshFileMaker> alembicMaker{nullptr};

// Only the text after the last dot counts, so "dir.v2/abc" yields "v2/abc" and is rejected by its
// length. Longer extensions are cut to 15 characters, which still cannot pass for three.
bool hasAlembicExtension(const char *name) {
  const char *dot = strrchr(name, '.');
  if (!dot) return false;
  char extension[16];
  strncpy(extension, dot + 1, 15);
  extension[15] = 0;
  return strlen(extension) == 3 && tolower(static_cast<unsigned char>(extension[0])) == 'a' &&
         tolower(static_cast<unsigned char>(extension[1])) == 'b' &&
         tolower(static_cast<unsigned char>(extension[2])) == 'c';
}

} // namespace

void setAlembicMeshFileMaker(AlembicMeshFileMaker maker) { alembicMaker = maker; }

MeshFile *newDefMeshFile(const char *fileName) {
  if (!fileName || !*fileName) return nullptr;
  if (hasAlembicExtension(fileName)) {
    // Loaded once, so the pointer tested is the pointer called even if another thread registers a
    // maker meanwhile.
    const AlembicMeshFileMaker maker = alembicMaker.load();
    return maker ? maker() : new UnsupportedAlembicFile;
  }
  return new DefMeshFile;
}

void deleteDefMeshFile(MeshFile *file) { delete file; }

} // namespace KUtils
