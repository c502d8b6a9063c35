#include "utils/lookup3.h"

#include <cstring>

namespace KUtils {

namespace {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
  a -= c;
  a ^= rot(c, 4);
  c += b;
  b -= a;
  b ^= rot(a, 6);
  a += c;
  c -= b;
  c ^= rot(b, 8);
  b += a;
  a -= c;
  a ^= rot(c, 16);
  c += b;
  b -= a;
  b ^= rot(a, 19);
  a += c;
  c -= b;
  c ^= rot(b, 4);
  b += a;
}

inline void finalMix(uint32_t &a, uint32_t &b, uint32_t &c) {
  c ^= b;
  c -= rot(b, 14);
  a ^= c;
  a -= rot(c, 11);
  b ^= a;
  b -= rot(a, 25);
  c ^= b;
  c -= rot(b, 16);
  a ^= c;
  a -= rot(c, 4);
  b ^= a;
  b -= rot(a, 14);
  c ^= b;
  c -= rot(b, 24);
}

// Aligned loads go through memcpy: the compiler turns them into plain loads,
// and the sanitizers see no type punning.
inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t load16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The last 1..12 bytes, read one at a time. The published fast path reads the whole
// last word and masks it, which touches bytes beyond the key; reading bytes
// gives the same value without that.
inline void addTail(const uint8_t *k, size_t length, uint32_t &a, uint32_t &b, uint32_t &c) {
  switch (length) {
  case 12: c += uint32_t(k[11]) << 24; [[fallthrough]];
  case 11: c += uint32_t(k[10]) << 16; [[fallthrough]];
  case 10: c += uint32_t(k[9]) << 8; [[fallthrough]];
  case 9: c += k[8]; [[fallthrough]];
  case 8: b += uint32_t(k[7]) << 24; [[fallthrough]];
  case 7: b += uint32_t(k[6]) << 16; [[fallthrough]];
  case 6: b += uint32_t(k[5]) << 8; [[fallthrough]];
  case 5: b += k[4]; [[fallthrough]];
  case 4: a += uint32_t(k[3]) << 24; [[fallthrough]];
  case 3: a += uint32_t(k[2]) << 16; [[fallthrough]];
  case 2: a += uint32_t(k[1]) << 8; [[fallthrough]];
  case 1: a += k[0]; break;
  default: break;
  }
}

} // namespace

uint32_t hashLittle(const void *key, size_t length, uint32_t initval) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + uint32_t(length) + initval;
  const uint8_t *k = static_cast<const uint8_t *>(key);
  const uintptr_t address = reinterpret_cast<uintptr_t>(key);

  if ((address & 3) == 0) {
    // Whole 32-bit words.
    while (length > 12) {
      a += load32(k);
      b += load32(k + 4);
      c += load32(k + 8);
      mix(a, b, c);
      length -= 12;
      k += 12;
    }
  } else if ((address & 1) == 0) {
    // Half words.
    while (length > 12) {
      a += load16(k) + (load16(k + 2) << 16);
      b += load16(k + 4) + (load16(k + 6) << 16);
      c += load16(k + 8) + (load16(k + 10) << 16);
      mix(a, b, c);
      length -= 12;
      k += 12;
    }
  } else {
    // Single bytes.
    while (length > 12) {
      a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
      b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
      c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
      mix(a, b, c);
      length -= 12;
      k += 12;
    }
  }

  // Zero bytes left: the state is returned unmixed, as lookup3 does.
  if (length == 0) return c;
  addTail(k, length, a, b, c);
  finalMix(a, b, c);
  return c;
}

} // namespace KUtils
