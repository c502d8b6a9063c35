#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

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

// A standard container's allocator taking blocks on an Alignment boundary:
// vectors whose data vector instructions read in whole cache lines.
template <class T, size_t Alignment> struct AlignedAllocator {
  typedef T value_type;
  template <class U> struct rebind { typedef AlignedAllocator<U, Alignment> other; };
  AlignedAllocator() = default;
  template <class U> AlignedAllocator(const AlignedAllocator<U, Alignment> &) {}
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void *block = alignedMalloc(n * sizeof(T), Alignment);
    if (!block) throw std::bad_alloc();
    return static_cast<T *>(block);
  }
  void deallocate(T *p, size_t) { alignedFree(p); }
  template <class U> bool operator==(const AlignedAllocator<U, Alignment> &) const { return true; }
  template <class U> bool operator!=(const AlignedAllocator<U, Alignment> &) const { return false; }
};

} // namespace KUtils
