#pragma once

// The zlib stream of one region tag, made straight from the pages of its store: the
// same bytes as packRegionBlock over the region's pixels gathered into one block,
// without the block. Region writers on several threads each compress this way, with
// nothing shared.
//
// The stream is deflate at level 9, except for data in which deflate's string
// matching finds next to nothing, as in rendered colours whose low bits are noise:
// there run-length and Huffman coding alone pack it as small (within 1 %), four to
// five times faster. The first kRegionSampleBytes of the data decide, packed both ways.

#include <cstdint>
#include <memory>

namespace KUtils {
class PagedBuffer;
}

struct PackedRegionData {
  std::unique_ptr<unsigned char[]> bytes;
  int64_t length = 0;
};

enum RegionPackResult {
  REGION_PACKED = 0,
  REGION_PIXELS_SHORT = 1, // the store holds fewer than size bytes in its first count elements
  REGION_ZLIB_FAILED = 2,
};

constexpr int64_t kRegionSampleBytes = 32 * 1024;

// The zlib strategy for region data that starts with sample (its first
// min(size, kRegionSampleBytes) bytes): Z_DEFAULT_STRATEGY or Z_RLE.
int regionDataStrategy(const void *sample, int64_t sampleBytes);

// Compresses size bytes of data into out (capacity bytes); the stream's length in
// length. False when zlib fails or the stream does not fit.
bool packRegionBlock(const void *data, int64_t size, unsigned char *out, int64_t capacity, int64_t *length);

// Compresses the first size bytes of the store's count elements from element `first` on
// (or of array when store is null) into out.
RegionPackResult packRegion(const KUtils::PagedBuffer *store, const void *array, int count, int64_t size,
                            PackedRegionData &out, int first = 0);

enum RegionUnpackResult {
  REGION_UNPACKED = 0,
  REGION_STREAM_BAD = 1,   // damaged, cut off, or inflating to more than was asked for
  REGION_STREAM_SHORT = 2, // a whole stream of fewer bytes than were asked for
};

// Inflates the zlib stream of size bytes at packed into out, which takes exactly
// bytes bytes, in one call and with its checksum checked; whatever follows the
// stream is ignored.
RegionUnpackResult unpackRegion(const void *packed, int64_t size, void *out, int64_t bytes);
