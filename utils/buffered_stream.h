#pragma once

// A PStream over another PStream that moves data in whole buffers: read-ahead keeps an
// aligned block of the stream below; write-behind collects written bytes and sends them
// out when the buffer is full or the stream is flushed, moved or closed. The stream
// below is not owned: destruction neither closes nor deletes it, and does not write
// pending bytes (close first).

#include <cstdint>

#include "utils/stream.h"

class PBufferedStream : public PStream {
public:
  enum { READ_AHEAD = 0, WRITE_BEHIND = 1 };

  PBufferedStream() = default;
  PBufferedStream(int mode, PStream *stream, int bufferSize);
  ~PBufferedStream() override;

  // Takes the stream and mode, (re)allocates the buffer when its size changes and resets
  // every position and flag. Returns -1 when no buffer of that size can be had.
  int attach(int mode, PStream *stream, int bufferSize);
  PStream *getStream() { return streamBelow; }

  int open() override;
  int close() override;
  int flush() override;
  int write(const void *data, int length, int *written) override;
  int read(void *data, int length, int *read) override;
  int seek(int64_t position) override;
  int seekCurrent(int64_t offset) override;
  int seekFromEnd(int64_t offset) override;
  int64_t size() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

  // The position inside the buffer and the buffer's start in the stream below.
  uint32_t getBufferPos() const { return bufferPos; }
  uint64_t getBufferStart() const { return bufferStart; }
  uint32_t getBufferFill() const { return bufferFill; }
  const void *getBufferMemory() const { return buffer; }

protected:
  unsigned char *buffer = nullptr;
  uint32_t bufferSize = 0;
  PStream *streamBelow = nullptr;
  uint64_t bufferStart = 0;
  uint32_t bufferPos = 0;
  uint32_t bufferFill = 0;
  bool bufferValid = false;
  bool atEnd = false;
  bool dirty = false;
  int32_t mode = READ_AHEAD;

private:
  int writePending();
  int fill();
  int writeThrough(const void *data, int length, int *written);
  int readThrough(void *data, int length, int *read);
};
