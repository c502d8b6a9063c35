#pragma once

// Little-endian values in byte buffers, whatever the machine's own order: the file formats
// of the tools store their numbers this way.

#include <cstdint>
#include <cstring>

namespace KUtils {

inline uint32_t getLE32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline float getLEFloat(const unsigned char *p) {
  const uint32_t bits = getLE32(p);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

}  // namespace KUtils
