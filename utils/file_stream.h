#pragma once

// A file on disk as a PStream. The name is UTF-8 and goes to the system unchanged.
// Failed system calls return errno; nothing else changes then (the open count moves
// only on success).

#include <cstdint>

#include "utils/file_access.h"
#include "utils/stream.h"

class PFileStream : public PStream {
public:
  PFileStream();
  ~PFileStream() override;

  // Opened for reading only, the name must lead to a regular file: a pipe, a device or a
  // socket is refused at once with KUtils::kNotRegularFile (utils/file_replacement.h:
  // fileOpenErrorText words it), a folder with EISDIR; nothing waits for a writer.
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

  // setFile with the four values, then open().
  virtual int open(const char *name, unsigned access, unsigned share, unsigned mode);
  // Size of the named file without opening it; -1 when it cannot be found.
  virtual int64_t fileSize(const char *name);
  // Stores a copy of name (null stores none) and the three values; returns 0.
  virtual int setFile(const char *name, unsigned access, unsigned share, unsigned mode);
  // Opens for reading and writing: with mode & 3 == 1 an existing file is kept and the
  // position moves to its end (append), otherwise the file is created empty. A non-null
  // name replaces the stored one. An existing name that is no regular file is refused
  // with EISDIR or KUtils::kNotRegularFile (utils/file_replacement.h), without waiting.
  virtual int create(const char *name, unsigned mode);

  const char *getFileName() const { return fileName; }
  int getHandle() const { return fileHandle; }
  // The errno value of the first write that failed since the file was opened, or 0: the
  // reason to report for a writer whose own calls only say that a write failed.
  int writeError() const { return firstWriteError; }

protected:
  char *fileName = nullptr;
  unsigned access = GENERIC_READ | GENERIC_WRITE;
  unsigned share = FILE_SHARE_READ;
  unsigned mode = KFILE_OPEN_ALWAYS;
  int fileHandle = -1; // -1 while closed
  int firstWriteError = 0;

private:
  int openWith(int flags, bool sequential);
  void dropHandle();
};
