#pragma once

// The streams through which OpenEXR reads and writes every EXR file of the
// system: they sit on our own PStream family, so EXR files are opened by
// UTF-8 name through the same file layer as every other file and failures
// carry our numeric error codes. OpenEXR's file classes are always given one
// of these (never a file name), and the adapter must outlive the OpenEXR
// object that reads or writes through it.

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfIO.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

class PStream;
class PFileStream;

namespace KUtils {
class FileReplacement;
}

namespace Imf {

// What the output streams below throw when a named file cannot be opened, written or
// sought: the text names the file and the system's reason, code is the errno value
// (or KUtils::kNotRegularFile).
class OutputFileExc : public Iex::IoExc {
public:
  OutputFileExc(const std::string &text, int failure) : Iex::IoExc(text), code(failure) {}
  int code;
};

// The code of an OutputFileExc, or 0 for any other exception.
int outputFailureCode(const std::exception &e);

class StdIFStream_PStream : public IStream {
public:
  // Opens the named file for reading through a 4096-byte read-ahead buffer.
  // Throws Iex::IoExc when the file cannot be opened.
  explicit StdIFStream_PStream(const char fileName[]);
  // Reads the caller's open stream, which is neither opened, closed nor
  // deleted here; the name only appears in OpenEXR's messages.
  StdIFStream_PStream(PStream *is, const char fileName[]);
  ~StdIFStream_PStream() override;

  bool read(char c[], int n) override;
  uint64_t tellg() override;
  void seekg(uint64_t pos) override;
  void clear() override;

private:
  PStream *stream = nullptr;
  bool ownsStream = false;
};

class StdOFStream_PStream : public OStream {
public:
  // Writes a new content of the named file: into a temporary file beside it,
  // which takes the file's place only at commit(), so that a failed write
  // keeps the file that was there. Output is not buffered: one file write per
  // OpenEXR write. Throws OutputFileExc when the file cannot be created (an
  // existing output that is no regular file is refused).
  explicit StdOFStream_PStream(const char fileName[]);
  StdOFStream_PStream(PStream *os, const char fileName[]);
  // Without a commit the new content of a named file is dropped.
  ~StdOFStream_PStream() override;

  void write(const char c[], int n) override;
  uint64_t tellp() override;
  void seekp(uint64_t pos) override;

  // Once the OpenEXR object that wrote through this stream is gone (its
  // destructor writes the offset table): a named file is closed, flushed and
  // put in place. 0, or the errno value of the failure; a write or seek that
  // failed earlier (OpenEXR swallows those thrown from its destructor) fails
  // the commit too, and the old file stays. A caller's stream is left alone.
  int commit();
  // The commit's first half for a set of files put in place together: closed and
  // flushed to the disk (KUtils::FileReplacement::seal), so that commit only puts the
  // file in place. 0 or the errno value of the failure.
  int seal();
  // Why the last commit failed, as a user can read it.
  std::string commitErrorText() const;
  // The errno value of the first failure (a write, a seek, the commit), or 0.
  int failureCode() const { return commitError ? commitError : firstError; }
  // The output is unfinished: a later commit drops it.
  void abandon() { fail(ECANCELED); }
  // Closes the finished file before its commit (a set of many outputs then holds no
  // descriptor each while it waits); a failed close fails the commit. 0 or errno.
  int close();
  // The replacement of a named file (null for a caller's stream): its target and its
  // temporary name.
  const KUtils::FileReplacement *fileReplacement() const { return replacement.get(); }

private:
  int fail(int code);

  PStream *stream = nullptr;
  bool ownsStream = false;
  std::unique_ptr<PFileStream> file;
  std::unique_ptr<KUtils::FileReplacement> replacement;
  int firstError = 0;
  int commitError = 0;
};

// OpenEXR swallows exceptions thrown while a file object is destroyed, which
// is where the offset table is written back. This stream remembers any
// failure so that a full disk is not reported as a written file.
class FailureRecordingOStream : public Imf::OStream {
public:
  explicit FailureRecordingOStream(Imf::OStream &target) : Imf::OStream(target.fileName()), inner(target) {}
  void write(const char c[], int n) override {
    guard([&] { inner.write(c, n); });
  }
  uint64_t tellp() override {
    uint64_t pos = 0;
    guard([&] { pos = inner.tellp(); });
    return pos;
  }
  void seekp(uint64_t pos) override {
    guard([&] { inner.seekp(pos); });
  }
  bool failed = false;

private:
  template <typename F> void guard(F f) {
    try {
      f();
    } catch (...) {
      failed = true;
      throw;
    }
  }
  Imf::OStream &inner;
};

} // namespace Imf
