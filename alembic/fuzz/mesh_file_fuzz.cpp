// Opens any bytes as an archive through the Alembic mesh file and builds every voxel of
// two frames and the preview, as the converter would. Seed it with the test archives and
// the damaged ones:
//   build-fuzz/fuzz/alembic_mesh_file_fuzz -max_total_time=300 corpus/ \
//       alembic/fuzz/corpus alembic/tests/data/from-alembic-tests

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alembic/alembic_mesh_file.h"

namespace {

// The mesh file opens archives by name: the input goes to one scratch file per process.
const std::string &scratchName() {
  static const std::string name = [] {
    char pattern[] = "/tmp/alembic_mesh_file_fuzz_XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return std::string(pattern);
  }();
  return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen(scratchName().c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  KAlembic::AlembicMeshFile file;
  if (!file.readFile(scratchName().c_str())) return 0;
  file.setSmoothNormals(1, 30.0f);
  file.setPreviewFaces(100);
  const int frames = file.getNumFrames();
  for (int frame : {0, frames - 1}) {
    file.setCurrentFrame(float(frame));
    for (int i = 0; i < file.getNumVoxels(); ++i) {
      (void)file.getVoxelBBox(i);
      KUtils::MeshVoxel *voxel = file.getVoxel(i, nullptr);
      file.releaseVoxel(voxel, nullptr);
    }
  }
  return 0;
}
