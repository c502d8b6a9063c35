#pragma once

// A window over one fixed memory buffer, its own or the caller's. A full buffer takes no
// more bytes and still answers 0: callers check the count.

#include <cstdint>

#include "utils/stream.h"

class PBufStream : public PStream {
public:
  PBufStream() = default;
  ~PBufStream() override;

  int open() override;
  int close() override;
  int flush() override;
  int write(const void *data, int length, int *written) override;
  int read(void *data, int length, int *read) override;
  int seek(int64_t position) override;
  int seekCurrent(int64_t offset) override;
  // Moves to size - offset - 1 for 0 <= offset < size.
  int seekFromEnd(int64_t offset) override;
  int64_t size() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

  // Works on the caller's memory from now on (not freed by the stream); the position
  // stays as it was.
  int setBuffer(void *data, int size);
  void *getBuffer() { return buffer; }
  // A new owned buffer of size bytes (contents undefined), position 0. Returns -1 and
  // leaves the stream without a buffer when the memory cannot be had.
  int allocBuffer(int size);

protected:
  int64_t position = 0;
  unsigned char *buffer = nullptr;
  int64_t bufferSize = 0;
  int32_t ownsBuffer = 1;

private:
  void freeOwned();
};
