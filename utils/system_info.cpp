#include "utils/system_info.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "utils/char_string.h"
#include "utils/debug_output.h"
#include "utils/format_text.h"

namespace KUtils {

namespace {

// Reads "<key>: <number> kB" from a /proc file; -1 when it is missing.
int64_t readProcKb(const char *file, const char *key) {
  FILE *f = std::fopen(file, "re");
  if (!f) return -1;
  char line[256];
  const size_t keyLen = std::strlen(key);
  int64_t value = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, keyLen) == 0 && line[keyLen] == ':') {
      long long v = 0;
      if (std::sscanf(line + keyLen + 1, "%lld", &v) == 1 && v >= 0) value = v;
      break;
    }
  }
  std::fclose(f);
  return value;
}

inline int64_t roundUp(int64_t v, int64_t step) { return (v + step - 1) / step * step; }

// User address space of x86-64 (and the usual 48-bit layouts elsewhere).
constexpr int64_t kUserAddressSpace = int64_t(1) << 47;

int64_t addressSpaceBytes() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && int64_t(rl.rlim_cur) < kUserAddressSpace)
    return int64_t(rl.rlim_cur);
  return kUserAddressSpace;
}

std::string buildCommandLine() {
  std::string result;
  FILE *f = std::fopen("/proc/self/cmdline", "re");
  if (!f) return result;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    const std::string arg = all.substr(start, end - start);
    if (!result.empty()) result += ' ';
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos)
      result += '"' + arg + '"';
    else
      result += arg;
    start = end + 1;
  }
  return result;
}

} // namespace

void getOSVersionText(char *buf, int size) {
  if (!buf || size < 1) return;
  struct utsname u;
  if (uname(&u) != 0) {
    copyString(buf, "Generic Linux", size);
    return;
  }
  std::snprintf(buf, size_t(size), "%s, version %s, %s", u.sysname, u.release, u.version);
}

const char *getOSVersion() {
  static char text[512];
  // A function-local static is made once, even when two threads ask first.
  static const bool filled = [] {
    getOSVersionText(text, sizeof text);
    return true;
  }();
  (void)filled;
  return text;
}

const char *getCommandLine() {
  static const std::string line = buildCommandLine();
  return line.c_str();
}

int getModuleFileName(char *buf, int size) {
  if (!buf || size < 1) return 1;
  const ssize_t n = readlink("/proc/self/exe", buf, size_t(size - 1));
  buf[n > 0 ? n : 0] = 0;
  return 1;
}

int getModuleDirectory(char *buf, int size) {
  if (!buf || size < 1) return 1;
  getModuleFileName(buf, size);
  int len = int(std::strlen(buf));
  // Cut after the last separator; without one only the first character stays.
  int i = len - 1;
  while (i > 0 && buf[i] != '/' && buf[i] != '\\') --i;
  if (len > 0 && i + 1 < size) buf[i + 1] = 0;
  return 1;
}

void getTempPath(char *buf, int size) {
  if (!buf || size < 1) return;
  const char *env = std::getenv("TMPDIR");
  // As the C library's temporary names take it: $TMPDIR only when it names a folder that is
  // there; a missing one falls back to /tmp rather than failing every save that needs it.
  struct stat st;
  const bool usable = env && env[0] == '/' && stat(env, &st) == 0 && S_ISDIR(st.st_mode);
  std::string path = usable ? env : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (int(path.size()) >= size) path = "/tmp";
  copyString(buf, path.c_str(), size);
}

int getPrivateTempFolder(char *buf, int size) {
  if (!buf || size < 1) return 0;
  buf[0] = 0;
  char temp[1024];
  getTempPath(temp, sizeof temp);
  char path[1100];
  std::snprintf(path, sizeof path, "%s%skelo-%u", temp, std::strcmp(temp, "/") == 0 ? "" : "/", unsigned(geteuid()));
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    debugPrintf("[KUtils::getPrivateTempFolder] Cannot create %s: %s\n", path, std::strerror(errno));
    // A TMPDIR where this user can make nothing (read-only, another user's) is passed over
    // for /tmp, as one that names no folder is: a save that needs the folder would otherwise
    // fail with a reason about its own output.
    if (std::strcmp(temp, "/tmp") == 0) return 0;
    std::snprintf(path, sizeof path, "/tmp/kelo-%u", unsigned(geteuid()));
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
      debugPrintf("[KUtils::getPrivateTempFolder] Cannot create %s: %s\n", path, std::strerror(errno));
      return 0;
    }
  }
  // Someone else may have made the name first (or planted a link there): use
  // the folder only when it is a real folder of ours that nobody else can enter.
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    debugPrintf("[KUtils::getPrivateTempFolder] %s is not a folder of this user\n", path);
    return 0;
  }
  if ((st.st_mode & 077) != 0 && chmod(path, 0700) != 0) {
    debugPrintf("[KUtils::getPrivateTempFolder] Cannot make %s private: %s\n", path, std::strerror(errno));
    return 0;
  }
  if (int(std::strlen(path)) >= size) return 0;
  copyString(buf, path, size);
  return 1;
}

int getComputerName(char *buf, unsigned *size) {
  if (!size) return -1;
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    *size = 0;
    return -1;
  }
  name[sizeof name - 1] = 0;
  const unsigned needed = unsigned(std::strlen(name)) + 1;
  if (!buf || *size < needed) {
    *size = 0;
    return -1;
  }
  for (unsigned i = 0; i < needed; ++i) {
    const char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  *size = needed;
  return 0;
}

int getTotalPhysicalMemoryMB() {
  const int64_t kb = readProcKb("/proc/meminfo", "MemTotal");
  if (kb < 0) return 0;
  return int(roundUp(kb >> 10, 16));
}

int getTotalVirtualMemoryMB() { return int(roundUp(addressSpaceBytes() >> 20, 4)); }

int getAvailableMemoryMB() {
  const int64_t availKb = readProcKb("/proc/meminfo", "MemAvailable");
  const int64_t usedKb = readProcKb("/proc/self/status", "VmSize");
  int64_t freeVirtual = addressSpaceBytes() - (usedKb > 0 ? usedKb << 10 : 0);
  if (freeVirtual < 0) freeVirtual = 0;
  int64_t bytes = freeVirtual;
  if (availKb >= 0 && (availKb << 10) < bytes) bytes = availKb << 10;
  return int(roundUp(bytes >> 20, 16));
}

int64_t getWorkingSetMB() {
  const int64_t kb = readProcKb("/proc/self/status", "VmRSS");
  return kb < 0 ? -1 : kb >> 10;
}

int getWorkingSetText(char *buf, int size) {
  if (!buf || size < 1) return 0;
  const int64_t mb = getWorkingSetMB();
  if (mb < 0) {
    buf[0] = 0;
    return 0;
  }
  return formatString(buf, size, "Working set: %lld MB", static_cast<long long>(mb)) >= 0 ? 1 : 0;
}

int formatTime(char *buf, int size, time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    if (buf && size > 0) buf[0] = 0;
    return 0;
  }
  return formatString(buf, size, "%02i:%02i:%02i", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int formatDate(char *buf, int size, time_t t) {
  static const char *const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) {
    if (buf && size > 0) buf[0] = 0;
    return 0;
  }
  return formatString(buf, size, "%i/%s/%i", tm.tm_year + 1900, months[tm.tm_mon], tm.tm_mday);
}

uint32_t getTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void sleepMs(unsigned ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void yieldThread() { sched_yield(); }

} // namespace KUtils

int KUtils::freeDescriptorCount(int atMost) {
  rlimit limit{};
  if (atMost <= 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return atMost;
  DIR *folder = opendir("/proc/self/fd");
  if (!folder) return errno == EMFILE || errno == ENFILE ? 0 : atMost;
  // Every descriptor number below the limit that is not open can be had; the folder's own
  // descriptor is listed too, and is free again once the count is done.
  rlim_t open = 0;
  while (const dirent *entry = readdir(folder))
    if (entry->d_name[0] != '.') ++open;
  closedir(folder);
  if (open > 0) --open;
  const rlim_t left = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
  return left < rlim_t(atMost) ? int(left) : atMost;
}
