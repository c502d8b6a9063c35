#pragma once

// The zlib stream of one region tag, made straight from the pages of its store: the
// same bytes as one compress2 call at level 9 over the region's pixels gathered into
// one block, without the block. Region writers on several threads each compress this
// way, with nothing shared.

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

// Compresses the first size bytes of the store's count elements from element `first` on
// (or of array when store is null) into out.
RegionPackResult packRegion(const KUtils::PagedBuffer *store, const void *array, int count, int64_t size,
                            PackedRegionData &out, int first = 0);
