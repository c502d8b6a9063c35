/*
 * Hands out a descriptor to a shared-memory object only after fstat on that descriptor passes the
 * owner and mode check, trying exclusive creation before a plain open so that fresh is known for
 * certain.
 */
#include "net/private_objects.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

bool isPrivateObject(const struct stat &st) {
  // Any group or other permission bit refuses the object: 0600 & 077 is 0, while 0640 & 077 leaves
  // 040.
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool ownedByUs(const char *posixName) {
  char path[300];
  std::snprintf(path, sizeof path, "/dev/shm%s", posixName);
  struct stat st;
  return lstat(path, &st) == 0 && st.st_uid == geteuid();
}

} // namespace

int openPrivateObject(const char *posixName, NameUse use, bool *fresh, struct stat *st, int *error) {
  *fresh = false;
  int fd = -1;
  if (use != NameUse::OpenExisting) {
    fd = shm_open(posixName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && use == NameUse::CreateNew) {
      // A stale object of ours (a port used again) is replaced; anyone
      // else's stays and refuses the name.
      if (ownedByUs(posixName) && shm_unlink(posixName) == 0)
        fd = shm_open(posixName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd >= 0) {
      *fresh = true;
    } else if (errno != EEXIST || use == NameUse::CreateNew) {
      *error = errno;
      return -1;
    }
  }
  // CreateOrOpen arrives here when the name is taken; without O_CREAT, an object removed meanwhile
  // makes this open fail with ENOENT.
  if (fd < 0) fd = shm_open(posixName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (fstat(fd, st) != 0 || !isPrivateObject(*st)) {
    ::close(fd);
    *fresh = false;
    *error = EACCES;
    return -1;
  }
  return fd;
}
