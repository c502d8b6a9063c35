#include "meshfile/mesh_channel.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "utils/byte_order.h"
#include "utils/stream.h"

namespace KUtils {

namespace {

// zlib never inflates one input byte to more than 1032 output bytes; a packed size that
// could not hold the declared data is refused before anything is allocated for it.
bool packedSizeCanHold(int64_t packed, int64_t total) { return total <= packed * 1032 + 64; }

int64_t bytesLeft(PStream *stream) {
  const int64_t size = stream->size();
  const int64_t pos = stream->tell();
  if (size < 0 || pos < 0 || pos > size) return -1;
  return size - pos;
}

bool readExact(PStream *stream, void *buffer, int64_t length) {
  if (length < 0 || length > INT_MAX) return false;
  int got = 0;
  return stream->read(buffer, int(length), &got) == 0 && got == int(length);
}

} // namespace

uint32_t channelChecksum(uint16_t id, uint16_t depId, uint32_t flags, uint32_t elementSize, uint32_t numElements,
                         const void *data) {
  if (!data) return 0;
  uint32_t sum = uint32_t(id) + uint32_t(depId) + flags + elementSize + numElements;
  const uint32_t total = elementSize * numElements;
  const uint32_t words = total / 4;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (uint32_t i = 0; i < words; ++i) sum += getLE32(p + 4 * size_t(i));
  for (uint32_t i = 4 * words; i < total; ++i) sum += p[i];
  return sum;
}

int MeshChannel::init(uint32_t size, uint32_t count, uint16_t channelId, uint16_t dep, uint32_t channelFlags,
                      bool allocate) {
  elementSize = size;
  numElements = count;
  id = channelId;
  depId = dep;
  flags = channelFlags & ~uint32_t(CHANNEL_OWNED);
  data = nullptr;
  return allocate ? allocData() : 1;
}

void MeshChannel::initString(uint16_t channelId, const char *text) {
  if (!text) return;
  const size_t n = strlen(text) + 1;
  init(uint32_t(n), 1, channelId, 0, CHANNEL_PLAIN, true);
  if (data) memcpy(data, text, n);
}

int MeshChannel::allocData() {
  if (data) return 1;
  const int64_t total = byteSize();
  if (total > kMaxChannelBytes) return 0;
  // A zero-sized channel still gets a buffer of its own so that "owned" always means
  // "data points at something to free". The storage starts as zeros: what a filler leaves
  // (a component it has no value for, the padding of a record) is the same on every run.
  data = calloc(total > 0 ? size_t(total) : 1, 1);
  if (!data) return 0;
  flags |= CHANNEL_OWNED;
  return 1;
}

void MeshChannel::freeData() {
  if (flags & CHANNEL_OWNED) free(data);
  data = nullptr;
}

uint32_t MeshChannel::getChecksum() const { return channelChecksum(id, depId, flags, elementSize, numElements, data); }

int MeshChannel::readData(MeshVoxel *, PStream *stream, int skip) {
  const int64_t total = byteSize();
  const int64_t left = stream ? bytesLeft(stream) : -1;
  if (total > kMaxChannelBytes || left < 0) {
    freeData();
    return 0;
  }
  if (flags & CHANNEL_COMPRESSED) {
    unsigned char word[4];
    if (left < 4 || !readExact(stream, word, 4)) {
      freeData();
      return 0;
    }
    const int64_t packed = getLE32(word);
    if (packed > left - 4 || packed > INT_MAX || !packedSizeCanHold(packed, total)) {
      freeData();
      return 0;
    }
    if (skip) return stream->seekCurrent(packed) == 0 ? 1 : (freeData(), 0);
    if (total > 0 && !allocData()) {
      freeData();
      return 0;
    }
    std::unique_ptr<unsigned char[]> in(new (std::nothrow) unsigned char[size_t(packed > 0 ? packed : 1)]);
    if (!in || !readExact(stream, in.get(), packed)) {
      freeData();
      return 0;
    }
    unsigned char dummy = 0;
    uLongf outLen = uLongf(total);
    Bytef *out = total > 0 ? static_cast<Bytef *>(data) : &dummy;
    const int rc = uncompress(out, &outLen, in.get(), uLong(packed));
    if (rc != Z_OK || int64_t(outLen) != total) {
      freeData();
      return 0;
    }
    return 1;
  }
  if (total > left) {
    freeData();
    return 0;
  }
  if (skip) return stream->seekCurrent(total) == 0 ? 1 : (freeData(), 0);
  if (total == 0) return 1;
  if (!allocData() || !readExact(stream, data, total)) {
    freeData();
    return 0;
  }
  return 1;
}

} // namespace KUtils
