#include "utils/memory_block.h"

#include <cstdint>
#include <cstdlib>

namespace KUtils {

// Slack behind every block for readers that fetch a whole word at the last byte.
static constexpr size_t kSlack = 4;

void *allocBlock(size_t size) {
  if (size > SIZE_MAX - kSlack) return nullptr;
  return malloc(size + kSlack);
}

void *allocArray(size_t count, size_t size) {
  // A wrapped product would hand out a block far smaller than the caller writes into.
  if (size != 0 && count > (SIZE_MAX - kSlack) / size) return nullptr;
  return malloc(count * size + kSlack);
}

void freeBlock(void *block) { free(block); }

int checkHeap() { return HEAP_OK; }

} // namespace KUtils
