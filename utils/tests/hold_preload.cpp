// A library that the process tests preload into a program to hold it at one chosen point
// of a save, so that a signal, an abort or a broken pipe arrives exactly there:
//
//   KELO_HOLD_AT=rename        the first rename or renameat2 (a save's commit, one that
//                              makes only a new file too: the new content is complete,
//                              the old file still in place)
//   KELO_HOLD_AT=write:PATH    just after the first write() into the file PATH (an append
//                              that has grown the file)
//   KELO_HOLD_AT=open:PATH     just after the file PATH is first opened (the reading of
//                              an input that follows what the run wrote before it)
//   KELO_HOLD_READY=FD         where the hold reports that it is reached (one byte)
//   KELO_HOLD_GO=FD            where it then waits for the test's order (one byte):
//                              'c' go on, 'a' abort(), 'b' throw std::bad_alloc (out of a
//                              C call: std::terminate), 'p' write a line to standard
//                              output and go on
//
// The test sends its signal while the program waits for the order.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> held{false};

int envFd(const char *name) {
  const char *v = std::getenv(name);
  return v ? std::atoi(v) : -1;
}

void hold() {
  if (held.exchange(true)) return;
  const int ready = envFd("KELO_HOLD_READY"), go = envFd("KELO_HOLD_GO");
  char order = 'c';
  if (ready < 0 || go < 0 || ::write(ready, "r", 1) != 1 || ::read(go, &order, 1) != 1) order = 'c';
  if (order == 'a') std::abort();
  if (order == 'b') throw std::bad_alloc();
  if (order == 'p') {
    static const char kLine[] = "held\n";
    if (::write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0) {
    }
  }
}

const char *holdAt() {
  const char *v = std::getenv("KELO_HOLD_AT");
  return v ? v : "";
}

template <typename F> F next(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) {
  if (std::strcmp(holdAt(), "rename") == 0) hold();
  static const auto real = next<int (*)(const char *, const char *)>("rename");
  return real(from, to);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fromFolder, const char *from, int toFolder,
                                                                const char *to, unsigned int flags) {
  if (std::strcmp(holdAt(), "rename") == 0) hold();
  static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
  return real(fromFolder, from, toFolder, to, flags);
}

namespace {

// The file of fd is the one that KELO_HOLD_AT names after its prefix.
bool isHeldFile(int fd, const char *prefix) {
  const char *at = holdAt();
  const size_t n = std::strlen(prefix);
  if (fd < 0 || held.load() || std::strncmp(at, prefix, n) != 0) return false;
  struct stat target {};
  struct stat mine {};
  return stat(at + n, &target) == 0 && fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && mine.st_dev == target.st_dev &&
         mine.st_ino == target.st_ino;
}

int heldOpen(int fd) {
  if (isHeldFile(fd, "open:")) hold();
  return fd;
}

mode_t modeArgument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = modeArgument(flags, args);
  va_end(args);
  static const auto real = next<int (*)(const char *, int, ...)>("open");
  return heldOpen(real(path, flags, mode));
}

// The same function under the name that large-file code calls.
extern "C" __attribute__((visibility("default"), alias("open"))) int open64(const char *path, int flags, ...);

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
  const bool into = isHeldFile(fd, "write:");
  const ssize_t written = real(fd, data, size);
  if (into) hold();
  return written;
}
