/*
 * Over-allocates on the C heap and returns an address inside that block, with the raw pointer
 * stored just before it for alignedFree to read back.
 */
#include "utils/aligned_memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace KUtils {

void *alignedMalloc(size_t size, size_t alignment) {
  size_t a = alignment < 8 ? 8 : alignment;
  if (size > SIZE_MAX - 2 * a || a > SIZE_MAX / 4) return nullptr;
  void *raw = malloc(size + 2 * a);
  if (!raw) return nullptr;
  uintptr_t addr = reinterpret_cast<uintptr_t>(raw);
  size_t off = a - addr % a;
  // Since `off` ends below 2 * a, the block's `size` bytes still fit: with a = 128, an offset of 4
  // becomes 132, under the 256 spare bytes.
  if (off < 8) off += a; // room for the stored heap address
  char *block = static_cast<char *>(raw) + off;
  memcpy(block - 8, &raw, sizeof raw);
  return block;
}

void alignedFree(void *block) {
  if (!block) return;
  void *raw;
  memcpy(&raw, static_cast<char *>(block) - 8, sizeof raw);
  free(raw);
}

void *alignedMalloc128(size_t size) { return alignedMalloc(size, 128); }

void alignedFree128(void *block) { alignedFree(block); }

} // namespace KUtils
