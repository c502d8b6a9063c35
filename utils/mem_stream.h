#pragma once

// A memory stream that grows in blocks of a fixed size linked in a chain. Data never
// moves once written; content survives close and open (open rewinds), and only reset
// or destruction drops it.

#include <cstdint>

#include "utils/stream.h"

class PMemStream : public PStream {
public:
  explicit PMemStream(int blockSize);
  ~PMemStream() override;

  int open() override;
  int close() override;
  int flush() override;
  int write(const void *data, int length, int *written) override;
  int read(void *data, int length, int *read) override;
  int seek(int64_t position) override;
  int seekCurrent(int64_t offset) override;
  // Always moves to the end; the offset is not used.
  int seekFromEnd(int64_t offset) override;
  int64_t size() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

  // Size and position back to 0; with release the blocks are freed, otherwise kept
  // for reuse.
  int reset(bool release);
  // Writes the whole content with the target's write, one piece per block; the stream's
  // own position is untouched. A target that takes fewer bytes than given fails it.
  int writeTo(PStream &target);

  // One allocation: the link, then blockSize bytes of data.
  struct Block {
    Block *next;
    unsigned char *data() { return reinterpret_cast<unsigned char *>(this + 1); }
  };

  int64_t getBlockSize() const { return blockSize; }
  // Blocks in the chain, for callers that account for memory.
  int64_t blockCount() const;
  // A write failed because no block could be had: the reason a writer that sees only a
  // failed write reports (out of memory).
  bool outOfMemory() const { return allocationFailed; }

protected:
  Block *firstBlock = nullptr;
  uint64_t streamSize = 0; // the highest position ever written
  Block *currentBlock = nullptr;
  bool allocationFailed = false;
  uint64_t position = 0;
  int32_t isOpenFlag = 0;
  int64_t blockSize;

private:
  Block *newBlock();
  void freeChain();
};
