#pragma once

// Base64 (RFC 4648) with caller-chosen characters for the values 62 and 63 and for the
// pad. Characters outside the alphabet decode as 0 and are not reported; the compressed
// list texts rely on "+", "/" and "=".

#include <cstdint>

namespace KUtils {

// Writes 4 * ceil(n / 3) characters (no terminator) and returns that count.
int64_t base64Encode(const uint8_t *data, int64_t n, char *out, char c62 = '+', char c63 = '/', char pad = '=');

// Decodes `length` characters into out; -1 when length is not a multiple of 4 or out holds
// fewer than length / 4 * 3 bytes, else the byte count (trailing pads not counted).
int64_t base64Decode(const char *text, int64_t length, uint8_t *out, int64_t capacity, char c62 = '+', char c63 = '/',
                     char pad = '=');

// The same, written over the text itself from its start.
int64_t base64DecodeInPlace(char *text, int64_t length, char c62 = '+', char c63 = '/', char pad = '=');

} // namespace KUtils
