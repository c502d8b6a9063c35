#pragma once

#include <cstddef>

// Heap blocks on a chosen boundary, for data that must sit on cache lines of
// its own (per-thread records, lock slots). The address the C heap returned is
// kept in the 8 bytes just before the aligned block, so alignedFree needs
// nothing but the block.

namespace KUtils {

// Null when the heap fails. An alignment below 8 is treated as 8.
void *alignedMalloc(size_t size, size_t alignment);
void alignedFree(void *block); // null is ignored

void *alignedMalloc128(size_t size);
void alignedFree128(void *block);

} // namespace KUtils
