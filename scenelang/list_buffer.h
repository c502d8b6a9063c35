#pragma once

// Buffer texts: the quoted strings after ListIntHex, ListFloatHex, ListVectorHex,
// ListColorHex and TransformHex that carry a list (or a transform) as its raw
// little-endian bytes. Three forms:
//   - hexadecimal text, two upper-case digits per byte, no header;
//   - "ZIPB" + header + zlib data in base-41 characters (the older form);
//   - "ZIPC" + header + zlib data in Base64 ("+", "/", "=").
// The 20-character header of the compressed forms is the tag, then the uncompressed and
// the compressed size, each as its four little-endian bytes in hexadecimal digits.
//
// Sizes read from a header are untrusted: lengths derived from them are computed in 64
// bits, and a decode refuses an uncompressed size that the compressed bytes cannot hold
// before it allocates anything.

#include <cstdint>

#include "scenelang/color.h"
#include "scenelang/transform.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/ref_array.h"

namespace KUtils {

using ByteArray = RefArray<uint8_t>;

// The most bytes that zlib's deflate can expand c bytes into: decodes that announce more
// are refused.
inline int64_t maxInflatedSize(int64_t compressed) { return 1032 * compressed + 64; }

// Whether compressed texts are written as "ZIPC" (true) or "ZIPB": "ZIPB" when the
// variable KELO_WRITE_OLD_STYLE_BUFFERS exists, whatever its value. Read once per process.
bool writeNewStyleBuffers();

// Two digits per byte; n = 0 gives the empty text.
void getStringHex(const void *bytes, int64_t n, CharString &out);
// A compressed buffer text of the n bytes (the form by writeNewStyleBuffers).
ErrorChain getStringZip(const void *bytes, int64_t n, CharString &out);

// The writer side of the *Hex keywords: mode 1 writes the compressed form, any other
// mode hexadecimal text.
ErrorChain getBufferHex(const void *bytes, int64_t n, int mode, CharString &out);
ErrorChain getListIntHex(const int32_t *values, int64_t n, int mode, CharString &out);
ErrorChain getListFloatHex(const float *values, int64_t n, int mode, CharString &out);
ErrorChain getListVectorHex(const Vector *values, int64_t n, int mode, CharString &out);
ErrorChain getListColorHex(const Color *values, int64_t n, int mode, CharString &out);
// Always hexadecimal: the 64-byte record (nine floats, four zero bytes, three doubles).
void getTransformHex(const Transform &transform, CharString &out);

// True when the text starts with "ZIPB" or "ZIPC" and holds a whole header.
bool isZipBufferText(const uint8_t *text, int64_t length);
// The header's 32-bit field at characters first .. first + 7.
uint32_t readHeaderField(const uint8_t *text, int first);
// The bytes a buffer text decodes to: the header's uncompressed size for the compressed
// forms, else half the length.
int64_t getDecodedSize(const ByteArray &buffer);
// The payload characters that follow a 20-character "ZIPB" or "ZIPC" header.
int64_t getPayloadLength(const char *header);

// Decodes the text in place: compressed forms through decodeZipBuffer (the buffer then
// holds the uncompressed bytes), anything else as hexadecimal text (the first
// floor(size / 2) bytes become the result, the size stays; always succeeds).
ErrorChain decodeBuffer(ByteArray &buffer);
ErrorChain decodeZipBuffer(ByteArray &buffer);

} // namespace KUtils
