// Opens any bytes as an archive through the Alembic mesh file and builds every voxel of
// two frames and the preview, as the converter would. Seed it with the test archives and
// the damaged ones:
//   build-fuzz/fuzz/alembic_mesh_file_fuzz -max_total_time=300 corpus/ \
//       alembic/fuzz/corpus alembic/tests/data/from-alembic-tests

#include <cstddef>
#include <cstdint>
#include <string>

#include "alembic/alembic_mesh_file.h"
#include "utils/fuzz_input_file.h"

// The mesh file opens archives by name: the input goes to a file in the process's scratch folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input = fuzzinput::writeInput("input.abc", data, size);
  if (input.empty()) return 0;
  KAlembic::AlembicMeshFile file;
  if (!file.readFile(input.c_str())) return 0;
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
