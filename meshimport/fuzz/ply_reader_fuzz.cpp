// libFuzzer target: the PLY reader on arbitrary bytes, every face block pulled in order,
// then the preview, and each mesh voxel cut by the mesh splitter. Nothing may crash,
// overrun or allocate without bound.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "meshfile/voxel_subdivider.h"
#include "meshimport/ply_interface.h"

namespace {

// The scratch file that every input of the run is written to; removed at exit.
struct ScratchFile {
  ScratchFile() {
    char path[] = "/tmp/kelo-ply-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0)
      close(fd);
    name = path;
  }
  ~ScratchFile() { unlink(name.c_str()); }
  std::string name;
};

const std::string &scratchFile() {
  static const ScratchFile file;
  return file.name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &name = scratchFile();
  FILE *f = fopen(name.c_str(), "wb");
  if (!f)
    return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  KUtils::PlyInterface ply(nullptr);
  ply.setFacesPerVoxel(5);
  if (ply.init(name.c_str(), 1.0f, 7, int(size % 4)) != 0)
    return 0;
  const int n = ply.getNumVoxels();
  for (int i = 0; i < n; ++i) {
    KUtils::MeshVoxel *v = ply.getVoxel(i, nullptr);
    if (!v)
      continue;
    KUtils::VoxelSubdivider split(nullptr);
    split.subdivideVoxel(v, 2);
    for (int p = 0; p < split.getNumVoxels(); ++p)
      split.releaseVoxel(split.getVoxel(p, nullptr), nullptr);
    split.freeOrder();
    ply.releaseVoxel(v, nullptr);
  }
  return 0;
}
