#include "utils/debug_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace KUtils {

namespace {

struct Sink {
  std::mutex mutex;
  bool loaded = false;
  int fd = -1;         // where messages go, -1 for silence
  bool ownsFd = false; // a file we opened ourselves
  DebugOutputHook hook = nullptr;
  void *user = nullptr;
  // Calls of the hook under way (outside the lock), so that a hook is not replaced while it
  // runs: its owner may go as soon as it is unset.
  int hooksRunning = 0;
  std::condition_variable hooksDone;

  void load() {
    if (ownsFd && fd >= 0) ::close(fd);
    fd = -1;
    ownsFd = false;
    loaded = true;
    const char *target = getenv("KELO_DEBUG_OUTPUT");
    if (!target || !*target) return;
    if (strcmp(target, "stderr") == 0) {
      fd = STDERR_FILENO;
      return;
    }
    // Never waits: a pipe nobody reads gives no sink (ENXIO) rather than an open that blocks
    // for ever, and a pipe that is full drops the line rather than holding the program.
    int f;
    do {
      f = ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    } while (f < 0 && errno == EINTR);
    if (f >= 0) {
      fd = f;
      ownsFd = true;
    }
  }
};

// One write that no reader's end can turn into a signal: a reader of a pipe that went away
// fails the write with EPIPE, and the SIGPIPE it raised at this thread is taken back, so the
// program goes on (only its debug lines are lost).
ssize_t writeWithoutSignal(int fd, const char *data, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

Sink &sink() {
  static Sink *s = new Sink(); // never destroyed: threads may still report at exit
  return *s;
}

} // namespace

namespace {
// The calls of the hook this thread is inside (a hook may report through us itself).
thread_local int hookDepth = 0;
} // namespace

void setDebugOutputHook(DebugOutputHook hook, void *user) {
  Sink &s = sink();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.hook = hook;
  s.user = user;
  // The calls of the hook before it that other threads are still in end first.
  s.hooksDone.wait(lock, [&] { return s.hooksRunning <= hookDepth; });
}

void reloadDebugOutputSink() {
  Sink &s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.load();
}

void debugOutput(const char *text) {
  if (!text) return;
  Sink &s = sink();
  DebugOutputHook hook;
  void *user;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    hook = s.hook;
    user = s.user;
    if (!hook) {
      if (!s.loaded) s.load();
      if (s.fd < 0) return;
      // One write per message keeps lines of several threads apart.
      size_t left = strlen(text);
      const char *p = text;
      while (left > 0) {
        const ssize_t n = writeWithoutSignal(s.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A reader gone for good: the sink falls silent. A full pipe drops the rest of
        // this line only.
        if (n < 0 && errno == EPIPE) {
          if (s.ownsFd) ::close(s.fd);
          s.fd = -1;
          s.ownsFd = false;
        }
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
      return;
    }
    ++s.hooksRunning;
  }
  struct Running {
    Sink &s;
    explicit Running(Sink &sink) : s(sink) { ++hookDepth; }
    ~Running() {
      --hookDepth;
      std::lock_guard<std::mutex> lock(s.mutex);
      --s.hooksRunning;
      s.hooksDone.notify_all();
    }
  } running(s);
  // The hook runs outside the lock so that it may report through us itself.
  hook(text, user);
}

void debugPrintf(const char *format, ...) {
  char buffer[4096];
  memset(buffer, 0, sizeof buffer);
  if (format) {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
  }
  buffer[sizeof buffer - 1] = 0;
  debugOutput(buffer);
}

} // namespace KUtils
