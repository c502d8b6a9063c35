/*
 * Gives stream access to a mapped range of a file by copying to and from memory. mapView sets up
 * the pages, and view stays non-null from then until close, which is how transfers and seeks tell
 * a usable stream. Transfers address view + viewDelta + position, with position kept between 0 and
 * viewSize. After a successful close, mapView can be used again.
 */
#include "utils/mm_file_stream.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/file_mapping.h"

// An empty view still needs a non-null address to count as mapped.
static unsigned char emptyView[1];

int64_t PMMFileStream::granularity() {
  static const int64_t pageSize = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return static_cast<int64_t>(p > 0 ? p : 4096);
  }();
  return pageSize;
}

PMMFileStream::~PMMFileStream() { close(); }

bool PMMFileStream::mapView(const PFileMapping &mapping, int64_t offset, int64_t size) {
  // A second call while mapped is refused, since replacing view would lose the pages still mapped.
  if (view || size < 0 || offset < 0 || mapping.getHandle() < 0) return false;
  struct stat st;
  if (fstat(mapping.getHandle(), &st) != 0) return false;
  // Pages past the end of the file would fault when touched: a view must lie inside it.
  const int64_t fileSize = static_cast<int64_t>(st.st_size);
  // Comparing with fileSize - offset avoids the overflow that offset + size could have.
  if (offset > fileSize || size > fileSize - offset) return false;
  const int64_t g = granularity();
  // mmap needs a page-aligned file offset: with 4096-byte pages, offset 5000 and size 100 give
  // delta 904, base 4096 and length 1004.
  viewDelta = static_cast<uint64_t>(offset % g);
  const int64_t base = offset - static_cast<int64_t>(viewDelta);
  const int64_t length = size + static_cast<int64_t>(viewDelta);
  writable = !mapping.isReadOnly();
  // mmap rejects a length of 0; mappedLength 0 later tells flush and close that there are no pages
  // to sync or unmap.
  if (size == 0) {
    view = emptyView;
    viewDelta = 0;
    mappedLength = 0;
  } else {
    const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    const int flags = mapping.isCopyOnWrite() ? MAP_PRIVATE : MAP_SHARED;
    void *p = mmap(nullptr, static_cast<size_t>(length), prot, flags, mapping.getHandle(), static_cast<off_t>(base));
    if (p == MAP_FAILED) return false;
    view = p;
    mappedLength = static_cast<size_t>(length);
  }
  viewSize = size;
  position = 0;
  ++openCount;
  return true;
}

const void *PMMFileStream::data() const {
  return view ? static_cast<const unsigned char *>(view) + viewDelta : nullptr;
}

int PMMFileStream::open() { return view ? 0 : -1; }

int PMMFileStream::close() {
  if (!view) return 0;
  flush();
  // munmap takes the page start kept in view, not the address data() returns. If it fails, view
  // stays set and the stream still counts as mapped.
  if (mappedLength > 0 && munmap(view, mappedLength) != 0) return errno;
  view = nullptr;
  mappedLength = 0;
  --openCount;
  position = 0;
  return 0;
}

int PMMFileStream::flush() {
  if (!view) return -1;
  if (mappedLength > 0 && writable && msync(view, mappedLength, MS_SYNC) != 0) return errno;
  return 0;
}

int PMMFileStream::write(const void *data, int length, int *written) {
  int dummy = 0;
  int &count = written ? *written : dummy;
  count = 0;
  // Pages of a read-only mapping cannot take bytes: refuse instead of faulting.
  if (!view || !writable || length < 0 || position + length > viewSize) return -1;
  if (length > 0) memcpy(static_cast<unsigned char *>(view) + viewDelta + position, data, static_cast<size_t>(length));
  position += length;
  count = length;
  return 0;
}

int PMMFileStream::read(void *data, int length, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  // There are no short reads here: at position 90 of 100, asking for 20 fails and leaves the
  // position at 90.
  if (!view || length < 0 || position + length > viewSize) return -1;
  if (length > 0)
    memcpy(data, static_cast<const unsigned char *>(view) + viewDelta + position, static_cast<size_t>(length));
  position += length;
  count = length;
  return 0;
}

int PMMFileStream::seek(int64_t p) {
  // The end itself is reached only through seekFromEnd (0).
  if (!view || p < 0 || p >= viewSize) return -1;
  position = p;
  return 0;
}

// Bound by the limits of seek, so a move by 10 from 90 in a view of 100 fails.
int PMMFileStream::seekCurrent(int64_t offset) { return seek(position + offset); }

int PMMFileStream::seekFromEnd(int64_t offset) {
  if (!view || offset < 0 || offset > viewSize) return -1;
  // The offset counts back from the end: 30 in a view of 100 gives 70.
  position = viewSize - offset;
  return 0;
}

int64_t PMMFileStream::size() { return view ? viewSize : -1; }
int64_t PMMFileStream::tell() { return view ? position : -1; }
// Without a view the stream counts as ended, so a loop that reads until eof stops.
int PMMFileStream::eof() { return (!view || position == viewSize) ? 1 : 0; }
int PMMFileStream::isOpen() { return openCount; }
int64_t PMMFileStream::fileSize(const char *) { return -1; }
int PMMFileStream::create(const char *, unsigned) { return -1; }
int PMMFileStream::setEndOfFile() { return -1; }
