#pragma once

// The base-41 codec of the older compressed list texts: every 16-bit little-endian word
// becomes three characters, least significant digit first, from the digits "A"-"Z",
// "0"-"9", "a"-"e". An odd last byte is written as a word with high byte 0.

#include <cstdint>

#include "utils/error_chain.h"

namespace KUtils {

// Writes 3 * ceil(n / 2) characters and a terminating zero into out (capacity bytes).
ErrorChain hex2str(const uint8_t *data, int64_t n, char *out, int64_t capacity);

// Decodes count characters (a multiple of 3) into count / 3 * 2 bytes. Characters outside
// the digits decode as 0, "f"-"z" above 40; a word is taken modulo 65536.
ErrorChain str2hex(const char *text, int64_t count, uint8_t *out, int64_t capacity);
ErrorChain str2hex(const char *text, uint8_t *out, int64_t capacity);

} // namespace KUtils
