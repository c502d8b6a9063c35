/*
 * Adapts the PStream family to the stream interfaces through which OpenEXR reads and writes.
 * Failures of the underlying stream leave as Iex exceptions, so OpenEXR can pass them up. Each
 * adapter either opens a named file, which it then owns, or borrows a caller's stream, and
 * ownsStream tells the two apart. On the output side the first failed write, seek or close is also
 * remembered in firstError. That memory decides whether commit() puts the new file in place or
 * discards it.
 */
#include "imagefiles/exr_streams.h"

#include <OpenEXR/Iex.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <sstream>

#include "utils/buffered_stream.h"
#include "utils/file_access.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"

namespace Imf {

namespace {

constexpr int kReadBufferSize = 4096;

// The file's name and the system's reason, as a user can act on them.
std::string openFailure(const char *what, const char *fileName, int code) {
  // A null name is shown as empty, because streaming a null char pointer is undefined behaviour.
  std::ostringstream out;
  out << what << " \"" << (fileName ? fileName : "") << "\": " << KUtils::fileWriteErrorText(code);
  return out.str();
}

std::string withCode(const char *text, long long code) {
  std::ostringstream out;
  out << text << code;
  return out.str();
}

} // namespace

int outputFailureCode(const std::exception &e) {
  const OutputFileExc *failure = dynamic_cast<const OutputFileExc *>(&e);
  return failure ? failure->code : 0;
}

StdIFStream_PStream::StdIFStream_PStream(const char fileName[]) : IStream(fileName) {
  PFileStream *file = new (std::nothrow) PFileStream();
  PBufferedStream *buffered = file ? new (std::nothrow) PBufferedStream() : nullptr;
  // A constructor that throws never reaches its destructor, so both failure paths delete the two
  // objects by hand. If the second allocation failed, buffered is null and deleting it does
  // nothing.
  if (!buffered || buffered->attach(PBufferedStream::READ_AHEAD, file, kReadBufferSize) != 0) {
    delete buffered;
    delete file;
    throw Iex::NullExc("StdIFStream/PStream - out of memory");
  }
  int rc = file->open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING);
  if (rc != 0) {
    delete buffered;
    delete file;
    throw Iex::IoExc(openFailure("Cannot open for reading", fileName, rc));
  }
  stream = buffered;
  ownsStream = true;
}

StdIFStream_PStream::StdIFStream_PStream(PStream *is, const char fileName[]) : IStream(fileName), stream(is) {}

StdIFStream_PStream::~StdIFStream_PStream() {
  if (ownsStream && stream) {
    // The cast holds because ownsStream is set only by the constructor that stored a
    // PBufferedStream. The inner file must be fetched and deleted first, since it is reachable
    // only through the buffer.
    PBufferedStream *buffered = static_cast<PBufferedStream *>(stream);
    delete buffered->getStream();
    delete buffered;
  }
}

bool StdIFStream_PStream::read(char c[], int n) {
  if (!stream) throw Iex::LogicExc("StdIFStream/PStream - read: no input stream");
  if (n <= 0) return true;
  if (stream->eof()) throw Iex::InputExc("StdIFStream/PStream - unexpected end of file.");
  // Starting at -1 means that a stream which reports success without setting the count still fails
  // the comparison below, as n is at least 1 here.
  int done = -1;
  int rc = stream->read(c, n, &done);
  if (rc != 0) throw Iex::IoExc(withCode("StdIFStream/PStream - read error: ", rc));
  if (done != n) {
    std::ostringstream out;
    out << "StdIFStream/PStream - early end of file: read " << done << " out of " << n << " requested bytes.";
    throw Iex::InputExc(out.str());
  }
  return true;
}

uint64_t StdIFStream_PStream::tellg() {
  if (!stream) throw Iex::LogicExc("StdIFStream/PStream - tellg: no input stream");
  return static_cast<uint64_t>(stream->tell());
}

void StdIFStream_PStream::seekg(uint64_t pos) {
  if (!stream) throw Iex::LogicExc("StdIFStream/PStream - seekg: no input stream");
  int rc = stream->seek(static_cast<int64_t>(pos));
  if (rc != 0) throw Iex::IoExc(withCode("StdIFStream/PStream - seek error: ", rc));
}

void StdIFStream_PStream::clear() {}

StdOFStream_PStream::StdOFStream_PStream(const char fileName[]) : OStream(fileName) {
  file.reset(new (std::nothrow) PFileStream());
  replacement.reset(new (std::nothrow) KUtils::FileReplacement());
  // Both objects are already held by unique_ptr members, so throwing here or below frees whichever
  // exists.
  if (!file || !replacement) throw Iex::NullExc("StdOFStream/PStream - out of memory");
  const int rc = replacement->open(fileName, *file);
  if (rc != 0) throw OutputFileExc(openFailure("Cannot open for writing", fileName, rc), rc);
  stream = file.get();
  ownsStream = true;
}

// With ownsStream false and no file or replacement, commit(), seal() and close() return 0 at once
// for a caller's stream.
StdOFStream_PStream::StdOFStream_PStream(PStream *os, const char fileName[]) : OStream(fileName), stream(os) {}

// The file is closed before the replacement drops its temporary name.
StdOFStream_PStream::~StdOFStream_PStream() {
  file.reset();
  replacement.reset();
}

int StdOFStream_PStream::fail(int code) {
  // Only the first failure is kept. A code that is not positive is stored as EIO, so firstError
  // cannot stay 0 after a failure: fail(-1) stores EIO but still returns -1.
  if (firstError == 0) firstError = code > 0 ? code : EIO;
  return code;
}

int StdOFStream_PStream::commit() {
  if (!ownsStream || !file || !replacement) return 0;
  int rc = firstError;
  // The file is closed even after an earlier failure, but the close result counts only when
  // nothing failed before. After seal() or close() it is no longer open and this step is skipped.
  if (file->isOpen()) {
    const int closed = file->close();
    if (rc == 0) rc = closed;
  }
  if (rc != 0)
    replacement->discard();
  else
    rc = replacement->commit();
  commitError = rc;
  return rc;
}

int StdOFStream_PStream::seal() {
  if (!ownsStream || !file || !replacement) return 0;
  // close() records its own failure in firstError, so the next line catches a failed close as well
  // as earlier writes and seeks.
  if (firstError == 0 && file->isOpen()) close();
  if (firstError != 0) return commitError = firstError;
  const int rc = replacement->seal();
  if (rc != 0) commitError = rc;
  return rc;
}

int StdOFStream_PStream::close() {
  if (!ownsStream || !file || !file->isOpen()) return 0;
  const int closed = file->close();
  if (closed != 0) fail(closed);
  return closed;
}

std::string StdOFStream_PStream::commitErrorText() const { return KUtils::fileWriteErrorText(commitError); }

void StdOFStream_PStream::write(const char c[], int n) {
  if (!stream) throw Iex::LogicExc("StdOFStream/PStream - write: no output stream");
  int done = -1;
  int rc = stream->write(c, n, &done);
  // A short write counts as a failure: 60 bytes written out of 100 with rc 0 becomes EIO.
  if (rc == 0 && done != n) rc = EIO;
  // fail() records the code before the exception leaves, so commit() still sees the failure if
  // OpenEXR swallows the exception.
  if (rc != 0) throw OutputFileExc(openFailure("Cannot write", fileName(), fail(rc)), rc);
}

uint64_t StdOFStream_PStream::tellp() {
  if (!stream) throw Iex::LogicExc("StdOFStream/PStream - tellp: no output stream");
  return static_cast<uint64_t>(stream->tell());
}

void StdOFStream_PStream::seekp(uint64_t pos) {
  if (!stream) throw Iex::LogicExc("StdOFStream/PStream - seekp: no output stream");
  int rc = stream->seek(static_cast<int64_t>(pos));
  if (rc != 0) throw OutputFileExc(openFailure("Cannot write", fileName(), fail(rc)), rc);
}

} // namespace Imf
