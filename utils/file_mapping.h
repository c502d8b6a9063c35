#pragma once

// A file opened for mapping; createView hands out PMMFileStream views of it. Views stay
// valid after the mapping is closed or destroyed, until they are deleted themselves.

#include <cstdint>

#include "utils/file_access.h"

class PStream;
class PMMFileStream;

class PFileMapping {
public:
  PFileMapping() = default;
  ~PFileMapping();
  PFileMapping(const PFileMapping &) = delete;
  PFileMapping &operator=(const PFileMapping &) = delete;

  // Opens an existing file (UTF-8 name). Without GENERIC_WRITE in access the mapping is
  // read-only and its views are copy-on-write pages that the caller only reads. An
  // empty file cannot be mapped. Share is accepted for the callers' sake; POSIX files
  // have no share modes.
  bool open(const char *name, unsigned access, bool share);
  void close();
  bool isOpen() const { return fileHandle >= 0; }
  // A view of size bytes from offset, or null when the mapping is closed, the range
  // lies outside the file, or the system refuses. A size of 0 gives an empty view.
  PMMFileStream *createView(int64_t offset, int64_t size);
  // Deletes a view made by createView; null is ignored.
  void releaseView(PStream *view);

  bool isReadOnly() const { return readOnly; }
  bool isCopyOnWrite() const { return copyOnWrite; }
  int getHandle() const { return fileHandle; }

private:
  int fileHandle = -1;
  bool readOnly = false;
  bool copyOnWrite = false; // access was exactly GENERIC_READ
};
