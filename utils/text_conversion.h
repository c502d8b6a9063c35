#pragma once

#include <cstdint>

#include "utils/char_string.h"

// Conversions between the library's 8-bit texts and other forms.
//
// File names are UTF-8 throughout the tools. The UTF-16 side keeps every byte
// that is not valid UTF-8 by mapping it to a private code point
// (U+100000 + byte, written as the pair DBC0, DC00 + byte), so any byte
// string survives the trip to UTF-16 and back.

namespace KUtils {

// Returns the number of UTF-16 units produced, without the terminator. With
// dst null it only counts; callers count first and then convert into
// count + 2 units.
int utf8ToUtf16(const char *src, char16_t *dst, int dstSize);

// Returns the number of bytes produced, without the terminator; with dst null
// it only counts.
int utf16ToUtf8(const char16_t *src, char *dst, int dstSize);

// `value` in `base` (2 to 16, upper-case digits) into `buf` of `size` bytes;
// returns buf. A buffer that is too small keeps the lowest digits; a '-' is
// written only in base 10. Other bases show the magnitude.
char *intToString(int value, char *buf, int base, int size);
char *int64ToString(int64_t value, char *buf, int base, int size);

// Strict decimal reading: leading white space, an optional sign, digits and
// nothing else. Anything else reads as 0, so 0 and an error look alike.
int parseDecimal(const char *text);
int64_t parseDecimal64(const char *text);

// Replaces, in place, every occurrence of `from` in the text held by a buffer
// of `bufSize` bytes. The result is cut to fit and always terminated; the
// inserted text is not searched again. An empty `from` does nothing.
void replaceSubstringsInBuffer(char *text, int bufSize, const char *from, const char *to);

// Replaces every occurrence of `from` by `to`; an empty `from` does nothing.
void replaceSubstrings(CharString &text, const CharString &from, const CharString &to);

// Replaces every "${NAME}" by the value of that environment variable (empty
// when unset). Inner references are resolved first, so "${A${B}}" works.
void expandEnvironmentVariables(CharString &text);

} // namespace KUtils
