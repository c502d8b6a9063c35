/*
 * Decodes big-endian numbers from a C stream, yields repeatable pseudo-random fractions and turns
 * bytes or UTF-8 into vectors of code points. The readers move the stream forward even when they
 * fail, and their 0 for a short read looks like a stored 0. The random state belongs to a thread,
 * so seedRandom must run on the thread that later calls randomUnit.
 */
#include "imagefiles/bitmap/psd/psd_stream.h"

#include <algorithm>
#include <cstring>

uint32_t readU32BE(FILE *stream) {
  uint8_t b[4] = {};
  if (std::fread(b, 1, 4, stream) != 4) return 0;
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

uint16_t readU16BE(FILE *stream) {
  uint8_t b[2] = {};
  if (std::fread(b, 1, 2, stream) != 2) return 0;
  return uint16_t(b[0] << 8 | b[1]);
}

uint8_t readU8(FILE *stream) {
  const int c = std::fgetc(stream);
  return c == EOF ? 0 : uint8_t(c);
}

size_t readSwapped(void *buffer, size_t elementSize, size_t count, FILE *stream) {
  const size_t got = std::fread(buffer, elementSize, count, stream);
  if (got == count && elementSize > 1) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    // A short read skips this, leaving the elements in file order.
    for (size_t i = 0; i < count; ++i, p += elementSize) std::reverse(p, p + elementSize);
  }
  return got;
}

int matchSignature(uint32_t value, const char *text) {
  for (int i = 0; i < 4; ++i)
    if (uint8_t(text[i]) != uint8_t(value >> (24 - 8 * i))) return 0;
  return 1;
}

namespace {
thread_local uint32_t gDissolveState = 0;
}

void seedRandom(uint32_t seed) { gDissolveState = seed; }

float randomUnit() {
  // The unsigned product wraps modulo 2^32. From seed 0 the state becomes 2531011, whose upper
  // half is 38, giving 0.038.
  gDissolveState = gDissolveState * 214013u + 2531011u;
  const uint32_t value = (gDissolveState >> 16) & 0x7FFF;
  return float(value % 1001) / 1000.0f;
}

void PsdString::assignBytes(const char *bytes) {
  points.clear();
  if (!bytes) return;
  for (const char *c = bytes; *c; ++c) points.push_back(int32_t(uint8_t(*c)));
}

void PsdString::assignUtf8(const char *text) {
  points.clear();
  if (!text) return;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p) {
    const uint8_t lead = *p++;
    int more = lead > 239 ? 3 : lead > 223 ? 2 : lead > 191 ? 1 : 0;
    // The XOR strips the length marker: C3 A9 gives 3, then 3 << 6 | 0x29 = 233.
    int32_t value = more == 3 ? lead ^ 0xF0 : more == 2 ? lead ^ 0xE0 : more == 1 ? lead ^ 0xC0 : lead;
    for (; more > 0; --more) {
      if (!*p) return; // never past the terminating zero
      value = value << 6 | (*p++ ^ 0x80);
    }
    points.push_back(value);
  }
}

bool PsdString::equalsText(const char *bytes) const {
  if (!bytes) return points.empty();
  const size_t n = std::strlen(bytes);
  if (n != points.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (int32_t(static_cast<signed char>(bytes[i])) != points[i]) return false;
  return true;
}
