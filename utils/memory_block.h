#pragma once

// Allocation helpers of the C allocator. Every block carries 4 bytes of slack behind
// its requested size, which readers that look one word ahead rely on.

#include <cstddef>

namespace KUtils {

void *allocBlock(size_t size);
// count * size bytes (+ slack), not zeroed; null when the product does not fit.
void *allocArray(size_t count, size_t size);
void freeBlock(void *block);

// Status values of checkHeap.
inline constexpr int HEAP_OK = -2;
// There is no heap walk on this platform: nothing is checked and the answer is HEAP_OK.
int checkHeap();

} // namespace KUtils
