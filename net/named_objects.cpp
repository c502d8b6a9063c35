#include "net/named_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "net/private_objects.h"
#include "utils/debug_output.h"

namespace {

// "/name" for the POSIX calls; false for a name that POSIX cannot take.
bool posixName(const char *name, char (&out)[256]) {
  if (!name || !*name || std::strchr(name, '/')) return false;
  return std::snprintf(out, sizeof out, "/%s", name) < 200;
}

} // namespace

int appendText(char *destination, const char *text, int size) {
  if (!destination || size <= 0) return 0;
  const int used = int(strnlen(destination, size_t(size)));
  if (used >= size - 1) return 0;
  const int room = size - 1 - used;
  const int length = text ? int(strnlen(text, size_t(room))) : 0;
  std::memcpy(destination + used, text ? text : "", size_t(length));
  destination[used + length] = 0;
  return length + 1;
}

bool NamedEvent::open(const char *name, bool manual, NameUse use) {
  manualReset = manual;
  return name ? count.openNamed(name, 0, use) : count.openPrivate(0);
}

bool NamedSemaphore::create(const char *name, bool) {
  return name ? count.openNamed(name, 1, NameUse::CreateOrOpen) : count.openPrivate(1);
}

bool SharedMemory::open(const char *name, uint32_t size, NameUse use) {
  close();
  failure = 0;
  if (size == 0) return fail(EINVAL);
  if (!name) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return fail(errno);
    view_ = static_cast<uint8_t *>(p);
    size_ = size;
    made = mapped = true;
    return true;
  }
  char posix[256];
  if (!posixName(name, posix)) return fail(EINVAL);
  bool fresh = false;
  struct stat st;
  int error = 0;
  const int fd = openPrivateObject(posix, use, &fresh, &st, &error);
  if (fd < 0) {
    if (error == EACCES) KUtils::debugPrintf("[SharedMemory] %s is not this user's own object: refused\n", name);
    return fail(error);
  }
  if (fresh ? ftruncate(fd, off_t(size)) != 0 : st.st_size < off_t(size)) error = fresh ? errno : EINVAL;
  // Pages of a shared-memory object are taken when first touched; on a full
  // file system that touch is a SIGBUS. Taken here, they fail with a reason.
  // An object the other side made is backed here too: it may have been made
  // without.
  if (!error) error = posix_fallocate(fd, 0, off_t(size));
  if (error) {
    ::close(fd);
    // A new object that cannot be backed is of use to nobody.
    if (fresh) shm_unlink(posix);
    return fail(error);
  }
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = errno;
    ::close(fd);
    if (fresh) shm_unlink(posix);
    return fail(error);
  }
  view_ = static_cast<uint8_t *>(p);
  size_ = size;
  // The descriptor is kept only where the copies need it (it counts against
  // the process's limit, which bounds how many connections it can hold).
  if (guardedCopiesWork())
    ::close(fd);
  else
    fd_ = fd;
  named = true;
  made = mapped = true;
  return true;
}

void SharedMemory::close() {
  if (mapped) munmap(view_, size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  view_ = nullptr;
  size_ = 0;
  named = made = mapped = false;
}

bool SharedMemory::holds(uint64_t offset, uint64_t size) {
  if (!mapped || offset + size > size_) {
    failure = EINVAL;
    return false;
  }
  if (fd_ >= 0) {
    struct stat st;
    if (fstat(fd_, &st) != 0 || uint64_t(st.st_size) < offset + size) {
      failure = EFAULT;
      return false;
    }
  }
  return true;
}

bool SharedMemory::guardedCopiesWork() {
  // The kernel's copy between address spaces, asked for this process's own:
  // a page that is gone fails it with EFAULT where a touch would be a
  // SIGBUS. A system that forbids the call (a filter of system calls) gets
  // the copies through the descriptor instead.
  static const bool works = [] {
    char from[8] = "probe", to[8] = {};
    iovec local{to, sizeof to}, remote{from, sizeof from};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof to) && std::strcmp(to, from) == 0;
  }();
  return works;
}

bool SharedMemory::read(uint32_t offset, void *out, uint32_t size) {
  if (!holds(offset, size)) return false;
  // An object without a name is this process's alone: its mapping cannot shrink.
  if (!named) {
    std::memcpy(out, view_ + offset, size);
    return true;
  }
  if (fd_ < 0) {
    iovec local{out, size}, remote{view_ + offset, size};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size)) return true;
    failure = EFAULT;
    return false;
  }
  auto *to = static_cast<uint8_t *>(out);
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, to + done, size - done, off_t(offset) + done);
    if (n > 0) {
      done += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failure = n == 0 ? EFAULT : errno; // the end came early: the object shrank meanwhile
    return false;
  }
  return true;
}

bool SharedMemory::write(uint32_t offset, const void *in, uint32_t size) {
  const iovec piece{const_cast<void *>(in), size};
  return write(offset, &piece, 1);
}

bool SharedMemory::write(uint32_t offset, const iovec *pieces, int count) {
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (!holds(offset, total)) return false;
  if (!named) {
    for (int i = 0; i < count; ++i) {
      std::memcpy(view_ + offset, pieces[i].iov_base, pieces[i].iov_len);
      offset += uint32_t(pieces[i].iov_len);
    }
    return true;
  }
  if (fd_ < 0) {
    iovec remote{view_ + offset, size_t(total)};
    if (process_vm_writev(getpid(), pieces, unsigned(count), &remote, 1, 0) == ssize_t(total)) return true;
    failure = EFAULT;
    return false;
  }
  // Written through the descriptor: were the object shrunk meanwhile, it grows
  // again (or the write fails with the reason, on a full /dev/shm), and nothing
  // faults.
  iovec left[4];
  if (count > 4) {
    failure = EINVAL;
    return false;
  }
  std::memcpy(left, pieces, sizeof(iovec) * size_t(count));
  int first = 0;
  uint64_t done = 0;
  while (done < total) {
    const ssize_t n = ::pwritev(fd_, left + first, count - first, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      return false;
    }
    done += uint64_t(n);
    for (size_t k = size_t(n); k > 0 && first < count;) {
      const size_t take = k < left[first].iov_len ? k : left[first].iov_len;
      left[first].iov_base = static_cast<uint8_t *>(left[first].iov_base) + take;
      left[first].iov_len -= take;
      k -= take;
      if (left[first].iov_len == 0) ++first;
    }
  }
  return true;
}

void SharedMemory::unlinkName(const char *name) {
  char posix[256];
  if (posixName(name, posix)) shm_unlink(posix);
}
