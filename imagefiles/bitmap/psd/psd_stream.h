#pragma once

// What the Photoshop reader reads its file with: big-endian numbers from a C
// stream, four-character signatures, the dissolve mode's random generator,
// and strings of code points (layer names, alpha-channel names and the
// caller's selection texts).

#include <cstdint>
#include <cstdio>
#include <vector>

// The readers return 0 for the bytes missing at the end of the file; callers
// notice damage by the signatures and section bounds that follow.
uint32_t readU32BE(FILE *stream);
uint16_t readU16BE(FILE *stream);
uint8_t readU8(FILE *stream);
// count elements of elementSize bytes; when all arrived, each is turned from
// big-endian into host order. Answers the number of elements read.
size_t readSwapped(void *buffer, size_t elementSize, size_t count, FILE *stream);
// 1 when text[0..3] are the bytes of value from the most significant down.
int matchSignature(uint32_t value, const char *text);

// The dissolve generator, one state per thread.
void seedRandom(uint32_t seed);
// One of 0, 0.001, ..., 1.0.
float randomUnit();

class PsdString {
public:
  PsdString() = default;
  // One code point per byte (unsigned) up to the terminating zero; null gives
  // the empty string.
  explicit PsdString(const char *bytes) { assignBytes(bytes); }

  // UTF-8 text (null leaves the string empty); a sequence cut short by the
  // end of the text ends the string there.
  void assignUtf8(const char *text);
  void assignBytes(const char *bytes);
  int32_t *at(int i) { return &points[size_t(i)]; }
  int count() const { return int(points.size()); }
  bool isEmpty() const { return points.empty(); }
  bool operator==(const PsdString &other) const { return points == other.points; }
  bool operator!=(const PsdString &other) const { return !(*this == other); }
  // Same length and every byte (as a signed char) equal to its code point.
  bool equalsText(const char *bytes) const;

  std::vector<int32_t> points;
};
