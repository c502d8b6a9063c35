/*
 * Keeps an array of equal-sized elements in pages of equal size and copies it to and from flat
 * memory and streams. setGeometry decides how many elements fit a page, and the copies and
 * transfers step through the pages by that number. resize either keeps the pages, adding more at
 * the end when needed, or frees them all and starts over with a new geometry, losing the contents.
 * No element straddles two pages, which lets the copies move full pages in one go.
 */
#include "imagefiles/paged_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "utils/stream.h"

namespace KUtils {

PagedBuffer::PagedBuffer(int elementSize, int pageBytes, PageSize pages) : pageSize(pages) {
  init(elementSize, pageBytes);
}

PagedBuffer::~PagedBuffer() { freeMem(); }

void PagedBuffer::setGeometry(int e, int64_t b) {
  // Small requests still get a usable page; pages hold whole elements, and an
  // element larger than a small page gets a page of its own size.
  int64_t p = b <= 64 ? 64 : b;
  if (e > 1) p -= p % e;
  // An element wider than the page leaves p at 0, as 64 - 64 % 100 does, and gets 100 bytes;
  // 12-byte elements in 100 bytes give 96 bytes and 8 a page.
  if (p == 0) p = e;
  pageBytes = static_cast<int>(p);
  elementSize = e;
  perPage = e > 0 ? pageBytes / e : pageBytes;
}

void PagedBuffer::init(int e, int b) {
  freeMem();
  setGeometry(e, b);
  used = 0;
  capacity = 0;
}

void PagedBuffer::freeMem() {
  pages.clear();
  used = 0;
  capacity = 0;
}

void PagedBuffer::fill(int byte) {
  for (PageBlock &page : pages) std::memset(page.data(), byte, static_cast<size_t>(pageBytes));
}

void PagedBuffer::appendPage() {
  PageBlock page;
  if (!page.allocate(static_cast<size_t>(pageBytes), pageSize)) throw std::bad_alloc();
  pages.push_back(std::move(page));
}

void PagedBuffer::resize(int n, int e, int b, int w) {
  int64_t bytes = b;
  int64_t total = static_cast<int64_t>(n) * e;
  if (total < bytes) {
    bytes = total; // one page holds everything
  } else if (w > 1) {
    int64_t row = static_cast<int64_t>(e) * w;
    // Rounds down to whole rows but never below one: 12-byte elements in rows of 100 turn 4096
    // bytes into 3600, three rows.
    if (bytes % row != 0) bytes = row * std::max<int64_t>(1, bytes / row);
  }

  // Sizes within a factor of four count as similar: present pages of 4096 bytes can stay for
  // requests from 1024 to 16384.
  bool keep = capacity > 0 && e == elementSize && bytes <= 4 * static_cast<int64_t>(pageBytes) &&
              pageBytes <= 4 * bytes && w >= 1 && bytes % w == 0;
  if (keep) {
    if (n <= capacity) {
      used = std::max(used, n);
      return;
    }
    // With 8 elements a page, 17 elements end in page 2, so three pages are needed and capacity
    // becomes 24.
    int lastPage = (n - 1) / perPage;
    while (getNumPages() <= lastPage) appendPage();
    capacity = getNumPages() * perPage;
    used = n;
    return;
  }

  freeMem();
  setGeometry(e, bytes);
  if (n >= 1) {
    int numPages = (n - 1) / perPage + 1;
    for (int i = 0; i < numPages; ++i) appendPage();
    capacity = getNumPages() * perPage;
    used = n;
  } else {
    used = 0;
  }
}

void PagedBuffer::copyFrom(const void *src, int count) {
  const char *from = static_cast<const char *>(src);
  int page = 0;
  // Strictly greater, so the last page, full or not, is left to the copy below, which is sized by
  // elements.
  while (count > perPage) {
    std::memcpy(getPage(page++), from, pageBytes);
    from += pageBytes;
    count -= perPage;
  }
  if (count > 0) std::memcpy(getPage(page), from, static_cast<size_t>(count) * elementSize);
}

void PagedBuffer::copyTo(void *dst, int count) const {
  char *to = static_cast<char *>(dst);
  int done = 0;
  int page = 0;
  while (count > done + perPage) {
    std::memcpy(to, getPage(page++), pageBytes);
    to += pageBytes;
    done += perPage;
  }
  if (count > done) std::memcpy(to, getPage(page), static_cast<size_t>(count - done) * elementSize);
}

namespace {

// Both stream transfers walk elements first .. first + count - 1 page by page:
// transfer(address, bytes, &moved) moves one page's share, the whole elements
// moved are added to *done, and an error with a short transfer ends the walk.
template <class Transfer>
int transferByPage(const PagedBuffer &buffer, int first, int count, int *done, Transfer transfer) {
  *done = 0;
  if (count <= 0) return 0;
  const int perPage = buffer.getPerPage(), elementSize = buffer.getElementSize();
  // With 8 elements a page, first 10 and count 12 start in page 1 at offset 2, move 6 elements,
  // then 6 more from the start of page 2.
  int page = first / perPage;
  int offset = first % perPage;
  while (count > 0) {
    int elements = std::min(perPage - offset, count);
    int want = elements * elementSize;
    int moved = 0;
    int rc =
        transfer(static_cast<char *>(buffer.getPage(page)) + static_cast<int64_t>(offset) * elementSize, want, &moved);
    *done += moved / elementSize;
    if (rc != 0 && moved < want) return rc;
    count -= elements;
    offset = 0;
    ++page;
  }
  return 0;
}

} // namespace

int PagedBuffer::readFromStream(PStream *stream, int first, int count, int *done) {
  return transferByPage(*this, first, count, done,
                        [stream](char *at, int bytes, int *got) { return stream->read(at, bytes, got); });
}

int PagedBuffer::writeToStream(PStream *stream, int first, int count, int *done) const {
  return transferByPage(*this, first, count, done,
                        [stream](const char *at, int bytes, int *put) { return stream->write(at, bytes, put); });
}

} // namespace KUtils
