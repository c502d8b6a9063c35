#include "imagefiles/region_compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "imagefiles/paged_buffer.h"

namespace {

// What the single-block writer allows for: zlib's own bound or size x 1.01 + 12.
int64_t packedBound(int64_t size) {
  return std::max<int64_t>(static_cast<int64_t>(size * 1.01 + 12),
                           static_cast<int64_t>(compressBound(static_cast<uLong>(size))));
}

// Feeds one piece of input without a flush: deflate decides nothing until it has seen
// enough input ahead, so how the input is cut into pieces never changes the stream.
bool feed(z_stream &z, const void *data, int64_t length) {
  z.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  z.avail_in = static_cast<uInt>(length);
  while (z.avail_in > 0) {
    if (z.avail_out == 0 || deflate(&z, Z_NO_FLUSH) != Z_OK) return false;
  }
  return true;
}

// The length of the stream that deflate makes of data with level and strategy,
// the stream itself not kept; -1 when zlib fails.
int64_t packedLength(const void *data, int64_t size, int level, int strategy) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, MAX_WBITS, 8, strategy) != Z_OK) return -1;
  unsigned char sink[4096];
  z.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  z.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  do {
    z.next_out = sink;
    z.avail_out = sizeof sink;
    rc = deflate(&z, Z_FINISH);
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && z.avail_out == 0));
  const int64_t length = rc == Z_STREAM_END ? static_cast<int64_t>(z.total_out) : -1;
  deflateEnd(&z);
  return length;
}

// Elements count from first of the store (or the array) handed to take in the
// pieces they are stored in, size bytes in all, until take answers false; false
// when the store holds fewer than size bytes there.
template <class Take>
bool forEachPiece(const KUtils::PagedBuffer *store, const void *array, int count, int64_t size, int first, Take take) {
  if (!store) {
    if (size > 0) take(array, size);
    return true;
  }
  // Element k lies in page k / perPage; pages hold perPage whole elements.
  const int perPage = store->getPerPage();
  const int elementSize = store->getElementSize();
  if (static_cast<int64_t>(count) * elementSize < size) return false;
  int64_t left = size;
  for (int k = first; left > 0;) {
    const int inPage = k % perPage;
    const int elements = std::min(perPage - inPage, first + count - k);
    const int64_t bytes = std::min<int64_t>(left, static_cast<int64_t>(elements) * elementSize);
    if (!take(static_cast<const char *>(store->getPage(k / perPage)) + static_cast<int64_t>(inPage) * elementSize,
              bytes))
      break;
    left -= bytes;
    k += elements;
  }
  return true;
}

} // namespace

int regionDataStrategy(const void *sample, int64_t sampleBytes) {
  // Too little to judge: such a region costs little either way.
  if (sampleBytes < 4096) return Z_DEFAULT_STRATEGY;
  const int64_t matched = packedLength(sample, sampleBytes, 1, Z_DEFAULT_STRATEGY);
  const int64_t runs = packedLength(sample, sampleBytes, 9, Z_RLE);
  if (matched < 0 || runs < 0) return Z_DEFAULT_STRATEGY;
  return runs * 100 <= matched * 101 ? Z_RLE : Z_DEFAULT_STRATEGY;
}

bool packRegionBlock(const void *data, int64_t size, unsigned char *out, int64_t capacity, int64_t *length) {
  *length = 0;
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, MAX_WBITS, 8, regionDataStrategy(data, std::min(size, kRegionSampleBytes))) !=
      Z_OK)
    return false;
  z.next_in = static_cast<Bytef *>(const_cast<void *>(data));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(capacity);
  const int rc = deflate(&z, Z_FINISH);
  *length = static_cast<int64_t>(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

RegionPackResult packRegion(const KUtils::PagedBuffer *store, const void *array, int count, int64_t size,
                            PackedRegionData &out, int first) {
  const int64_t bound = packedBound(size);
  out.bytes.reset(new unsigned char[static_cast<size_t>(bound)]);
  out.length = 0;
  // The sample that decides the strategy: the data's first bytes, as one block.
  const int64_t sampleBytes = std::min(size, kRegionSampleBytes);
  std::unique_ptr<unsigned char[]> sample(new unsigned char[static_cast<size_t>(std::max<int64_t>(sampleBytes, 1))]);
  int64_t sampled = 0;
  if (!forEachPiece(store, array, count, size, first, [&](const void *piece, int64_t bytes) {
        const int64_t part = std::min(bytes, sampleBytes - sampled);
        std::memcpy(sample.get() + sampled, piece, static_cast<size_t>(part));
        sampled += part;
        return sampled < sampleBytes;
      }))
    return REGION_PIXELS_SHORT;
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, MAX_WBITS, 8, regionDataStrategy(sample.get(), sampleBytes)) != Z_OK)
    return REGION_ZLIB_FAILED;
  sample.reset();
  z.next_out = out.bytes.get();
  z.avail_out = static_cast<uInt>(bound);
  bool ok = true;
  forEachPiece(store, array, count, size, first, [&](const void *piece, int64_t bytes) {
    ok = feed(z, piece, bytes);
    return ok;
  });
  int rc = Z_OK;
  while (ok && (rc = deflate(&z, Z_FINISH)) == Z_OK) ok = z.avail_out > 0;
  ok = ok && rc == Z_STREAM_END;
  out.length = static_cast<int64_t>(z.total_out);
  deflateEnd(&z);
  return ok ? REGION_PACKED : REGION_ZLIB_FAILED;
}

RegionUnpackResult unpackRegion(const void *packed, int64_t size, void *out, int64_t bytes) {
  if (size < 0 || bytes < 0) return REGION_STREAM_BAD;
  uLongf length = static_cast<uLongf>(bytes);
  // uncompress needs somewhere to write even for an empty region.
  unsigned char none;
  const int zrc = uncompress(bytes > 0 ? static_cast<Bytef *>(out) : &none, &length, static_cast<const Bytef *>(packed),
                             static_cast<uLong>(size));
  if (zrc != Z_OK) return REGION_STREAM_BAD;
  return static_cast<int64_t>(length) == bytes ? REGION_UNPACKED : REGION_STREAM_SHORT;
}
