/*
 * Converts bytes to base-64 text and back, with the last two alphabet characters and the pad
 * chosen by the caller. Both decoders check the length and then share one loop, which builds its
 * table anew at each call; they return the number of data bytes, or -1 for a length or capacity
 * that does not fit. Encoder and decoder must be given the same three characters for the bytes to
 * come back.
 */
#include "scenelang/base64.h"

namespace KUtils {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The decoding table for one pair of extra characters; every other character gives 0.
struct DecodeTable {
  uint8_t value[256] = {};
  DecodeTable(char c62, char c63) {
    // The cast keeps the index in 0 to 255 where char is signed.
    for (int i = 0; i < 62; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    value[static_cast<uint8_t>(c62)] = 62;
    value[static_cast<uint8_t>(c63)] = 63;
  }
};

// Counts at most two pads, as a last group carries at least one byte.
int64_t trailingPads(const char *text, int64_t length, char pad) {
  int64_t pads = 0;
  while (pads < 2 && pads < length && text[length - 1 - pads] == pad) ++pads;
  return pads;
}

// out may be text itself: each group of 4 characters is read before its 3 bytes are
// written, and the write position never passes the read position.
int64_t decodeGroups(const char *text, int64_t length, uint8_t *out, char c62, char c63, char pad) {
  const DecodeTable table(c62, c63);
  const int64_t pads = trailingPads(text, length, pad);
  // A padded last group is also written as three bytes, and only the returned count leaves the
  // padding out: "TWE=" writes 77, 97, 0 and returns 2.
  for (int64_t i = 0, o = 0; i < length; i += 4, o += 3) {
    const uint32_t word =
        (uint32_t(table.value[uint8_t(text[i])]) << 18) | (uint32_t(table.value[uint8_t(text[i + 1])]) << 12) |
        (uint32_t(table.value[uint8_t(text[i + 2])]) << 6) | uint32_t(table.value[uint8_t(text[i + 3])]);
    out[o] = uint8_t(word >> 16);
    out[o + 1] = uint8_t(word >> 8);
    out[o + 2] = uint8_t(word);
  }
  return length / 4 * 3 - pads;
}

} // namespace

// The caller provides room for 4 characters per started group of 3 bytes; no terminating zero is
// written.
int64_t base64Encode(const uint8_t *data, int64_t n, char *out, char c62, char c63, char pad) {
  char alphabet[64];
  for (int i = 0; i < 62; ++i) alphabet[i] = kAlphabet[i];
  alphabet[62] = c62;
  alphabet[63] = c63;
  int64_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t word = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out[o++] = alphabet[(word >> 18) & 63];
    out[o++] = alphabet[(word >> 12) & 63];
    out[o++] = alphabet[(word >> 6) & 63];
    out[o++] = alphabet[word & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    // Missing bytes count as zero bits: the single byte 77 gives the digits 19 and 16, then two
    // pads, "TQ==" with '=' as pad.
    const uint32_t word = (uint32_t(data[i]) << 16) | (two ? uint32_t(data[i + 1]) << 8 : 0);
    out[o++] = alphabet[(word >> 18) & 63];
    out[o++] = alphabet[(word >> 12) & 63];
    out[o++] = two ? alphabet[(word >> 6) & 63] : pad;
    out[o++] = pad;
  }
  return o;
}

int64_t base64Decode(const char *text, int64_t length, uint8_t *out, int64_t capacity, char c62, char c63, char pad) {
  // The capacity must cover whole groups, pads included, because the loop writes them all.
  if (length < 0 || length % 4 != 0 || capacity < length / 4 * 3) return -1;
  return decodeGroups(text, length, out, c62, c63, pad);
}

int64_t base64DecodeInPlace(char *text, int64_t length, char c62, char c63, char pad) {
  if (length < 0 || length % 4 != 0) return -1;
  return decodeGroups(text, length, reinterpret_cast<uint8_t *>(text), c62, c63, pad);
}

} // namespace KUtils
