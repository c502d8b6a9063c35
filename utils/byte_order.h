#pragma once

// Little-endian values in byte buffers, whatever the machine's own order: the file formats
// of the tools store their numbers this way (big-endian ones at the end).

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

// Big-endian values, for the formats that store their numbers the other way round.
inline uint16_t getBE16(const unsigned char *p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

inline uint32_t getBE32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline float getBEFloat(const unsigned char *p) {
  const uint32_t bits = getBE32(p);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

} // namespace KUtils
