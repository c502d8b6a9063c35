/*
 * Hands out malloc blocks and records each with its kind in one table behind a mutex. A release
 * succeeds only when the table holds the pointer with an accepted kind; other non-null pointers
 * are counted as foreign and left alone. The table's size is the outstanding count, and blocks
 * left in it are freed when the registry is destroyed.
 */
#include "platform/renderer-sdk/sdk_allocator.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/renderer-sdk/library_object.h"
#include "platform/renderer-sdk/text_vector.h"

namespace KeloStandin {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void *, BlockKind> live;
  int64_t foreignFrees = 0;
};

// Blocks callers still hold when the library is unloaded are freed with it.
struct OwningRegistry : Registry {
  ~OwningRegistry() {
    for (const auto &[block, kind] : live) {
      // The items live inside the block, so they are destroyed before its memory goes.
      if (kind == BlockKind::TextVector) TextVector::destroyItems(const_cast<void *>(block));
      std::free(const_cast<void *>(block));
    }
  }
};

LibraryObject<OwningRegistry> gRegistry;

Registry &registry() { return gRegistry.get(); }

constexpr std::size_t kMaxBlock = std::size_t(1) << 34;

} // namespace

void *SdkAllocator::allocate(std::size_t size, BlockKind kind) {
  if (size > kMaxBlock) return nullptr;
  // malloc(0) may return null, which callers would take for a failure, so one byte is requested.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (!block) return nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live[block] = kind;
  return block;
}

// Frees the memory only: the items of a text vector are not destroyed here. A known block of the
// wrong kind also counts as a foreign free, but null does not.
bool SdkAllocator::release(void *block, BlockKind kind) {
  if (!block) return false;
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(block);
    if (it == r.live.end() || it->second != kind) {
      ++r.foreignFrees;
      return false;
    }
    // The entry goes before the memory. After free, another thread's allocate could get the same
    // address, and erasing then would drop its new entry.
    r.live.erase(it);
  }
  std::free(block);
  return true;
}

bool SdkAllocator::releaseAny(void *block, BlockKind *kindOut) {
  if (!block) return false;
  Registry &r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(block);
    // A text vector holds C++ objects and is only released by releaseVector.
    if (it == r.live.end() || it->second == BlockKind::TextVector) {
      ++r.foreignFrees;
      return false;
    }
    // Written only on success; a refused pointer leaves the caller's variable as it was.
    if (kindOut) *kindOut = it->second;
    r.live.erase(it);
  }
  std::free(block);
  return true;
}

bool SdkAllocator::isLive(const void *block, BlockKind kind) {
  if (!block) return false;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(block);
  return it != r.live.end() && it->second == kind;
}

char *SdkAllocator::duplicateText(std::string_view text) {
  // The extra byte is for the terminator, as a string_view need not end in one. The copy is a
  // Plain block, so releaseAny accepts it.
  char *copy = static_cast<char *>(allocate(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void releaseAllocatorBlocks() { gRegistry.release(); }

int64_t SdkAllocator::outstanding() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return static_cast<int64_t>(r.live.size());
}

int64_t SdkAllocator::foreignFrees() {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.foreignFrees;
}

} // namespace KeloStandin
