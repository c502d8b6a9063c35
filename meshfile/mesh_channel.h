#pragma once

// One typed array of a voxel: element size, count, channel id, the id of the channel
// that indexes it, flags and the data. The same 16 header bytes (without the pointer)
// are what a .klmesh payload stores per channel.

#include <cstdint>
#include <climits>

class PStream;

namespace KUtils {

class MeshVoxel;

enum MeshChannelFlags : uint32_t {
  CHANNEL_PER_VERTEX = 0x1,
  CHANNEL_INDEX = 0x2,
  CHANNEL_PLAIN = 0x4,
  CHANNEL_FACE_INFO = 0x8,
  CHANNEL_COMPRESSED = 0x10,
  CHANNEL_MESH_SETS = 0x20,
  CHANNEL_POINT_CLOUD = 0x40,
  CHANNEL_LEVEL_TABLE = 0x80,
  CHANNEL_OWNED = 0x400, // in memory only: the descriptor frees its buffer
  CHANNEL_PER_STRAND = 0x800,
  CHANNEL_STRAND_COUNTS = 0x1000,
  CHANNEL_PER_PARTICLE = 0x2000,
};

enum MeshChannelId : uint16_t {
  CH_VERTICES = 0,
  CH_FACES = 1,
  CH_VOXEL_INFO = 3,
  CH_NORMALS = 4,
  CH_NORMAL_FACES = 5,
  CH_FACE_INFO = 6,
  CH_VELOCITIES = 7,
  CH_MESH_SETS = 8,
  CH_OBJECT_ID = 9,
  CH_POINT_CLOUD_LEVELS = 10,
  CH_OBJECT_LIST = 12,
  CH_USER_ATTRIBUTES = 13,
  CH_HAIR_VERTICES = 14,
  CH_HAIR_STRANDS = 15,
  CH_HAIR_WIDTHS = 16,
  CH_HAIR_VELOCITIES = 17,
  CH_HAIR_DATA = 19,
  CH_HAIR_OBJECT_ID = 20,
  CH_HAIR_STRAND_IDS = 21,
  CH_PARTICLE_POSITIONS = 30,
  CH_PARTICLE_WIDTHS = 31,
  CH_PARTICLE_VELOCITIES = 32,
  CH_PARTICLE_DATA = 33,
  CH_PARTICLE_OBJECT_ID = 34,
  CH_PARTICLE_IDS = 35,
  CH_HAIR_OBJECT_LIST = 36,
  CH_PARTICLE_OBJECT_LIST = 37,
  CH_CONVERTER_TEXT = 39,
  CH_CREASE_EDGES = 40,
  CH_CREASE_VALUES = 41,
  CH_CORNER_VERTICES = 42,
  CH_CORNER_VALUES = 43,
  CH_POLYGON_STARTS = 44,
  CH_FRAME_OFFSET = 45,
  CH_MOTION_TRANSFORMS = 47,
  CH_INSTANCE_SOURCE = 48,
  CH_INSTANCE_LIST = 49,
  CH_CHANNEL_50 = 50,
  CH_POINT_CLOUD_DISKS = 100,     // + level
  CH_POINT_CLOUD_NORMALS = 200,   // + level
  CH_POINT_CLOUD_MATERIALS = 300, // + level
  CH_MAP_CHANNEL = 1000,          // + map channel index
  CH_MAP_FACES = 2000,            // + map channel index
  CH_POINT_CLOUD_MAPS = 3000,     // + level * span + map channel index
};

// Map channels are numbered 0 to 99 (the texture channels of a voxel).
inline constexpr int kLastMapChannel = 99;

// The largest channel a file may hold: every size in the format is a 32-bit quantity.
inline constexpr int64_t kMaxChannelBytes = 0x7fffffff;

struct MeshChannel {
  uint32_t elementSize = 0;
  uint32_t numElements = 0;
  uint16_t id = 0;
  uint16_t depId = 0;
  uint32_t flags = 0;
  void *data = nullptr;

  // Sets the fields; with allocate the buffer is allocated (owned), else data is null.
  // Returns 0 when an owned buffer cannot be had.
  int init(uint32_t elementSize, uint32_t numElements, uint16_t id, uint16_t depId, uint32_t flags, bool allocate);
  // A text channel: one element of strlen + 1 bytes, owned copy. Null does nothing.
  void initString(uint16_t id, const char *text);
  int allocData();
  void freeData();

  // Exact even for two huge 32-bit fields, whose product overflows a signed 64-bit value.
  int64_t byteSize() const {
    const uint64_t bytes = uint64_t(elementSize) * uint64_t(numElements);
    return bytes > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(bytes);
  }
  uint32_t getChecksum() const;

  // Reads (or skips) this channel's data block at the stream's position. Sizes are
  // checked against the bytes the stream still holds before anything is allocated.
  // 1 on success; every failure frees the data and returns 0.
  int readData(MeshVoxel *voxel, PStream *stream, int skip);

  template <typename T> T *as() const { return static_cast<T *>(data); }
};

static_assert(sizeof(MeshChannel) == 24, "MeshChannel keeps its 24-byte layout");

// The channel sum of the format: header fields plus the data as little-endian words,
// the remaining bytes one by one, modulo 2^32. The header values are passed apart so
// that the sum of a channel that was skipped on load can be checked from its header.
uint32_t channelChecksum(uint16_t id, uint16_t depId, uint32_t flags, uint32_t elementSize, uint32_t numElements,
                         const void *data);

} // namespace KUtils
