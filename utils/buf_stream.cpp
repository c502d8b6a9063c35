/*
 * Copies bytes between callers and one fixed memory block, at a position that reads and writes
 * share and advance. A transfer is cut to what is left of the block, which never grows. Until
 * setBuffer or allocBuffer supplies a block the size is 0, so writes store nothing and reads
 * return -1.
 */
#include "utils/buf_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

PBufStream::~PBufStream() { freeOwned(); }

void PBufStream::freeOwned() {
  if (ownsBuffer && buffer) free(buffer);
  buffer = nullptr;
}

int PBufStream::setBuffer(void *data, int size) {
  freeOwned();
  buffer = static_cast<unsigned char *>(data);
  bufferSize = data && size > 0 ? size : 0;
  ownsBuffer = 0;
  return 0;
}

int PBufStream::allocBuffer(int size) {
  freeOwned();
  // Set only after freeOwned has looked at the old flag; set earlier, it would make freeOwned free
  // the caller's memory.
  ownsBuffer = 1;
  position = 0;
  bufferSize = 0;
  if (size < 0) return -1;
  // One byte at least, so that an empty buffer is still a buffer.
  buffer = static_cast<unsigned char *>(malloc(size > 0 ? static_cast<size_t>(size) : 1));
  if (!buffer) return -1;
  bufferSize = size;
  return 0;
}

int PBufStream::open() {
  position = 0;
  ++openCount;
  return 0;
}

int PBufStream::close() {
  --openCount;
  return 0;
}

int PBufStream::flush() { return 0; }

int PBufStream::write(const void *data, int length, int *written) {
  int dummy = 0;
  int &count = written ? *written : dummy;
  count = 0;
  // Negative when setBuffer left the position beyond a smaller block; nothing is copied then.
  const int64_t k = std::min<int64_t>(bufferSize - position, length);
  if (k > 0) {
    memcpy(buffer + position, data, static_cast<size_t>(k));
    position += k;
    count = static_cast<int>(k);
  }
  return 0;
}

int PBufStream::read(void *data, int length, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  if (eof()) return -1;
  const int64_t k = std::min<int64_t>(bufferSize - position, length);
  if (k > 0) {
    memcpy(data, buffer + position, static_cast<size_t>(k));
    position += k;
    count = static_cast<int>(k);
  }
  return 0;
}

int PBufStream::seek(int64_t p) {
  // The size itself is a valid target: the position where eof holds.
  if (p < 0 || p > bufferSize) return -1;
  position = p;
  return 0;
}

int PBufStream::seekCurrent(int64_t offset) { return seek(position + offset); }

int PBufStream::seekFromEnd(int64_t offset) {
  if (offset < 0 || offset >= bufferSize) return -1;
  // Offset 0 means the last byte, not the end: with 10 bytes it gives position 9.
  position = bufferSize - offset - 1;
  return 0;
}

int64_t PBufStream::size() { return bufferSize; }
int64_t PBufStream::tell() { return position; }
int PBufStream::eof() { return position >= bufferSize ? 1 : 0; }
int PBufStream::isOpen() { return openCount; }
