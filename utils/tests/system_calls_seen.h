#pragma once

// fsync, close and rename as a test program's code (the libraries' too: they are linked
// statically) calls them, seen and, on request, failed. Include this header in exactly one
// file of a test program: its definitions stand in front of the C library's.
//
//   SystemCallsSeen seen;               // from here on, every call is recorded
//   seen.failClosesOf(".klmesh", EIO);  // from now on a close of such a file, written, answers EIO
//   seen.calls()                        // {"fsync /x/a.part", "rename /x/a.part /x/a", ...}
//
// A descriptor is named by the file it leads to when called (/proc/self/fd).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace systemcalls {

struct State {
  std::mutex mutex;
  bool recording = false;
  std::vector<std::string> calls;
  std::string failCloseSuffix;
  int failCloseErrno = 0;
};

inline State &state() {
  static State s;
  return s;
}

inline std::string pathOf(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, size_t(n)) : std::string("?");
}

inline bool endsWith(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

inline bool writtenTo(int fd) {
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && st.st_size > 0;
}

template <class F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace systemcalls

class SystemCallsSeen {
public:
  SystemCallsSeen() {
    std::lock_guard<std::mutex> hold(systemcalls::state().mutex);
    systemcalls::state().calls.clear();
    systemcalls::state().recording = true;
  }
  ~SystemCallsSeen() {
    std::lock_guard<std::mutex> hold(systemcalls::state().mutex);
    systemcalls::state().recording = false;
    systemcalls::state().failCloseErrno = 0;
  }
  SystemCallsSeen(const SystemCallsSeen &) = delete;
  SystemCallsSeen &operator=(const SystemCallsSeen &) = delete;

  // From now on, every close of a descriptor open for writing, whose file's name ends with
  // suffix and holds data, closes it and answers code, as a file system that lost the data
  // reports it to whoever closes the file. (An empty file's descriptor, such as the one that
  // made a temporary name, and one open for reading close as usual.)
  void failClosesOf(const std::string &suffix, int code) {
    std::lock_guard<std::mutex> hold(systemcalls::state().mutex);
    systemcalls::state().failCloseSuffix = suffix;
    systemcalls::state().failCloseErrno = code;
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> hold(systemcalls::state().mutex);
    return systemcalls::state().calls;
  }
};

extern "C" int fsync(int fd) {
  systemcalls::State &s = systemcalls::state();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.recording) s.calls.push_back("fsync " + systemcalls::pathOf(fd));
  }
  static auto real = systemcalls::next<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  systemcalls::State &s = systemcalls::state();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.recording) s.calls.push_back("fsync " + systemcalls::pathOf(fd));
  }
  static auto real = systemcalls::next<int (*)(int)>("fdatasync");
  return real(fd);
}

extern "C" int close(int fd) {
  systemcalls::State &s = systemcalls::state();
  int fail = 0;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.recording) {
      const std::string path = systemcalls::pathOf(fd);
      s.calls.push_back("close " + path);
      if (s.failCloseErrno && systemcalls::endsWith(path, s.failCloseSuffix) && systemcalls::writtenTo(fd)) {
        fail = s.failCloseErrno;
      }
    }
  }
  static auto real = systemcalls::next<int (*)(int)>("close");
  const int rc = real(fd);
  if (fail == 0) return rc;
  errno = fail;
  return -1;
}

extern "C" int rename(const char *from, const char *to) {
  systemcalls::State &s = systemcalls::state();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.recording) s.calls.push_back(std::string("rename ") + from + " " + to);
  }
  static auto real = systemcalls::next<int (*)(const char *, const char *)>("rename");
  return real(from, to);
}

extern "C" int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  systemcalls::State &s = systemcalls::state();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    if (s.recording) s.calls.push_back(std::string("rename ") + from + " " + to);
  }
  static auto real = systemcalls::next<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  return real(fromDir, from, toDir, to, flags);
}
