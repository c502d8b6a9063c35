#pragma once

// A file stream stored as one gzip stream. The decompressed data starts with a 13-byte
// header, "PZFILESTREAM" and a zero byte, that marks the file as such a stream; every
// position the stream reports or accepts counts from the end of that header.
//
// Reading relies on zlib's transparent mode: a plain file that starts with the 13 header
// bytes reads as well. Seeking while reading decompresses forward (a backward seek starts
// again from the beginning), so it is slow over long distances; readAt reads a range
// anywhere without moving the stream, resuming from access points it keeps as it goes
// (the late reads of lists kept in a scene file use it). There is no size and no seek
// from the end. Operations return 0 or -1 (close and flush: zlib's code) and never
// throw.

#include <memory>
#include <string>

#include <zlib.h>

#include "scenelang/gzip_random_access.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"

class PZFileStream : public PFileStream {
public:
  static constexpr int kHeaderSize = 13;

  PZFileStream();
  ~PZFileStream() override;

  // Access bit 31 (GENERIC_READ): read, the header is checked. Otherwise bit 30
  // (GENERIC_WRITE): write; mode & 3 == 0 appends to an existing file (no second
  // header), any other mode starts a new stream with the header. Neither bit: read
  // without looking at the header.
  //
  // A new stream is written beside the file and takes its place at close, when zlib
  // wrote it whole (see utils/file_replacement.h): a write that fails keeps the old
  // file. Writing, new or appended, opens only a regular file.
  int open() override;
  int close() override;
  int flush() override;
  int write(const void *data, int length, int *written) override;
  int writeString(const char *text) override;
  int read(void *data, int length, int *read) override;
  int seek(int64_t position) override;
  int seekCurrent(int64_t offset) override;
  int seekFromEnd(int64_t offset) override;
  int64_t size() override;
  int setEndOfFile() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

  int open(const char *name, unsigned access, unsigned share, unsigned mode) override;
  int64_t fileSize(const char *name) override;
  // Keeps the whole name: a shortened one could name another file.
  int setFile(const char *name, unsigned access, unsigned share, unsigned mode) override;
  // Mode bit 0 set: append to an existing file (never creates one); else a new stream
  // with the header, put in the file's place at close as open does.
  int create(const char *name, unsigned mode) override;

  const std::string &name() const { return name_; }

  // Reads `length` bytes at a position without moving the stream (a stream open for
  // reading only; -1 otherwise or when the data is damaged). 0 on success, `read` may
  // then be short at the end of the data.
  int readAt(int64_t position, void *data, int length, int *read);

private:
  // zlib on the temporary file of a new stream; null on failure.
  gzFile openReplacement();

  std::string name_;
  unsigned access_ = 0;
  unsigned share_ = 0;
  unsigned mode_ = 2;
  gzFile gz_ = nullptr;
  int readFd_ = -1; // the descriptor zlib reads, when open for reading
  std::unique_ptr<KUtils::GzipRandomAccess> random_;
  std::unique_ptr<KUtils::FileReplacement> replacement_; // while a new stream is written
};

namespace KUtils {

// True when the file decompresses (or reads plainly) to the 13 header bytes first.
bool isPZFileStream(const char *name);
// The header written to or read from an open zlib handle.
bool writePZHeader(gzFile gz);
bool checkPZHeader(gzFile gz);

} // namespace KUtils
