/*
 * Builds the shared stream operations on the virtual read and write that a derived stream
 * supplies. Counted strings travel as two transfers, the length field and then the text, and both
 * readers get the length through one helper. The copy loop alternates reads from the source with
 * writes to this stream. Where a byte count may be omitted, a null pointer is replaced by a local,
 * and the count is zeroed before any transfer.
 */
#include "utils/stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

int PStream::writeString(const char *text) {
  if (!text) return 0;
  int count = 0;
  return write(text, static_cast<int>(strlen(text)), &count);
}

int PStream::setEndOfFile() { return -1; }

int PStream::writeCountedString(const char *text, int length, int *written) {
  int dummy = 0;
  int &count = written ? *written : dummy;
  count = 0;
  // The length field is 16 bits wide; longer texts keep length mod 65536 bytes.
  const unsigned n = static_cast<unsigned>(length) & 0xFFFFu;
  if (n > 0 && !text) return -1;
  // Low byte first: a length of 300 is stored as 44, 1.
  const unsigned char field[2] = {static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>(n >> 8)};
  int got = 0;
  int result = write(field, 2, &got);
  count = got;
  if (result != 0) return result;
  if (got < 2) return -1;
  if (n == 0) return 0;
  got = 0;
  result = write(text, static_cast<int>(n), &got);
  count = got + 2;
  return result;
}

// Reads the 2-byte length field; 0 or the error (-1 for a short field).
static int readLengthField(PStream *stream, unsigned *n, int *count) {
  unsigned char field[2] = {0, 0};
  int got = 0;
  int result = stream->read(field, 2, &got);
  *count = got;
  if (result != 0) return result;
  if (got < 2) return -1;
  *n = static_cast<unsigned>(field[0]) | (static_cast<unsigned>(field[1]) << 8);
  return 0;
}

int PStream::readCountedString(char *buffer, uint16_t *length, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  if (length) *length = 0;
  unsigned n = 0;
  int result = readLengthField(this, &n, &count);
  if (result != 0) return result;
  if (n == 0) return 0;
  int got = 0;
  result = this->read(buffer, static_cast<int>(n), &got);
  count = got + 2;
  // The stored length is reported even when fewer bytes arrived, so a caller detects a cut-off
  // text by comparing the count with length + 2.
  if (length) *length = static_cast<uint16_t>(n);
  return result;
}

int PStream::readCountedStringMax(char *buffer, uint16_t *capacity, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  unsigned n = 0;
  int result = readLengthField(this, &n, &count);
  if (result != 0) return result;
  // Room for the text and its terminator, or the string is refused.
  if (!capacity || n >= *capacity) return -1;
  // The check above passed, so the capacity is at least 1 and the terminator has room.
  if (n == 0) {
    buffer[0] = 0;
    *capacity = 0;
    return 0;
  }
  int got = 0;
  result = this->read(buffer, static_cast<int>(n), &got);
  // A truncated source ends the text where its bytes end, never in stale memory.
  buffer[got > 0 ? got : 0] = 0;
  count = got + 2;
  *capacity = static_cast<uint16_t>(n);
  return result;
}

int PStream::copyFrom(PStream *source, int64_t count, int64_t *read, int64_t *written, int chunk) {
  int64_t dummyRead = 0, dummyWritten = 0;
  int64_t &readCount = read ? *read : dummyRead;
  int64_t &writtenCount = written ? *written : dummyWritten;
  readCount = 0;
  writtenCount = 0;
  if (count < 1) return 0;
  if (!source) return -1;
  if (chunk < 1) chunk = kDefaultCopyChunk;
  chunk = std::min(chunk, kMaxCopyChunk);
  void *buffer = malloc(static_cast<size_t>(chunk));
  if (!buffer) return -1;
  int result = 0;
  int64_t left = count;
  while (left > 0) {
    // With full transfers, 100000 bytes at the default chunk are asked for as 32768 three times
    // and then 1696.
    const int ask = static_cast<int>(std::min<int64_t>(chunk, left));
    int got = 0;
    result = source->read(buffer, ask, &got);
    if (result != 0) break;
    // Added before the write, so after a failed write this count can be ahead of the written one.
    readCount += got;
    int put = 0;
    result = write(buffer, got, &put);
    if (result != 0) break;
    writtenCount += put;
    left -= put;
    // A short read is taken as the end of the source and ends the copy with result 0.
    if (got < ask) break;
  }
  free(buffer);
  return result;
}
