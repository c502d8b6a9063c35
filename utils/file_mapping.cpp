#include "utils/file_mapping.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/mm_file_stream.h"

PFileMapping::~PFileMapping() { close(); }

void PFileMapping::close() {
  if (fileHandle >= 0) ::close(fileHandle);
  fileHandle = -1;
}

bool PFileMapping::open(const char *name, unsigned access, bool /*share*/) {
  close();
  readOnly = (access & GENERIC_WRITE) == 0;
  copyOnWrite = access == GENERIC_READ;
  if (!name) return false;
  // Mapped pages need read access to the file even when only written. The open never
  // waits: a pipe put where the file was would hold a blocking open until a writer came,
  // and only a regular file is kept below.
  const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  int fd;
  do {
    fd = ::open(name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st;
  // Only regular files with content can be mapped as a whole.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return false;
  }
  fileHandle = fd;
  return true;
}

PMMFileStream *PFileMapping::createView(int64_t offset, int64_t size) {
  if (fileHandle < 0) return nullptr;
  auto *view = new PMMFileStream();
  if (!view->mapView(*this, offset, size)) {
    delete view;
    return nullptr;
  }
  return view;
}

void PFileMapping::releaseView(PStream *view) { delete view; }
