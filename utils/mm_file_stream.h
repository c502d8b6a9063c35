#pragma once

// A mapped view of a file as a PStream. It is open from PFileMapping::createView until
// close or destruction and cannot be reopened by itself. Transfers never run past the
// view: a read or write that does not fit fails with -1 and moves nothing.

#include <cstddef>
#include <cstdint>

#include "utils/file_stream.h"

class PFileMapping;

class PMMFileStream : public PFileStream {
public:
  PMMFileStream() = default;
  ~PMMFileStream() override;

  using PFileStream::open;
  int open() override;
  int close() override;
  int flush() override;
  int write(const void *data, int length, int *written) override;
  int read(void *data, int length, int *read) override;
  int seek(int64_t position) override;
  int seekCurrent(int64_t offset) override;
  int seekFromEnd(int64_t offset) override;
  int64_t size() override;
  int setEndOfFile() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;
  int64_t fileSize(const char *name) override;
  int create(const char *name, unsigned mode) override;

  // Maps size bytes of the mapping's file from offset; false when that fails.
  bool mapView(const PFileMapping &mapping, int64_t offset, int64_t size);
  // The bytes of the view from the requested start, null when nothing is mapped.
  const void *data() const;

  // The allocation granularity that view starts are aligned to (the page size).
  static int64_t granularity();

protected:
  void *view = nullptr; // start of the mapped pages
  int64_t position = 0;
  uint64_t viewDelta = 0; // where the requested start lies inside the view
  int64_t viewSize = 0;   // bytes usable from the requested start

private:
  size_t mappedLength = 0; // 0 for an empty view that maps no pages
  bool writable = false;
};
