#include "utils/page_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace KUtils {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Small blocks are cheap from the heap; the address sanitizer only watches
// heap blocks, so it gets every block from there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapPages = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapPages = false;
#else
constexpr bool kMapPages = true;
#endif
#else
constexpr bool kMapPages = true;
#endif

} // namespace

PageBlock::PageBlock(PageBlock &&other) noexcept { *this = std::move(other); }

PageBlock &PageBlock::operator=(PageBlock &&other) noexcept {
  if (this != &other) {
    release();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapping_, other.mapping_);
    std::swap(mappingSize_, other.mappingSize_);
  }
  return *this;
}

bool PageBlock::allocate(size_t bytes, PageSize pages) {
  release();
  if (bytes == 0) return true;
  if (!kMapPages || bytes < kHugePage) {
    data_ = std::calloc(bytes, 1);
    if (!data_) return false;
    size_ = bytes;
    return true;
  }
  if (bytes > SIZE_MAX - 2 * kHugePage) return false;
  // One huge page more than asked, so that the block can start on a huge
  // page boundary; the pages in front of it and behind it are given back.
  const size_t rounded = (bytes + 4095) & ~size_t(4095);
  const size_t span = rounded + kHugePage;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  const size_t head = aligned - start, tail = span - head - rounded;
  if (head) munmap(p, head);
  if (tail) munmap(reinterpret_cast<void *>(aligned + rounded), tail);
  mapping_ = reinterpret_cast<void *>(aligned);
  mappingSize_ = rounded;
  // Only advice: where the kernel has no huge pages the block still works.
  // Small pages are asked for too, where the system gives huge ones unasked.
  madvise(mapping_, mappingSize_, pages == PageSize::kHuge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  data_ = mapping_;
  size_ = bytes;
  return true;
}

void PageBlock::populate(size_t offset, size_t count) {
#ifdef MADV_POPULATE_WRITE
  if (!mapping_ || offset >= mappingSize_) return;
  // Whole pages, from the one that holds the first byte; the mapping starts on one.
  const size_t first = offset & ~size_t(4095), end = std::min(mappingSize_, offset + std::min(count, mappingSize_));
  // A piece at a time: the call holds the process's memory map for as long as it makes
  // pages, and every other thread's mapping, unmapping or protecting of memory waits for
  // it (eight workers of a batch that made their photos' 96 MB in 8 MB calls spent tens of
  // milliseconds each waiting for one another).
  constexpr size_t kPiece = size_t(1) << 20;
  for (size_t at = first; at < end; at += kPiece) // only a speed-up
    madvise(static_cast<char *>(mapping_) + at, std::min(kPiece, end - at), MADV_POPULATE_WRITE);
#else
  (void)offset;
  (void)count;
#endif
}

void PageBlock::release() {
  if (mapping_)
    munmap(mapping_, mappingSize_);
  else
    std::free(data_);
  data_ = mapping_ = nullptr;
  size_ = mappingSize_ = 0;
}

} // namespace KUtils
