#pragma once

// Large zero-filled blocks taken straight from the system's pages.
//
// Fresh memory is paid for on first touch, one page fault per 4 KiB page, and
// the heap hands blocks of this size back to the system when they are freed,
// so a program that allocates a few hundred megabytes per image pays those
// faults again for every image (on a virtual machine a fault can cost more
// than the arithmetic done in the page). A PageBlock asks the kernel for
// transparent huge pages (one fault per 2 MiB) where it offers them, and is
// zeroed by the kernel, so no pass over it is needed to clear it.
//
// A huge page is found and zeroed whole in the fault that first touches it:
// when the machine's memory is fragmented (other programs, the page cache) the
// kernel compacts memory first, and such faults stall for much longer than
// the small pages of the same block would have taken together. A block that
// is written once from front to back soon after it is taken (an image being
// decoded) is better off with small pages: PageSize::kSmall.

#include <cstddef>

namespace KUtils {

// The pages a large block is mapped with.
enum class PageSize { kHuge, kSmall };

class PageBlock {
public:
  PageBlock() = default;
  ~PageBlock() { release(); }
  PageBlock(const PageBlock &) = delete;
  PageBlock &operator=(const PageBlock &) = delete;
  PageBlock(PageBlock &&other) noexcept;
  PageBlock &operator=(PageBlock &&other) noexcept;

  // Releases the block held, then takes `bytes` bytes of zeros; false (and
  // empty) when the system refuses. Zero bytes gives an empty block and true.
  bool allocate(size_t bytes, PageSize pages = PageSize::kHuge);
  void release();
  // Makes the pages of bytes offset .. offset + count - 1 now, in one call,
  // rather than one fault per page as they are first touched: for a part about
  // to be written (the 96 MB of a 24 MP image took 90 ms of faults as its
  // decoder wrote it, 50 ms made at once). Where the kernel cannot (before
  // Linux 5.14) the pages are left to their first touch.
  void populate(size_t offset, size_t count);

  void *data() const { return data_; }
  size_t size() const { return size_; }
  template <class T> T *as() const { return static_cast<T *>(data_); }

private:
  void *data_ = nullptr;
  size_t size_ = 0;
  void *mapping_ = nullptr; // the mapping the block lies in (null: from the C heap)
  size_t mappingSize_ = 0;
};

} // namespace KUtils
