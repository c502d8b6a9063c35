/*
 * Puts one memory buffer between the caller and a slower or finer-grained stream. The caller's
 * position is bufferStart + bufferPos, independent of where the stream below stands, so every
 * transfer seeks that stream first. In read-ahead mode read is served from blocks loaded by fill
 * and write goes around the buffer; in write-behind mode write collects bytes for writePending and
 * read goes around. bufferValid says whether the buffer's contents count, dirty whether they still
 * have to be written out.
 */
#include "utils/buffered_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The result of attach is lost here; without a buffer, read and write return -1.
PBufferedStream::PBufferedStream(int mode_, PStream *stream, int size) { attach(mode_, stream, size); }

PBufferedStream::~PBufferedStream() { free(buffer); }

int PBufferedStream::attach(int mode_, PStream *stream, int size) {
  streamBelow = stream;
  mode = mode_;
  bufferValid = false;
  atEnd = false;
  // Bytes still pending from an earlier stream are forgotten, so flush or close before attaching
  // again.
  dirty = false;
  bufferPos = 0;
  bufferStart = 0;
  bufferFill = 0;
  if (size < 1) {
    free(buffer);
    buffer = nullptr;
    bufferSize = 0;
    return -1;
  }
  if (!buffer || bufferSize != static_cast<uint32_t>(size)) {
    free(buffer);
    buffer = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
    // bufferSize is 0 exactly when there is no buffer. read and write refuse a null buffer, which
    // keeps fill from dividing by 0.
    bufferSize = buffer ? static_cast<uint32_t>(size) : 0;
    if (!buffer) return -1;
  }
  return 0;
}

// The pending bytes go to their own place in the stream below, wherever it stands now.
int PBufferedStream::writePending() {
  if (!dirty || !bufferValid) return 0;
  // Cleared before the attempt, so a failed write is not repeated by the next call.
  dirty = false;
  int result = streamBelow->seek(static_cast<int64_t>(bufferStart));
  if (result != 0) return result;
  int put = 0;
  result = streamBelow->write(buffer, static_cast<int>(bufferFill), &put);
  // A stream may answer 0 and still take fewer bytes, as a full PBufStream does; that counts as a
  // failure here.
  if (result == 0 && put < static_cast<int>(bufferFill)) return -1;
  return result;
}

int PBufferedStream::fill() {
  const uint64_t pos = bufferStart + bufferPos;
  // Rounds down to a multiple of the buffer size: with 16 bytes, position 37 loads the block at 32
  // and leaves bufferPos at 5.
  const uint64_t blockStart = bufferSize * (pos / bufferSize);
  int result = streamBelow->seek(static_cast<int64_t>(blockStart));
  if (result != 0) return result;
  int got = 0;
  result = streamBelow->read(buffer, static_cast<int>(bufferSize), &got);
  bufferFill = got > 0 ? static_cast<uint32_t>(got) : 0;
  bufferPos = static_cast<uint32_t>(pos - blockStart);
  bufferStart = blockStart;
  atEnd = streamBelow->eof() != 0;
  bufferValid = true;
  return result;
}

int PBufferedStream::open() {
  if (!streamBelow) return -1;
  return streamBelow->open();
}

int PBufferedStream::close() {
  if (!streamBelow) return -1;
  const int pending = writePending();
  // The stream below is closed even if the pending bytes could not be written; either failure
  // gives 1.
  const int closed = streamBelow->close();
  return (pending != 0 || closed != 0) ? 1 : 0;
}

int PBufferedStream::flush() {
  if (!streamBelow) return -1;
  const int pending = writePending();
  // The next read loads its block afresh. bufferStart and bufferPos stay, so the caller's position
  // does not move.
  bufferValid = false;
  const int flushed = streamBelow->flush();
  return (pending != 0 || flushed != 0) ? 1 : 0;
}

// Bytes read or written around the buffer: the buffer is dropped (after its pending
// bytes went out) and the transfer happens at this stream's position in the stream below.
int PBufferedStream::readThrough(void *data, int length, int *read) {
  const uint64_t pos = bufferStart + bufferPos;
  int result = writePending();
  if (result != 0) return result;
  bufferValid = false;
  result = streamBelow->seek(static_cast<int64_t>(pos));
  if (result != 0) return result;
  result = streamBelow->read(data, length, read);
  // The position advances by what was really read, not by length. read passes its own counter, so
  // the pointer is never null here.
  bufferStart = pos + static_cast<uint64_t>(*read > 0 ? *read : 0);
  bufferPos = 0;
  bufferFill = 0;
  return result;
}

int PBufferedStream::writeThrough(const void *data, int length, int *written) {
  const uint64_t pos = bufferStart + bufferPos;
  // Nothing can be pending: dirty is set only in write-behind mode. Dropping the buffer makes
  // later reads see the bytes written here.
  bufferValid = false;
  int result = streamBelow->seek(static_cast<int64_t>(pos));
  if (result != 0) return result;
  result = streamBelow->write(data, length, written);
  bufferStart = pos + static_cast<uint64_t>(*written > 0 ? *written : 0);
  bufferPos = 0;
  bufferFill = 0;
  return result;
}

int PBufferedStream::read(void *data, int length, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  if (!streamBelow || !buffer || length < 0) return -1;
  if (mode == WRITE_BEHIND) return readThrough(data, length, &count);
  if (mode != READ_AHEAD) return 0;
  unsigned char *dst = static_cast<unsigned char *>(data);
  uint32_t left = static_cast<uint32_t>(length);
  int sum = 0;
  while (left > 0) {
    // At the end of the data fill loads the last partial block again and leaves bufferPos at
    // bufferFill, so k is 0 and the loop stops.
    if (!bufferValid || bufferPos >= bufferFill) {
      const int result = fill();
      if (result != 0) return result;
    }
    const uint32_t k = bufferPos < bufferFill ? std::min(bufferFill - bufferPos, left) : 0;
    if (k == 0) break;
    memcpy(dst, buffer + bufferPos, k);
    dst += k;
    bufferPos += k;
    left -= k;
    sum += static_cast<int>(k);
    // Updated in every round, so the caller learns how much arrived even if a later fill fails.
    count = sum;
  }
  return 0;
}

int PBufferedStream::write(const void *data, int length, int *written) {
  int dummy = 0;
  int &count = written ? *written : dummy;
  count = 0;
  if (!streamBelow || !buffer || length < 0) return -1;
  if (mode == READ_AHEAD) return writeThrough(data, length, &count);
  if (mode != WRITE_BEHIND) return 0;
  const unsigned char *src = static_cast<const unsigned char *>(data);
  uint32_t left = static_cast<uint32_t>(length);
  while (left > 0) {
    // When appending, bufferPos equals bufferFill, so this is the usual case; only a full buffer
    // is sent out. With 16 bytes, writing 20 from position 0 sends 16 and leaves bufferStart 16
    // and bufferPos 4. Writing exactly 16 leaves them pending until the next write, flush, seek or
    // close.
    if (!bufferValid || bufferPos >= bufferFill) {
      if (bufferFill >= bufferSize) {
        // A full buffer goes out; the next bytes start an empty buffer right behind it.
        bufferValid = true;
        const int result = writePending();
        if (result != 0) return result;
        bufferStart += bufferFill;
        bufferPos = 0;
        bufferFill = 0;
        atEnd = true;
      }
      bufferValid = true;
    }
    const uint32_t k = std::min(bufferSize - bufferPos, left);
    if (k == 0) break;
    memcpy(buffer + bufferPos, src, k);
    src += k;
    bufferPos += k;
    bufferFill = std::max(bufferFill, bufferPos);
    dirty = true;
    left -= k;
    count += static_cast<int>(k);
  }
  return 0;
}

int PBufferedStream::seek(int64_t p) {
  if (!streamBelow || p < 0) return -1;
  const uint64_t target = static_cast<uint64_t>(p);
  if (mode == WRITE_BEHIND) {
    // Must come before bufferStart changes, since that is where the pending bytes belong.
    const int pending = writePending();
    const int sought = streamBelow->seek(p);
    bufferValid = false;
    bufferStart = target;
    bufferPos = 0;
    bufferFill = 0;
    return pending != 0 ? pending : sought;
  }
  // Inside the loaded block only bufferPos moves. Otherwise the target is just noted, and the
  // stream below is not asked until the next transfer, so a bad target shows up there.
  if (bufferValid && target >= bufferStart && target < bufferStart + bufferFill) {
    bufferPos = static_cast<uint32_t>(target - bufferStart);
    return 0;
  }
  bufferValid = false;
  bufferStart = target;
  bufferPos = 0;
  return 0;
}

int PBufferedStream::seekCurrent(int64_t offset) {
  if (!streamBelow) return -1;
  const int64_t here = static_cast<int64_t>(bufferStart + bufferPos);
  if (here + offset < 0) return -1;
  // Moving pending bytes along with the buffer would put them in the wrong place.
  if (mode == WRITE_BEHIND) return seek(here + offset);
  // Relative to the block: with bufferPos 5 and 16 bytes loaded, +4 stays inside at 9, while +20
  // gives 25 and drops the block.
  const int64_t t = static_cast<int64_t>(bufferPos) + offset;
  if (bufferValid && t >= 0 && t < static_cast<int64_t>(bufferFill)) {
    bufferPos = static_cast<uint32_t>(t);
    return 0;
  }
  bufferValid = false;
  bufferStart = static_cast<uint64_t>(here + offset);
  bufferPos = 0;
  return 0;
}

int PBufferedStream::seekFromEnd(int64_t offset) {
  if (!streamBelow) return -1;
  // Written first so that the stream below counts these bytes when it looks for its end.
  const int pending = writePending();
  bufferValid = false;
  const int result = streamBelow->seekFromEnd(offset);
  // The stream below decides what an offset from the end means, so its resulting position is taken
  // over.
  const int64_t where = streamBelow->tell();
  bufferStart = where > 0 ? static_cast<uint64_t>(where) : 0;
  bufferPos = 0;
  // The written-out buffer must not be counted again at the new start.
  if (mode == WRITE_BEHIND) bufferFill = 0;
  return pending != 0 ? pending : result;
}

int64_t PBufferedStream::size() {
  if (!streamBelow) return 0;
  // Pending bytes may lengthen the stream below, so they go out before it is measured.
  writePending();
  return streamBelow->size();
}

int64_t PBufferedStream::tell() { return static_cast<int64_t>(bufferStart + bufferPos); }

// Reaching the end below is not enough: the last block must also be used up.
int PBufferedStream::eof() { return (atEnd && bufferPos >= bufferFill) ? 1 : 0; }

int PBufferedStream::isOpen() { return streamBelow ? streamBelow->isOpen() : 0; }
