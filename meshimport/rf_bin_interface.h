#pragma once

// Reader of the chunked binary mesh files (.bin) of particle-fluid exporters: vertices,
// triangles, one UV channel and velocities, little-endian. The file has no normals; the
// converter always turns smoothing on for it, so the reader base makes them.
//
//   uint32 0xDADADADA, int32 version 4, chunks, uint32 0xDEDEDEDE
//   0xCCCCCCCC mesh:     int32 nv, nv * 3 float32, int32 nf, nf * 3 int32
//   0xCCCCCC00 UV:       int32 k, then per vertex so far: k - 1 skipped words, u v w
//   0xCCCCCC11 velocity: per vertex so far: 3 float32 (per second; divided by fps)

#include "meshimport/file_format_interface.h"

namespace KUtils {

class RFBinInterface : public FileFormatInterface {
public:
  static constexpr uint32_t kFileId = 0xDADADADA;
  static constexpr uint32_t kEndChunk = 0xDEDEDEDE;
  static constexpr uint32_t kMeshChunk = 0xCCCCCCCC;
  static constexpr uint32_t kUVChunk = 0xCCCCCC00;
  static constexpr uint32_t kVelocityChunk = 0xCCCCCC11;

  explicit RFBinInterface(ProgressCallback *progress);

protected:
  ErrorChain readFile() override;
  void readerHook() override {}

private:
  bool readInt(int32_t &value);
  template <typename Take> bool readRecords(int32_t count, int64_t recordSize, Take take);
  ErrorChain readMeshChunk();
  ErrorChain readUVChunk();
  ErrorChain readVelocityChunk();
};

} // namespace KUtils
