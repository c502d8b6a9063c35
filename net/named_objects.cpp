#include "net/named_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ctime>

#include "utils/debug_output.h"

namespace {

// "/name" for the POSIX calls; false for a name that POSIX cannot take.
bool posixName(const char *name, char (&out)[256]) {
  if (!name || !*name || std::strchr(name, '/')) return false;
  return std::snprintf(out, sizeof out, "/%s", name) < 200;
}

// An object that another user made, or that others may open, is not ours to
// use: its data could be read or forged by them.
bool isPrivateObject(const struct stat &st) { return st.st_uid == geteuid() && (st.st_mode & 077) == 0; }

bool namedSemaphoreIsPrivate(const char *posix) {
  char path[300];
  std::snprintf(path, sizeof path, "/dev/shm/sem.%s", posix + 1);
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && isPrivateObject(st);
}

bool ownedByUs(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && st.st_uid == geteuid();
}

// glibc keeps the mappings of the process's named semaphores in one tree,
// under a lock of its own that the thread sanitizer does not see; opening
// and closing under this lock as well shows it the order (connections open
// and close their channels on threads of their own).
std::mutex &semaphoreMappingsLock() {
  static std::mutex lock;
  return lock;
}

sem_t *semOpen(const char *posix, int flags, unsigned initial) {
  std::lock_guard<std::mutex> hold(semaphoreMappingsLock());
  return sem_open(posix, flags, 0600, initial);
}

void semClose(sem_t *sem) {
  std::lock_guard<std::mutex> hold(semaphoreMappingsLock());
  sem_close(sem);
}

// Opens a named semaphore as use says, with the initial count for a new one.
sem_t *openSemaphore(const char *name, unsigned initial, NameUse use) {
  char posix[256];
  if (!posixName(name, posix)) return nullptr;
  sem_t *sem = SEM_FAILED;
  if (use != NameUse::OpenExisting) {
    sem = semOpen(posix, O_CREAT | O_EXCL, initial);
    if (sem == SEM_FAILED && errno == EEXIST && use == NameUse::CreateNew) {
      // A stale object of ours (a port used again) is replaced; anyone
      // else's stays and refuses the channel.
      char path[300];
      std::snprintf(path, sizeof path, "/dev/shm/sem.%s", posix + 1);
      if (ownedByUs(path) && sem_unlink(posix) == 0) sem = semOpen(posix, O_CREAT | O_EXCL, initial);
      if (sem == SEM_FAILED) return nullptr;
    }
    if (sem != SEM_FAILED) return sem;
    if (errno != EEXIST || use == NameUse::CreateNew) return nullptr;
  }
  sem = semOpen(posix, 0, 0);
  if (sem == SEM_FAILED) return nullptr;
  if (!namedSemaphoreIsPrivate(posix)) {
    KUtils::debugPrintf("[NamedEvent] %s is not this user's own object: refused\n", name);
    semClose(sem);
    return nullptr;
  }
  return sem;
}

sem_t *privateSemaphore(unsigned initial) {
  sem_t *sem = new sem_t;
  if (sem_init(sem, 0, initial) != 0) {
    delete sem;
    return nullptr;
  }
  return sem;
}

void closeSemaphore(sem_t *&handle, bool named) {
  if (!handle) return;
  if (named) {
    semClose(handle);
  } else {
    sem_destroy(handle);
    delete handle;
  }
  handle = nullptr;
}

bool waitSemaphore(sem_t *handle, int milliseconds) {
  if (!handle) return false;
  int rc;
  if (milliseconds == kWaitForever) {
    do rc = sem_wait(handle);
    while (rc != 0 && errno == EINTR);
  } else if (milliseconds <= 0) {
    do rc = sem_trywait(handle);
    while (rc != 0 && errno == EINTR);
  } else {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    do rc = sem_clockwait(handle, CLOCK_MONOTONIC, &until);
    while (rc != 0 && errno == EINTR);
  }
  return rc == 0;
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
  close();
  manualReset = manual;
  named = name != nullptr;
  errno = 0;
  handle = named ? openSemaphore(name, 0, use) : privateSemaphore(0);
  failure = handle ? 0 : (errno ? errno : EACCES); // no errno: another user's object
  return handle != nullptr;
}

bool NamedEvent::wait(int milliseconds) {
  if (!waitSemaphore(handle, milliseconds)) return false;
  // A manual-reset event stays set for the next waiter.
  if (manualReset) sem_post(handle);
  return true;
}

bool NamedEvent::set() {
  if (!handle) return false;
  int value = 0;
  if (sem_getvalue(handle, &value) != 0) return false;
  return value > 0 || sem_post(handle) == 0;
}

bool NamedEvent::reset() {
  if (!handle) return false;
  while (sem_trywait(handle) == 0) {
  }
  return true;
}

void NamedEvent::close() { closeSemaphore(handle, named); }

void NamedEvent::unlinkName(const char *name) {
  char posix[256];
  if (posixName(name, posix)) sem_unlink(posix);
}

bool NamedSemaphore::create(const char *name, bool) {
  close();
  named = name != nullptr;
  handle = named ? openSemaphore(name, 1, NameUse::CreateOrOpen) : privateSemaphore(1);
  return handle != nullptr;
}

bool NamedSemaphore::wait(int milliseconds) { return waitSemaphore(handle, milliseconds); }

bool NamedSemaphore::release() {
  if (!handle) return false;
  int value = 0;
  if (sem_getvalue(handle, &value) != 0 || value >= kMaxCount) return false;
  return sem_post(handle) == 0;
}

void NamedSemaphore::close() { closeSemaphore(handle, named); }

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
  int fd = -1;
  bool fresh = false;
  if (use != NameUse::OpenExisting) {
    fd = shm_open(posix, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && use == NameUse::CreateNew) {
      char path[300];
      std::snprintf(path, sizeof path, "/dev/shm%s", posix);
      if (ownedByUs(path) && shm_unlink(posix) == 0) fd = shm_open(posix, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return fail(errno);
    }
    if (fd >= 0) {
      fresh = true;
    } else if (errno != EEXIST || use == NameUse::CreateNew) {
      return fail(errno);
    }
  }
  if (fd < 0) {
    fd = shm_open(posix, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !isPrivateObject(st)) {
    KUtils::debugPrintf("[SharedMemory] %s is not this user's own object: refused\n", name);
    ::close(fd);
    return fail(EACCES);
  }
  int error = 0;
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
  ::close(fd);
  if (p == MAP_FAILED) {
    error = errno;
    if (fresh) shm_unlink(posix);
    return fail(error);
  }
  view_ = static_cast<uint8_t *>(p);
  size_ = size;
  made = mapped = true;
  return true;
}

void SharedMemory::close() {
  if (mapped) munmap(view_, size_);
  view_ = nullptr;
  size_ = 0;
  made = mapped = false;
}

void SharedMemory::unlinkName(const char *name) {
  char posix[256];
  if (posixName(name, posix)) shm_unlink(posix);
}
