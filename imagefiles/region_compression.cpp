#include "imagefiles/region_compression.h"

#include <zlib.h>

#include <algorithm>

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

} // namespace

RegionPackResult packRegion(const KUtils::PagedBuffer *store, const void *array, int count, int64_t size,
                            PackedRegionData &out, int first) {
  const int64_t bound = packedBound(size);
  out.bytes.reset(new unsigned char[static_cast<size_t>(bound)]);
  out.length = 0;
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return REGION_ZLIB_FAILED;
  z.next_out = out.bytes.get();
  z.avail_out = static_cast<uInt>(bound);
  bool ok = true;
  if (!store) {
    ok = size == 0 || feed(z, array, size);
  } else {
    // Element k lies in page k / perPage; pages hold perPage whole elements.
    const int perPage = store->getPerPage();
    const int elementSize = store->getElementSize();
    if (static_cast<int64_t>(count) * elementSize < size) {
      deflateEnd(&z);
      return REGION_PIXELS_SHORT;
    }
    int64_t left = size;
    for (int k = first; ok && left > 0;) {
      const int inPage = k % perPage;
      const int elements = std::min(perPage - inPage, first + count - k);
      const int64_t bytes = std::min<int64_t>(left, static_cast<int64_t>(elements) * elementSize);
      ok = feed(z, static_cast<const char *>(store->getPage(k / perPage)) + static_cast<int64_t>(inPage) * elementSize,
                bytes);
      left -= bytes;
      k += elements;
    }
  }
  int rc = Z_OK;
  while (ok && (rc = deflate(&z, Z_FINISH)) == Z_OK) ok = z.avail_out > 0;
  ok = ok && rc == Z_STREAM_END;
  out.length = static_cast<int64_t>(z.total_out);
  deflateEnd(&z);
  return ok ? REGION_PACKED : REGION_ZLIB_FAILED;
}
