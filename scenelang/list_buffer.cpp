/*
 * Turns raw bytes into buffer texts and back. The list writers only work out a byte count and pass
 * it to getBufferHex, which chooses plain digits or the compressed form; the latter deflates,
 * encodes the payload after a gap left for the header, then fills in the header. Reading goes by
 * the tag: decodeBuffer hands tagged texts to decodeZipBuffer and takes the rest as hexadecimal
 * digits. Both directions share the header and payload length helpers, so a change of layout must
 * be made on both sides. The only state kept between calls is the choice of tag for written texts.
 */
#include "scenelang/list_buffer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "scenelang/base41.h"
#include "scenelang/base64.h"

namespace KUtils {

namespace {

constexpr int kHeaderLength = 20;
const char kHexDigits[] = "0123456789ABCDEF";

// A character that is no hexadecimal digit counts as 0, so decoding digits has no failure of its
// own to report.
uint8_t hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  return 0;
}

// Lowest byte first, high digit first within the byte: 300 (0x12C) becomes "2C010000". Exactly
// eight characters are written, with no terminating zero.
void writeHeaderField(char *out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t byte = uint8_t(value >> (8 * i));
    out[2 * i] = kHexDigits[byte >> 4];
    out[2 * i + 1] = kHexDigits[byte & 15];
  }
}

// The length is tested first, so memcmp never reads past a text shorter than the tag.
bool hasTag(const uint8_t *text, int64_t length, const char *tag) { return length >= 4 && memcmp(text, tag, 4) == 0; }

// Base-41 turns each started pair of bytes into 3 characters, Base64 each started group of three
// into 4. For 5 compressed bytes that is 3 * 3 = 9 or 4 * 2 = 8.
int64_t payloadLength(bool base41, int64_t compressed) {
  return base41 ? 3 * ((compressed + 1) / 2) : 4 * ((compressed + 2) / 3);
}

// A text of `length` characters for the caller to fill; false when no text that long can
// be had.
char *textOfLength(CharString &out, int64_t length) {
  // CharString takes an int length, so anything larger has to be refused before the cast below.
  if (length < 0 || length > INT_MAX - 2) return nullptr;
  out.reserve(int(length), false);
  char *text = out.getBuffer();
  if (text) text[length] = 0;
  return text;
}

} // namespace

bool writeNewStyleBuffers() {
  static bool newStyle = true;
  static std::once_flag once;
  // Threads that arrive together wait for the one lookup, so all texts of a process get the same
  // form.
  std::call_once(once, [] { newStyle = std::getenv("KELO_WRITE_OLD_STYLE_BUFFERS") == nullptr; });
  return newStyle;
}

// There is no error result: a text that is too long or cannot be allocated comes out empty, just
// as for n = 0.
void getStringHex(const void *bytes, int64_t n, CharString &out) {
  out = CharString();
  if (n <= 0 || !bytes) return;
  char *text = textOfLength(out, 2 * n);
  if (!text) {
    out = CharString();
    return;
  }
  const uint8_t *data = static_cast<const uint8_t *>(bytes);
  for (int64_t i = 0; i < n; ++i) {
    text[2 * i] = kHexDigits[data[i] >> 4];
    text[2 * i + 1] = kHexDigits[data[i] & 15];
  }
}

ErrorChain getStringZip(const void *bytes, int64_t n, CharString &out) {
  static const char *const kContext = "KUtils::getStringZip";
  out = CharString();
  // The header stores the uncompressed size in 32 bits, so a larger n could not be recorded.
  if (n < 0 || n > int64_t(UINT32_MAX) || (n > 0 && !bytes))
    return ErrorChain(kContext, -1, "Zlib: not enough memory to compress buffer");
  // The larger of two estimates. For small inputs compressBound wins: at n = 0 the first gives
  // only 12.
  uLongf capacity = std::max<uLong>(uLong(n + n / 10 + 12), compressBound(uLong(n)));
  std::unique_ptr<uint8_t[]> packed(new (std::nothrow) uint8_t[capacity]);
  if (!packed) return ErrorChain(kContext, -1, "Zlib: not enough memory to compress buffer");
  // On return capacity holds the compressed length instead of the room offered.
  const int result = compress(packed.get(), &capacity, static_cast<const Bytef *>(bytes), uLong(n));
  if (result == Z_MEM_ERROR) return ErrorChain(kContext, -1, "Zlib: not enough memory to compress buffer");
  if (result != Z_OK) return ErrorChain(kContext, -2, "Zlib: not enough room in output buffer");
  const int64_t c = int64_t(capacity);
  const bool newStyle = writeNewStyleBuffers();
  const int64_t payload = payloadLength(!newStyle, c);
  char *text = textOfLength(out, kHeaderLength + payload);
  if (!text) return ErrorChain(kContext, -1, "Zlib: not enough memory to compress buffer");
  if (newStyle) {
    base64Encode(packed.get(), c, text + kHeaderLength);
  } else {
    // The room passed counts one more than the payload, for the position of the terminating zero
    // at the end of the text.
    ErrorChain error = hex2str(packed.get(), c, text + kHeaderLength, payload + 1);
    if (error.isError()) {
      // A failed conversion must not leave a text without tag and sizes in the caller's hands.
      out = CharString();
      return ErrorChain(error, kContext, -3, "Cannot convert to ASCII string");
    }
  }
  memcpy(text, newStyle ? "ZIPC" : "ZIPB", 4);
  writeHeaderField(text + 4, uint32_t(n));
  writeHeaderField(text + 12, uint32_t(c));
  return ErrorChain();
}

// The modes differ for n = 0: hexadecimal gives an empty text, while mode 1 still writes a header
// and the few bytes of an empty zlib stream.
ErrorChain getBufferHex(const void *bytes, int64_t n, int mode, CharString &out) {
  if (mode == 1) return getStringZip(bytes, n, out);
  getStringHex(bytes, n, out);
  return ErrorChain();
}

ErrorChain getListIntHex(const int32_t *values, int64_t n, int mode, CharString &out) {
  return getBufferHex(values, 4 * n, mode, out);
}

ErrorChain getListFloatHex(const float *values, int64_t n, int mode, CharString &out) {
  return getBufferHex(values, 4 * n, mode, out);
}

// Counts on Vector being three 4-byte floats without padding, as 12 bytes per element are read
// straight from memory.
ErrorChain getListVectorHex(const Vector *values, int64_t n, int mode, CharString &out) {
  return getBufferHex(values, 12 * n, mode, out);
}

ErrorChain getListColorHex(const Color *values, int64_t n, int mode, CharString &out) {
  return getBufferHex(values, 12 * n, mode, out);
}

// The parts are copied one by one into a zeroed image, so bytes 36 to 39 are 0 whatever the struct
// holds there. The text is 128 digits long.
void getTransformHex(const Transform &transform, CharString &out) {
  uint8_t image[64] = {};
  memcpy(image, &transform.m, 36);
  memcpy(image + 40, transform.offset, 24);
  getStringHex(image, sizeof image, out);
}

bool isZipBufferText(const uint8_t *text, int64_t length) {
  return length >= kHeaderLength && (hasTag(text, length, "ZIPB") || hasTag(text, length, "ZIPC"));
}

// The reverse of writeHeaderField: "2C010000" gives 0x2C + (0x01 << 8) = 300. The caller makes
// sure that eight characters are there.
uint32_t readHeaderField(const uint8_t *text, int first) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t byte = (uint32_t(hexValue(text[first + 2 * i])) << 4) | hexValue(text[first + 2 * i + 1]);
    value |= byte << (8 * i);
  }
  return value;
}

int64_t getDecodedSize(const ByteArray &buffer) {
  if (buffer.data && isZipBufferText(buffer.data, buffer.size)) return readHeaderField(buffer.data, 4);
  return buffer.size > 0 ? buffer.size / 2 : 0;
}

int64_t getPayloadLength(const char *header) {
  const uint8_t *text = reinterpret_cast<const uint8_t *>(header);
  const bool base41 = memcmp(text, "ZIPB", 4) == 0;
  if (!base41 && memcmp(text, "ZIPC", 4) != 0) return 0;
  // The 32-bit size is widened to 64 bits on the way in, so the largest header value does not
  // overflow the product.
  return payloadLength(base41, readHeaderField(text, 12));
}

ErrorChain decodeBuffer(ByteArray &buffer) {
  // Only the tag is tested, not the whole header: a tagged text that is cut short then gets an
  // error from decodeZipBuffer instead of being read as digits.
  if (buffer.data && (hasTag(buffer.data, buffer.size, "ZIPB") || hasTag(buffer.data, buffer.size, "ZIPC")))
    return decodeZipBuffer(buffer);
  // Works in place because byte i is written only after characters 2i and 2i + 1 are read, and
  // later steps read further on.
  for (int i = 0; i < buffer.size / 2; ++i)
    buffer.data[i] = uint8_t((hexValue(buffer.data[2 * i]) << 4) | hexValue(buffer.data[2 * i + 1]));
  return ErrorChain();
}

// All size checks come before the first allocation. With c = 10, for instance, an announced size
// above 1032 * 10 + 64 = 10384 is refused.
ErrorChain decodeZipBuffer(ByteArray &buffer) {
  static const char *const kContext = "KUtils::decodeZipBuffer";
  uint8_t *text = buffer.data;
  const int64_t s = buffer.size;
  const bool base41 = text && hasTag(text, s, "ZIPB");
  if (!base41 && !(text && hasTag(text, s, "ZIPC"))) return ErrorChain(kContext, -1, "Unsupported buffer format");
  if (s < kHeaderLength) return ErrorChain(kContext, -1, "Specified coded length is larger than given string buffer");
  const uint32_t u = readHeaderField(text, 4);
  const uint32_t c = readHeaderField(text, 12);
  const int64_t payload = s - kHeaderLength;
  // Also keeps the c bytes that uncompress reads below inside the buffer.
  if (payload < int64_t(c))
    return ErrorChain(kContext, -1, "Specified coded length is larger than given string buffer");
  // The header is outside input: an uncompressed size that c bytes of deflate data cannot
  // produce would only make us allocate memory for nothing.
  if (int64_t(u) > maxInflatedSize(c) || int64_t(u) > INT_MAX - 1)
    return ErrorChain(kContext, -5, "Announced uncompressed size %u is more than %u compressed bytes can hold", u, c);
  // The payload is decoded over its own characters, so an error from here on may leave the
  // buffer's text altered.
  char *payloadText = reinterpret_cast<char *>(text + kHeaderLength);
  if (base41) {
    // A length that is not a multiple of 3 stays undecoded; inflating it then fails.
    (void)str2hex(payloadText, payload, text + kHeaderLength, payload);
  } else if (base64DecodeInPlace(payloadText, payload) < 0) {
    return ErrorChain(kContext, -1, "Buffer decoding error");
  }
  // u = 0 is valid, the text of an empty list; one byte is allocated all the same.
  std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[u ? u : 1]);
  if (!plain) return ErrorChain(kContext, -2, "Zlib error: not enough memory to uncompress buffer");
  // Goes in as the room available and comes back as the count written. A stream that yields fewer
  // than u bytes can still return Z_OK, which is why the count is compared afterwards.
  uLongf produced = u;
  const int result = uncompress(plain.get(), &produced, text + kHeaderLength, c);
  if (result == Z_MEM_ERROR) return ErrorChain(kContext, -2, "Zlib error: not enough memory to uncompress buffer");
  if (result == Z_BUF_ERROR) return ErrorChain(kContext, -3, "Zlib error: not enough room in output buffer");
  if (result == Z_DATA_ERROR) return ErrorChain(kContext, -4, "Zlib error: data is corrupted");
  if (produced != u)
    return ErrorChain(kContext, -5, "Incorrect number of bytes uncompressed (%u, expected %u)", unsigned(produced), u);
  ByteArray decoded;
  decoded.allocate(int(u));
  if (u) memcpy(decoded.data, plain.get(), u);
  // Replaced only once everything has succeeded; the buffer's size is then u.
  buffer = decoded;
  return ErrorChain();
}

} // namespace KUtils
