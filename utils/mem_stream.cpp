/*
 * Stores a byte stream in a chain of malloc'ed blocks and copies data in and out of it. Byte p
 * lies in block p / blockSize at offset p % blockSize, and currentBlock follows position, so
 * sequential transfers need no walk; seek finds the block from the start of the chain. Reads and
 * writes share that one position. The open flag serves open and isOpen and does not gate
 * transfers.
 */
#include "utils/mem_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// A size below 1 becomes 1, as the offset arithmetic divides by it.
PMemStream::PMemStream(int blockSize_) : blockSize(blockSize_ > 0 ? blockSize_ : 1) {}

PMemStream::~PMemStream() { freeChain(); }

PMemStream::Block *PMemStream::newBlock() {
  auto *b = static_cast<Block *>(malloc(sizeof(Block) + static_cast<size_t>(blockSize)));
  if (b) b->next = nullptr;
  return b;
}

void PMemStream::freeChain() {
  Block *b = firstBlock;
  while (b) {
    Block *next = b->next;
    free(b);
    b = next;
  }
  firstBlock = nullptr;
  currentBlock = nullptr;
}

int64_t PMemStream::blockCount() const {
  int64_t n = 0;
  for (Block *b = firstBlock; b; b = b->next) ++n;
  return n;
}

int PMemStream::open() {
  if (isOpenFlag) return -1;
  currentBlock = firstBlock;
  position = 0;
  isOpenFlag = 1;
  return 0;
}

int PMemStream::close() {
  isOpenFlag = 0;
  return 0;
}

int PMemStream::flush() { return 0; }

int PMemStream::write(const void *data, int length, int *written) {
  int dummy = 0;
  int &count = written ? *written : dummy;
  count = 0;
  if (length <= 0) return length < 0 ? -1 : 0;
  if (!firstBlock) {
    firstBlock = newBlock();
    if (!firstBlock) {
      allocationFailed = true;
      return -1;
    }
    currentBlock = firstBlock;
  }
  // Null after an earlier write filled a block and got no next one; open, reset or seek(0) starts
  // over from the first block.
  if (!currentBlock) return -1;
  const uint64_t bs = static_cast<uint64_t>(blockSize);
  const unsigned char *src = static_cast<const unsigned char *>(data);
  uint64_t left = static_cast<uint64_t>(length);
  while (left > 0) {
    const uint64_t offset = position % bs;
    // Each piece ends at a block boundary at the latest: with blockSize 8, position 6 and length 5
    // the pieces are 2 and 3 bytes.
    const uint64_t k = std::min(bs - offset, left);
    memcpy(currentBlock->data() + offset, src, k);
    src += k;
    left -= k;
    count += static_cast<int>(k);
    // A block that fills is always followed by a next one, possibly empty.
    if ((position + k) / bs != position / bs) {
      if (!currentBlock->next) {
        Block *b = newBlock();
        if (!b) {
          allocationFailed = true;
          // The k bytes are already stored, so position, size and count include them although the
          // call fails.
          position += k;
          streamSize = std::max(streamSize, position);
          currentBlock = nullptr;
          return -1;
        }
        currentBlock->next = b;
      }
      currentBlock = currentBlock->next;
    }
    position += k;
    streamSize = std::max(streamSize, position);
  }
  return 0;
}

int PMemStream::read(void *data, int length, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  if (length <= 0) return length < 0 ? -1 : 0;
  // The end is no error: the call returns 0 with a count of 0, and a request that reaches past the
  // end is cut to what is left.
  if (position >= streamSize) return 0;
  uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(length), streamSize - position);
  const uint64_t bs = static_cast<uint64_t>(blockSize);
  unsigned char *dst = static_cast<unsigned char *>(data);
  while (left > 0) {
    if (!currentBlock) return -1;
    const uint64_t offset = position % bs;
    const uint64_t k = std::min(bs - offset, left);
    memcpy(dst, currentBlock->data() + offset, k);
    dst += k;
    left -= k;
    count += static_cast<int>(k);
    // A read that ends exactly on a boundary moves to the block that write already linked there,
    // so a write can go on from it.
    if ((position + k) / bs != position / bs) currentBlock = currentBlock->next;
    position += k;
  }
  return 0;
}

int PMemStream::seek(int64_t p) {
  // The end itself is allowed and anything beyond is not, so the stream never gets a gap of
  // unwritten bytes.
  if (p < 0 || static_cast<uint64_t>(p) > streamSize) return -1;
  position = static_cast<uint64_t>(p);
  currentBlock = firstBlock;
  // With blockSize 8, position 20 takes 2 steps to the third block.
  for (int64_t i = p / blockSize; i > 0; --i) {
    if (!currentBlock) return -2;
    currentBlock = currentBlock->next;
  }
  // Position 0 of an empty stream has no block yet; the first write makes it.
  if (!currentBlock && p > 0) return -2;
  return 0;
}

int PMemStream::seekCurrent(int64_t offset) { return seek(static_cast<int64_t>(position) + offset); }

int PMemStream::seekFromEnd(int64_t) { return seek(static_cast<int64_t>(streamSize)); }

int64_t PMemStream::size() { return static_cast<int64_t>(streamSize); }
int64_t PMemStream::tell() { return static_cast<int64_t>(position); }
int PMemStream::eof() { return position == streamSize ? 1 : 0; }
int PMemStream::isOpen() { return isOpenFlag; }

int PMemStream::reset(bool release) {
  if (release) freeChain();
  currentBlock = firstBlock;
  streamSize = 0;
  position = 0;
  allocationFailed = false;
  return 0;
}

int PMemStream::writeTo(PStream &target) {
  if (streamSize == 0) return 0;
  const uint64_t bs = static_cast<uint64_t>(blockSize);
  uint64_t left = streamSize;
  for (Block *b = firstBlock; left > 0; b = b->next) {
    if (!b) return -1;
    // The last piece is cut to the content: 20 bytes in blocks of 8 go out as 8, 8 and 4.
    const int piece = static_cast<int>(std::min(bs, left));
    int put = 0;
    const int result = target.write(b->data(), piece, &put);
    if (result != 0) return result;
    // Bytes the target did not take are lost data, never a success.
    if (put != piece) return -1;
    left -= static_cast<uint64_t>(piece);
  }
  return 0;
}
