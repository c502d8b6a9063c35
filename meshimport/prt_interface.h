#pragma once

// Reader of PRT particle files (.prt) as a mesh source of two voxels that it builds at
// init and keeps: every particle (positions, widths, velocities, colours) and a thinned
// preview of positions and widths with the object list and the mesh sets.
//
//   header: 8 bytes mark, int32 header length, 32 bytes signature, int32 version,
//           int64 particle count, further header bytes (version > 0), 4 reserved bytes,
//           int32 channel count, int32 definition length, 44 bytes per channel
//           (name[32], int32 type, int32 arity, int32 byte offset in the record)
//   then a zlib stream of count x record-size bytes, all little-endian.

#include <cstdint>

#include "meshfile/box.h"
#include "meshfile/mesh_interface.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"

namespace KUtils {

struct PrtParams {
  int previewParticles = 10000;
  float widthMultiplier = 1.0f;
  float velocityScale = 1.0f / 30.0f; // per second -> per frame
  int axisFlip = 0;                   // 1 (x, z, y), 2 (x, z, -y), 3 (z, y, x)
};

// Data types of PRT channels: 0-2 signed integers, 3-5 floats, 6-8 unsigned integers of
// 2, 4 and 8 bytes; 9 and 10 single bytes.
int prtTypeSize(int type);
// IEEE binary16 to float, subnormals read as signed zeros.
float prtHalfToFloat(uint16_t bits);

class PrtInterface : public MeshInterface {
public:
  PrtInterface() = default;
  ~PrtInterface() override;

  ErrorChain init(const char *fileName, const PrtParams &params);
  // Reaches the preview only when set before init.
  void setExporterInfo(const CharString &info) { exporterInfo = info; }

  int getNumVoxels() override { return 2; }
  Box getVoxelBBox(int index) override { return index == 0 ? particleBox : previewBox; }
  uint32_t getVoxelFlags(int index) override { return index == 1 ? VOXEL_PREVIEW : VOXEL_PARTICLES; }
  MeshVoxel *getVoxel(int index, uint64_t *memory) override;
  void unloadVoxel(int, uint64_t *) override {}
  void releaseVoxel(MeshVoxel *, uint64_t *) override {}

private:
  void freeVoxels();

  MeshVoxel *particleVoxel = nullptr;
  MeshVoxel *previewVoxel = nullptr;
  Box particleBox{0};
  Box previewBox{0};
  CharString exporterInfo;
};

} // namespace KUtils
