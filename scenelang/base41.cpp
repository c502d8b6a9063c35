/*
 * Turns bytes into text and back, two bytes to three base-41 digits. Both directions check sizes
 * before they write, so a returned error leaves the output untouched. The text does not record an
 * odd byte count: decoding it yields one extra zero byte at the end.
 */
#include "scenelang/base41.h"

#include <cstring>

namespace KUtils {

namespace {

const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcde";

uint32_t digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A');
  if (c >= '0' && c <= '9') return uint32_t(c - '0' + 26);
  // 'a' is 97, so it gives 36, the value after '9' (35).
  if (c >= 'a' && c <= 'z') return uint32_t(c - 61);
  return 0;
}

// The bytes 0x34 0x12 make 4660 = 27 + 41 * 31 + 1681 * 2, written "15C". The last digit needs no
// modulo, as 65535 / 1681 is 38.
void encodeWord(uint32_t v, char *out) {
  out[0] = kDigits[v % 41];
  out[1] = kDigits[(v / 41) % 41];
  out[2] = kDigits[v / 1681];
}

} // namespace

ErrorChain hex2str(const uint8_t *data, int64_t n, char *out, int64_t capacity) {
  if (n < 0 || capacity < 3 * ((n + 1) / 2) + 1) return ErrorChain("KUtils::hex2str", -1, "Buffer too small");
  int64_t o = 0, i = 0;
  for (; i + 2 <= n; i += 2, o += 3) encodeWord(uint32_t(data[i]) | (uint32_t(data[i + 1]) << 8), out + o);
  if (i < n) {
    out[o] = kDigits[data[i] % 41];
    out[o + 1] = kDigits[data[i] / 41];
    out[o + 2] = 'A';
    o += 3;
  }
  out[o] = 0;
  return ErrorChain();
}

ErrorChain str2hex(const char *text, int64_t count, uint8_t *out, int64_t capacity) {
  if (count < 0 || count % 3 != 0) return ErrorChain("KUtils::str2hex", -2, "String length must be a multiple of 3");
  if (capacity < count / 3 * 2) return ErrorChain("KUtils::str2hex", -1, "Buffer too small");
  // Each triple is read before its two bytes are written, so out may be text itself.
  for (int64_t i = 0, o = 0; i < count; i += 3, o += 2) {
    const uint32_t v = (digitValue(text[i]) + 41 * digitValue(text[i + 1]) + 1681 * digitValue(text[i + 2])) & 0xFFFF;
    out[o] = uint8_t(v);
    out[o + 1] = uint8_t(v >> 8);
  }
  return ErrorChain();
}

ErrorChain str2hex(const char *text, uint8_t *out, int64_t capacity) {
  // A null text counts as empty and decodes to nothing.
  return str2hex(text, text ? int64_t(strlen(text)) : 0, out, capacity);
}

} // namespace KUtils
