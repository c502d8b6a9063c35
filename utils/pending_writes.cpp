#include "utils/pending_writes.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace KUtils {

namespace {

// An entry's life: taken (its fields being filled), then made (its file being created or
// its commit being written: the signal handler waits), then live (the handler undoes it).
enum State : int { kFree, kTaken, kMaking, kLive, kCommitting };
enum Kind : int { kTemporary, kPlaceholder, kAppend, kHold };

struct Entry {
  std::atomic<int> state{kFree};
  // The thread that makes or commits the entry, which has the ending signals blocked: a
  // handler on any other thread may wait for it.
  std::atomic<pid_t> maker{0};
  int kind = kTemporary;
  int fd = -1;
  off_t length = 0;
  dev_t device = 0;
  ino_t inode = 0;
  char name[PATH_MAX];
};

// Enough for the temporaries and reserved names of a batch on every processor of a large
// machine; untouched pages of it cost nothing.
constexpr int kEntries = 256;
Entry entries[kEntries];

// Set by the first undo: from then on no entry is made, and no name or descriptor of an
// entry changes under the handler that reads it.
std::atomic<bool> ending{false};

// Taking, filling and freeing entries, and looking them up by name. Never taken by the
// handler, which reads only live entries, whose fields no longer change.
std::mutex tableLock;

// The SIGXFSZ hold of a library's writes (see the header).
std::mutex holdLock;
int holdCount = 0;
bool holdIgnored = false;

void holdFileSizeSignal() {
  std::lock_guard<std::mutex> hold(holdLock);
  if (holdCount++ > 0) return;
  struct sigaction old {};
  if (sigaction(SIGXFSZ, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  holdIgnored = sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

void releaseFileSizeSignal() {
  std::lock_guard<std::mutex> hold(holdLock);
  if (holdCount == 0 || --holdCount > 0 || !holdIgnored) return;
  holdIgnored = false;
  // Given back only when nobody changed it meanwhile.
  struct sigaction now {};
  if (sigaction(SIGXFSZ, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_IGN) return;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGXFSZ, &dfl, nullptr);
}

void blockEndingSignals(sigset_t *previous) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, previous);
}

constexpr int kNoEntry = -1; // the table is full
constexpr int kEnding = -2;  // the process is ending: nothing more is made

// A free entry taken for the caller (tableLock held), or kNoEntry or kEnding.
// EndingHolds the calling thread is inside. A handler waits for such a thread, so what
// it makes or commits under its hold goes on although the process is ending.
thread_local int t_holdDepth = 0;

bool endingForThisThread() { return ending.load() && t_holdDepth == 0; }

int takeEntry() {
  if (endingForThisThread()) return kEnding;
  for (int i = 0; i < kEntries; ++i) {
    int expected = kFree;
    if (entries[i].state.compare_exchange_strong(expected, kTaken)) return i;
  }
  return kNoEntry;
}

// Enters a file of kind named name and creates it with make (which may change the name,
// and answers 0 or errno). The file is made with its entry marked as being made and the
// ending signals blocked on this thread, so that a handler on another thread waits for
// the outcome instead of missing a file that is just being created. With the table full
// the file is made all the same, unlisted. 0 and the name made in made, or errno.
template <typename Make> int makeEntered(int kind, const std::string &name, std::string *made, Make make) {
  if (name.size() >= PATH_MAX) return ENAMETOOLONG;
  std::lock_guard<std::mutex> hold(tableLock);
  const int index = takeEntry();
  if (index == kEnding) return EINTR;
  Entry unlisted;
  Entry &e = index >= 0 ? entries[index] : unlisted;
  std::memcpy(e.name, name.c_str(), name.size() + 1);
  e.kind = kind;
  sigset_t previous;
  blockEndingSignals(&previous);
  int code = 0;
  if (index >= 0) {
    e.maker.store(gettid());
    e.state.store(kMaking);
    // Either the handler sees this entry being made and waits for it, or this sees the
    // handler's mark and makes nothing: the process is about to end.
    code = endingForThisThread() ? EINTR : make(e);
    e.state.store(code == 0 ? kLive : kFree);
  } else {
    code = make(e);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (code != 0) return code;
  if (made) *made = e.name;
  if (index >= 0) holdFileSizeSignal();
  return 0;
}

} // namespace

int createPendingTemporary(std::string &name, const std::string &prefix, const char *suffix) {
  const std::string tail = suffix ? suffix : "";
  return makeEntered(kTemporary, prefix + "XXXXXX" + tail, &name, [&](Entry &e) {
    const int fd = mkostemps(e.name, int(tail.size()), O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    close(fd);
    return 0;
  });
}

int createPendingPlaceholder(const std::string &name, mode_t mode) {
  return makeEntered(kPlaceholder, name, nullptr, [&](Entry &e) {
    const int fd = open(e.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno ? errno : EIO;
    struct stat st {};
    const int known = fstat(fd, &st) == 0 ? 0 : (errno ? errno : EIO);
    e.device = st.st_dev;
    e.inode = st.st_ino;
    close(fd);
    if (known != 0) unlink(e.name);
    return known;
  });
}

void forgetPendingFile(const std::string &name) {
  std::unique_lock<std::mutex> hold(tableLock);
  for (Entry &e : entries) {
    if (e.state.load() != kLive || e.kind == kAppend || name != e.name) continue;
    e.state.store(kFree);
    hold.unlock();
    releaseFileSizeSignal();
    return;
  }
}

PendingAppend::PendingAppend(int fd, int64_t length) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;
  std::lock_guard<std::mutex> hold(tableLock);
  const int index = takeEntry();
  if (index < 0) {
    close(own);
    return;
  }
  Entry &e = entries[index];
  e.kind = kAppend;
  e.fd = own;
  e.length = off_t(length);
  e.name[0] = 0;
  e.state.store(kLive);
  slot_ = index;
  holdFileSizeSignal();
}

PendingAppend::~PendingAppend() { release(); }

void PendingAppend::release() {
  if (slot_ < 0) return;
  Entry &e = entries[slot_];
  const int fd = e.fd;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    e.state.store(kFree);
  }
  slot_ = -1;
  // A handler that found the entry live may still cut through its descriptor: once it has
  // marked the end, the descriptor stays open (and its number unused) until the process is
  // gone. Without the mark, no handler reads the entry any more.
  if (!ending.load()) close(fd);
  releaseFileSizeSignal();
}

PendingAppend::Commit::Commit(PendingAppend *append) : append_(append && append->slot_ >= 0 ? append : nullptr) {
  if (!append_) return;
  blockEndingSignals(&previous_);
  Entry &e = entries[append_->slot_];
  e.maker.store(gettid());
  e.state.store(kCommitting);
  if (ending.load()) {
    // A handler may already be cutting the file back: the commit is not written, and this
    // thread waits for the end of the process, which that handler brings.
    e.state.store(kLive);
    for (;;) pause();
  }
}

PendingAppend::Commit::~Commit() {
  if (!append_) return;
  // Committed or not, the entry is done (after a failed commit the writer cuts the file
  // back itself), and goes from committing straight to free: never live again.
  append_->release();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

EndingHold::EndingHold() {
  blockEndingSignals(&previous_);
  // A hold inside a hold of this thread (a file put in place as one of a set) is covered
  // by the outer one.
  if (t_holdDepth > 0) {
    ++t_holdDepth;
    return;
  }
  bool waitForEnd = false;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    const int index = takeEntry();
    waitForEnd = index == kEnding;
    if (index >= 0) {
      Entry &e = entries[index];
      e.kind = kHold;
      e.name[0] = 0;
      e.maker.store(gettid());
      e.state.store(kCommitting);
      if (ending.load()) {
        e.state.store(kFree);
        waitForEnd = true;
      } else {
        slot_ = index;
      }
    }
  }
  // A handler has begun to end the process: nothing is started that it could cut short.
  if (waitForEnd)
    for (;;) pause();
  ++t_holdDepth;
}

EndingHold::~EndingHold() {
  --t_holdDepth;
  if (slot_ >= 0) {
    std::lock_guard<std::mutex> hold(tableLock);
    entries[slot_].state.store(kFree);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

FileSizeSignalHold::FileSizeSignalHold() { holdFileSizeSignal(); }
FileSizeSignalHold::~FileSizeSignalHold() { releaseFileSizeSignal(); }

void undoPendingWrites() {
  const int saved = errno;
  ending.store(true);
  const pid_t self = gettid();
  // Every maker and every hold is waited for before anything is undone: a hold may put a
  // whole set of files in place, and undoing the temporaries of its later files while it
  // runs would leave the set part old, part new.
  for (Entry &e : entries) {
    // The maker has the ending signals blocked and only creates a file or writes a few
    // bytes: it is done soon. A handler on the maker's own thread (a fault there) waits
    // for nobody.
    int state = e.state.load();
    while ((state == kMaking || state == kCommitting) && e.maker.load() != self) {
      sched_yield();
      state = e.state.load();
    }
  }
  for (Entry &e : entries) {
    const int state = e.state.load();
    if (state != kLive) continue;
    switch (e.kind) {
    case kTemporary: unlink(e.name); break;
    case kPlaceholder: {
      struct stat st {};
      if (lstat(e.name, &st) == 0 && st.st_dev == e.device && st.st_ino == e.inode && st.st_size == 0) unlink(e.name);
      break;
    }
    case kAppend:
      if (e.fd >= 0) ftruncate(e.fd, e.length);
      break;
    case kHold: break;
    }
  }
  errno = saved;
}

} // namespace KUtils
