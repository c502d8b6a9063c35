#include "scenelang/pz_file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char kHeader[PZFileStream::kHeaderSize] = {'P', 'Z', 'F', 'I', 'L', 'E', 'S', 'T', 'R', 'E', 'A', 'M', 0};

// Opens the file for zlib in one of the modes "rb", "wb" and "ab". Appending never
// creates: the file must already hold a stream to continue. Writing opens only a
// regular file: a device would be written to, and a pipe would hold the open until a
// reader came (the open does not wait, which a regular file does not notice).
gzFile openGz(const std::string &name, const char *gzMode, int *descriptor = nullptr) {
  int flags;
  bool sequential = false;
  const bool writing = gzMode[0] != 'r';
  if (!writing) {
    flags = O_RDONLY;
    sequential = true;
  } else if (gzMode[0] == 'w') {
    flags = O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK;
  } else {
    flags = O_RDWR | O_APPEND | O_NONBLOCK;
  }
  if (writing && KUtils::checkOutputFile(name.c_str()) != 0) return nullptr;
  // Read, only a regular file is opened: a pipe would hold the open until a writer came,
  // a device would be read without end.
  int fd = -1;
  if (!writing)
    KUtils::openRegularInput(name.c_str(), fd);
  else
    fd = ::open(name.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (writing && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return nullptr;
  }
  if (sequential) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  gzFile gz = gzdopen(fd, gzMode);
  if (!gz) ::close(fd);
  if (descriptor) *descriptor = gz ? fd : -1;
  return gz;
}

} // namespace

namespace KUtils {

bool writePZHeader(gzFile gz) { return gzwrite(gz, kHeader, PZFileStream::kHeaderSize) == PZFileStream::kHeaderSize; }

bool checkPZHeader(gzFile gz) {
  char bytes[PZFileStream::kHeaderSize];
  return gzread(gz, bytes, sizeof bytes) == PZFileStream::kHeaderSize && memcmp(bytes, kHeader, sizeof bytes) == 0;
}

bool isPZFileStream(const char *name) {
  if (!name) return false;
  gzFile gz = openGz(name, "rb");
  if (!gz) return false;
  const bool found = checkPZHeader(gz);
  gzclose(gz);
  return found;
}

} // namespace KUtils

PZFileStream::PZFileStream() = default;

PZFileStream::~PZFileStream() {
  if (gz_) close();
}

int PZFileStream::setFile(const char *name, unsigned access, unsigned share, unsigned mode) {
  name_ = name ? name : "";
  access_ = access;
  share_ = share;
  mode_ = mode;
  return 0;
}

int PZFileStream::open() {
  const char *gzMode;
  bool checkHeader = false, writeHeader = false;
  if (access_ & GENERIC_READ) {
    gzMode = "rb";
    checkHeader = true;
  } else if (access_ & GENERIC_WRITE) {
    writeHeader = (mode_ & 3) != 0;
    gzMode = writeHeader ? "wb" : "ab";
  } else {
    gzMode = "rb";
  }
  if (gz_) close();
  int fd = -1;
  gz_ = writeHeader ? openReplacement() : openGz(name_, gzMode, &fd);
  if (!gz_) return -1;
  readFd_ = gzMode[0] == 'r' ? fd : -1;
  ++openCount;
  if ((writeHeader && !KUtils::writePZHeader(gz_)) || (checkHeader && !KUtils::checkPZHeader(gz_))) {
    replacement_.reset();
    close();
    return -1;
  }
  return 0;
}

int PZFileStream::open(const char *name, unsigned access, unsigned share, unsigned mode) {
  setFile(name, access, share, mode);
  return open();
}

int PZFileStream::create(const char *name, unsigned mode) {
  setFile(name, access_, share_, mode_);
  const bool append = (mode & 1) != 0;
  if (gz_) close();
  gzFile gz = append ? openGz(name_, "ab") : openReplacement();
  if (!gz) return -1;
  if (!append && !KUtils::writePZHeader(gz)) {
    gzclose(gz);
    replacement_.reset();
    return -1;
  }
  gz_ = gz;
  ++openCount;
  return 0;
}

gzFile PZFileStream::openReplacement() {
  replacement_ = std::make_unique<KUtils::FileReplacement>();
  gzFile gz = nullptr;
  if (replacement_->prepare(name_.c_str()) == 0) gz = openGz(replacement_->temporary(), "wb");
  if (!gz) replacement_.reset();
  return gz;
}

int PZFileStream::close() {
  if (!gz_) return Z_STREAM_ERROR;
  random_.reset();
  readFd_ = -1;
  int result = gzclose(gz_);
  gz_ = nullptr;
  --openCount;
  if (replacement_) {
    // A new stream takes the old file's place only once zlib wrote it whole.
    if (result == Z_OK) {
      const int code = replacement_->commit();
      if (code != 0) {
        errno = KUtils::writeErrorErrno(code);
        result = Z_ERRNO;
      }
    }
    replacement_.reset();
  }
  return result;
}

int PZFileStream::flush() {
  if (!gz_) return Z_STREAM_ERROR;
  const int result = gzflush(gz_, Z_SYNC_FLUSH);
  return (result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR) ? 0 : result;
}

int PZFileStream::write(const void *data, int length, int *written) {
  if (!gz_ || length <= 0) {
    if (written) *written = 0;
    return -1;
  }
  const int n = gzwrite(gz_, data, static_cast<unsigned>(length));
  if (written) *written = n;
  return n > 0 ? 0 : -1;
}

int PZFileStream::writeString(const char *text) {
  int written = 0;
  return write(text, text ? static_cast<int>(strlen(text)) : 0, &written);
}

int PZFileStream::readAt(int64_t position, void *data, int length, int *read) {
  if (read) *read = 0;
  if (!gz_ || readFd_ < 0 || position < 0 || length < 0) return -1;
  if (!random_) random_ = std::make_unique<KUtils::GzipRandomAccess>(readFd_);
  const int64_t got = random_->read(position + kHeaderSize, static_cast<uint8_t *>(data), length);
  if (got < 0) return -1;
  if (read) *read = static_cast<int>(got);
  return 0;
}

int PZFileStream::read(void *data, int length, int *read) {
  if (!gz_ || length < 0) return -1;
  const int n = gzread(gz_, data, static_cast<unsigned>(length));
  if (n < 0) return -1;
  // zlib hands out what it decoded before the data stopped inside a member and only
  // marks the stream: a cut-off file must fail here, not read as a shorter one.
  int code = Z_OK;
  gzerror(gz_, &code);
  if (code == Z_BUF_ERROR) return -1;
  if (read) *read = n;
  return 0;
}

int PZFileStream::seek(int64_t position) {
  if (!gz_ || position < 0) return -1;
  return gzseek(gz_, static_cast<z_off_t>(position + kHeaderSize), SEEK_SET) < 0 ? -1 : 0;
}

int PZFileStream::seekCurrent(int64_t offset) {
  if (!gz_) return -1;
  return gzseek(gz_, static_cast<z_off_t>(offset), SEEK_CUR) < 0 ? -1 : 0;
}

int PZFileStream::seekFromEnd(int64_t) { return -1; }
int64_t PZFileStream::size() { return -1; }
int PZFileStream::setEndOfFile() { return -1; }
int64_t PZFileStream::fileSize(const char *) { return -1; }

int64_t PZFileStream::tell() {
  if (!gz_) return -1;
  const z_off_t p = gztell(gz_);
  return p < 0 ? -1 : static_cast<int64_t>(p) - kHeaderSize;
}

int PZFileStream::eof() { return gz_ && gzeof(gz_) != 0; }

int PZFileStream::isOpen() { return openCount; }
