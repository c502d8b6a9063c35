/*
 * Appends formatted messages to numbered log files, opening and closing the file for each message
 * so that no descriptor is kept between calls. createDebugLog and debugLog both open through
 * openLog, which gets the path from getDebugLogName; without a path or a descriptor they return
 * silently.
 */
#include "utils/debug_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "utils/system_info.h"

namespace KUtils {

namespace {

// O_NOFOLLOW: even inside our own folder a link is never written through.
int openLog(int n, int flags) {
  char name[1200];
  if (!getDebugLogName(n, name, sizeof name)) return -1;
  return ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
}

} // namespace

int getDebugLogName(int n, char *buf, int size) {
  if (!buf || size < 1) return 0;
  char folder[1100];
  if (!getPrivateTempFolder(folder, sizeof folder)) {
    buf[0] = 0;
    return 0;
  }
  const int len = std::snprintf(buf, size_t(size), "%s/kelo_dbg_log_%d", folder, n);
  if (len < 0 || len >= size) {
    buf[0] = 0;
    return 0;
  }
  return 1;
}

void createDebugLog(int n) {
  const int fd = openLog(n, O_TRUNC);
  if (fd >= 0) ::close(fd);
}

void debugLog(int n, const char *format, ...) {
  if (!format) return;
  const int fd = openLog(n, O_APPEND);
  if (fd < 0) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  int len = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // vsnprintf answers the uncut length: 3000 becomes 1023 here, the bytes really in message. A
  // negative result skips the loop, so nothing is written.
  if (len > int(sizeof message) - 1) len = int(sizeof message) - 1;
  const char *p = message;
  while (len > 0) {
    const ssize_t w = ::write(fd, p, size_t(len));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += w;
    len -= int(w);
  }
  ::close(fd);
}

} // namespace KUtils
