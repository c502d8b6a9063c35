#pragma once

#include <cstdint>
#include <vector>

#include "utils/page_block.h"

class PStream;

namespace KUtils {

// An array of fixed-size elements kept in separately allocated pages, so that
// the pixels of a large region never need one huge block. Element k lies in
// page k / perPage at byte (k mod perPage) x elementSize. Pages of large
// regions hold whole rows, so a row is never split over two pages. Pages are
// PageBlocks: a render image's pages run to hundreds of megabytes, and taken
// from the heap each 4 KiB of them cost a page fault when first written (the
// kernel zeroes them either way, and a large page comes in huge pages where it
// offers them, unless it is made for small ones: see PageSize). The buffer
// owns its pages and is not copied.
class PagedBuffer {
public:
  PagedBuffer(int elementSize, int pageBytes, PageSize pageSize = PageSize::kHuge);
  ~PagedBuffer();
  PagedBuffer(const PagedBuffer &) = delete;
  PagedBuffer &operator=(const PagedBuffer &) = delete;

  // Frees every page and sets the geometry anew; nothing in use.
  void init(int elementSize, int pageBytes);
  // Makes room for at least count elements of elementSize bytes in pages of
  // at most pageBytes that hold whole rows of rowLength elements. A similar
  // geometry keeps the present pages (and `used` never shrinks then). New
  // pages come zeroed.
  void resize(int count, int elementSize, int pageBytes, int rowLength);
  // Frees every page; the geometry stays.
  void freeMem();
  // Sets every byte of every page to the value.
  void fill(int byte);

  // Copies count elements from memory into the pages, from element 0. The
  // buffer must already hold that many.
  void copyFrom(const void *src, int count);
  // Copies the first count elements into one contiguous block.
  void copyTo(void *dst, int count) const;
  // Reads (writes) count elements from element first at the stream's
  // position, page by page. done receives the whole elements moved; the
  // result is 0 or the stream's error code. A short transfer without an
  // error is not an error: compare done with count.
  int readFromStream(PStream *stream, int first, int count, int *done);
  int writeToStream(PStream *stream, int first, int count, int *done) const;

  // The address of element k; no bound is checked.
  void *getElement(int k) const {
    return static_cast<char *>(getPage(k / perPage)) + static_cast<int64_t>(k % perPage) * elementSize;
  }
  bool isEmpty() const { return capacity == 0; }

  int getNumPages() const { return static_cast<int>(pages.size()); }
  void *getPage(int i) const { return pages[static_cast<size_t>(i)].data(); }
  int getUsed() const { return used; }
  int getCapacity() const { return capacity; }
  int getPerPage() const { return perPage; }
  int getPageBytes() const { return pageBytes; }
  int getElementSize() const { return elementSize; }

private:
  void setGeometry(int elementSize, int64_t pageBytes);
  void appendPage();

  std::vector<PageBlock> pages;
  int used = 0;
  int capacity = 0;
  int perPage = 0;
  int pageBytes = 0;
  int elementSize = 0;
  PageSize pageSize = PageSize::kHuge; // what every page is mapped with
};

} // namespace KUtils
