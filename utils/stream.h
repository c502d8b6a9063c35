#pragma once

// The byte-stream interface every tool reads and writes its files through.
//
// Results: 0 is success. File streams return the system's error code (errno) when a
// system call fails; memory streams and mapped views return -1. Byte counts travel
// back through the out-parameter, and a short transfer is not an error: callers compare
// the count with what they asked for. `size` and `tell` answer -1 when they cannot.
//
// A counted string is a 16-bit little-endian length n followed by n bytes, with no
// terminator; files store it in that form.
//
// The order of the virtual operations is part of the interface: derived streams
// override them in place and never add virtual operations in between.

#include <cstdint>

class PStream {
public:
  PStream() = default;
  PStream(const PStream &) = delete;
  PStream &operator=(const PStream &) = delete;

  virtual ~PStream() = default;
  virtual int open() = 0;
  virtual int close() = 0;
  virtual int flush() = 0;
  virtual int write(const void *data, int length, int *written) = 0;
  // Writes strlen(text) bytes, no terminator; the count is not reported.
  virtual int writeString(const char *text);
  // Length field (low 16 bits of length) then the text; the count includes the 2 bytes.
  virtual int writeCountedString(const char *text, int length, int *written);
  virtual int read(void *data, int length, int *read) = 0;
  // Reads a counted string into buffer, which must hold 65535 bytes; no terminator.
  virtual int readCountedString(char *buffer, uint16_t *length, int *read);
  // Reads a counted string of fewer than *capacity bytes and terminates it; a longer
  // one fails with -1 and leaves the stream just behind the length field. On success
  // *capacity receives the stored length.
  virtual int readCountedStringMax(char *buffer, uint16_t *capacity, int *read);
  virtual int seek(int64_t position) = 0;
  virtual int seekCurrent(int64_t offset) = 0;
  virtual int seekFromEnd(int64_t offset) = 0;
  virtual int64_t size() = 0;
  // Only file streams can cut a stream at its position; everything else answers -1.
  virtual int setEndOfFile();
  virtual int64_t tell() = 0;
  virtual int eof() = 0;
  virtual int isOpen() = 0;

  // Copies up to count bytes from the source's position into this stream through one
  // heap buffer of chunk bytes (32768 when chunk is below 1, at most 32 MiB). Returns
  // the first error of a read or a write; the counts hold what moved before it.
  int copyFrom(PStream *source, int64_t count, int64_t *read, int64_t *written, int chunk);

  static constexpr int kDefaultCopyChunk = 32768;
  static constexpr int kMaxCopyChunk = 33554432;

protected:
  int32_t openCount = 0;
};
