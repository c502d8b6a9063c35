#include "utils/file_stream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/file_replacement.h"

PFileStream::PFileStream() = default;

PFileStream::~PFileStream() {
  if (fileHandle >= 0) ::close(fileHandle);
  fileHandle = -1;
  free(fileName);
  fileName = nullptr;
}

int PFileStream::setFile(const char *name, unsigned access_, unsigned share_, unsigned mode_) {
  char *copy = name ? strdup(name) : nullptr;
  free(fileName);
  fileName = copy;
  access = access_;
  share = share_;
  mode = mode_;
  return 0;
}

int PFileStream::open(const char *name, unsigned access_, unsigned share_, unsigned mode_) {
  setFile(name, access_, share_, mode_);
  return open();
}

// A reopen without a close first would leak the old descriptor; it is closed as if
// close() had been called.
void PFileStream::dropHandle() {
  if (fileHandle >= 0) {
    ::close(fileHandle);
    fileHandle = -1;
    --openCount;
  }
}

int PFileStream::openWith(int flags, bool sequential) {
  if (!fileName) return EINVAL;
  dropHandle();
  int fd;
  do {
    fd = ::open(fileName, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno ? errno : EIO;
  // A directory opens for reading on POSIX, but it is no file stream.
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int code = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return code ? code : EIO;
  }
  if (sequential) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fileHandle = fd;
  firstWriteError = 0;
  ++openCount;
  return 0;
}

static int accessFlags(unsigned access) {
  const bool r = (access & GENERIC_READ) != 0;
  const bool w = (access & GENERIC_WRITE) != 0;
  if (r && w) return O_RDWR;
  if (w) return O_WRONLY;
  return O_RDONLY;
}

int PFileStream::open() {
  int flags = accessFlags(access);
  switch (mode & 3u) {
  case KFILE_OPEN_ALWAYS: flags |= O_CREAT; break;
  case KFILE_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
  default: break;
  }
  if (flags != O_RDONLY) return openWith(flags, (mode & KFILE_SEQUENTIAL_SCAN) != 0);
  // An input is a regular file: a pipe would hold the open until a writer came, and a
  // device such as /dev/zero would be read without end. The open does not wait (a
  // regular file does not notice), and the descriptor reads in blocking mode afterwards.
  int result = openWith(O_RDONLY | O_NONBLOCK, (mode & KFILE_SEQUENTIAL_SCAN) != 0);
  struct stat st;
  if (result == 0 && (fstat(fileHandle, &st) != 0 || !S_ISREG(st.st_mode))) result = KUtils::kNotRegularFile;
  const int status = result == 0 ? fcntl(fileHandle, F_GETFL) : -1;
  if (result == 0 && (status < 0 || fcntl(fileHandle, F_SETFL, status & ~O_NONBLOCK) != 0))
    result = errno ? errno : EIO;
  if (result != 0) dropHandle();
  return result;
}

int PFileStream::create(const char *name, unsigned mode_) {
  if (name) {
    char *copy = strdup(name);
    if (!copy) return ENOMEM;
    free(fileName);
    fileName = copy;
  }
  const bool append = (mode_ & 3u) == 1u;
  // Only a regular file is created or extended: a device would be written to, and a
  // pipe would hold the open until a reader came (so the open does not wait, which a
  // regular file does not notice).
  if (!fileName) return EINVAL;
  int result = KUtils::checkOutputFile(fileName);
  if (result == 0) result = openWith(O_RDWR | O_CREAT | O_NONBLOCK | (append ? 0 : O_TRUNC), false);
  struct stat st;
  if (result == 0 && (fstat(fileHandle, &st) != 0 || !S_ISREG(st.st_mode))) {
    result = KUtils::kNotRegularFile;
    dropHandle();
  }
  if (result == 0 && append && lseek(fileHandle, 0, SEEK_END) < 0) {
    result = errno;
    dropHandle();
  }
  return result;
}

int PFileStream::close() {
  if (fileHandle < 0) return EBADF;
  const int fd = fileHandle;
  fileHandle = -1;
  // The descriptor is gone after close() whatever it answers; a failure (a delayed
  // write error) is still reported.
  if (::close(fd) != 0 && errno != EINTR) {
    const int code = errno;
    --openCount;
    return code;
  }
  --openCount;
  return 0;
}

int PFileStream::flush() {
  if (fileHandle < 0) return -1;
  if (fsync(fileHandle) != 0 && errno != EINVAL && errno != EROFS) return -1;
  return 0;
}

int PFileStream::write(const void *data, int length, int *written) {
  int dummy = 0;
  int &count = written ? *written : dummy;
  count = 0;
  if (fileHandle < 0) return EBADF;
  if (length < 0 || (length > 0 && !data)) return EINVAL;
  const char *p = static_cast<const char *>(data);
  // The system may take fewer bytes than given; keep going until all are written or it
  // fails, so that a full disk always comes back as an error.
  while (count < length) {
    const ssize_t n = ::write(fileHandle, p + count, static_cast<size_t>(length - count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 && errno ? errno : ENOSPC;
      if (firstWriteError == 0) firstWriteError = code;
      return code;
    }
    count += static_cast<int>(n);
  }
  return 0;
}

int PFileStream::read(void *data, int length, int *read) {
  int dummy = 0;
  int &count = read ? *read : dummy;
  count = 0;
  if (fileHandle < 0) return EBADF;
  if (length < 0 || (length > 0 && !data)) return EINVAL;
  char *p = static_cast<char *>(data);
  while (count < length) {
    const ssize_t n = ::read(fileHandle, p + count, static_cast<size_t>(length - count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break; // the end of the file
    count += static_cast<int>(n);
  }
  return 0;
}

static int seekTo(int fd, int64_t offset, int whence) {
  if (fd < 0) return EBADF;
  if (lseek(fd, static_cast<off_t>(offset), whence) < 0) return errno ? errno : EINVAL;
  return 0;
}

int PFileStream::seek(int64_t position) { return seekTo(fileHandle, position, SEEK_SET); }
int PFileStream::seekCurrent(int64_t offset) { return seekTo(fileHandle, offset, SEEK_CUR); }
int PFileStream::seekFromEnd(int64_t offset) { return seekTo(fileHandle, offset, SEEK_END); }

int64_t PFileStream::size() {
  struct stat st;
  if (fileHandle < 0 || fstat(fileHandle, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t PFileStream::tell() {
  if (fileHandle < 0) return -1;
  const off_t p = lseek(fileHandle, 0, SEEK_CUR);
  return p < 0 ? -1 : static_cast<int64_t>(p);
}

int PFileStream::eof() { return tell() >= size() ? 1 : 0; }

int PFileStream::isOpen() { return openCount; }

int PFileStream::setEndOfFile() {
  if (fileHandle < 0) return EBADF;
  const off_t p = lseek(fileHandle, 0, SEEK_CUR);
  if (p < 0 || ftruncate(fileHandle, p) != 0) return errno ? errno : EINVAL;
  return 0;
}

int64_t PFileStream::fileSize(const char *name) {
  struct stat st;
  if (!name || stat(name, &st) != 0) return -1;
  // A folder has no byte size of its own.
  if (S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}
