#include "utils/pending_writes.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <new>

#include "utils/file_replacement.h"
#include "utils/save_leftovers.h"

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
  // An append's duplicate descriptor, or the descriptor that holds a temporary's lock
  // (utils/save_leftovers.h) for as long as the file is entered.
  int fd = -1;
  off_t length = 0;
  // A temporary whose removal its folder refused: tried again (retryStrandedRemovals).
  bool stranded = false;
  // The file was made for the entry (not a second name of another): its descriptor may
  // empty it.
  bool own = false;
  dev_t device = 0;
  ino_t inode = 0;
  char name[PATH_MAX];
};

// The table: a first chunk enough for the temporaries and reserved names of a batch on
// every processor of a large machine (untouched pages of it cost nothing), and further
// chunks linked on when a process holds more at once. A chunk is whole before it is
// linked and is never freed, so that a handler walks the chain without a lock.
constexpr int kChunkEntries = 256;
struct Chunk {
  Entry entries[kChunkEntries];
  std::atomic<Chunk *> next{nullptr};
};
Chunk firstChunk;

// Calls visit for every entry of the table, in order, until it answers true; the entry it
// stopped at, or null. Async-signal-safe.
template <typename Visit> Entry *findEntry(Visit visit) {
  for (Chunk *c = &firstChunk; c; c = c->next.load(std::memory_order_acquire))
    for (Entry &e : c->entries)
      if (visit(e)) return &e;
  return nullptr;
}

// The entry of an index that takeEntry gave.
Entry &entryAt(int index) {
  Chunk *c = &firstChunk;
  for (; index >= kChunkEntries; index -= kChunkEntries) c = c->next.load(std::memory_order_acquire);
  return c->entries[index];
}

// Set by the first undo: from then on no entry is made, and no name or descriptor of an
// entry changes under the handler that reads it.
std::atomic<bool> ending{false};

// Taking, filling and freeing entries, and looking them up by name. Never taken by the
// handler, which reads only live entries, whose fields no longer change.
std::mutex tableLock;

// Entries whose removal was refused (tableLock): the retry looks at the table only while
// there is one.
int strandedCount = 0;
// Set when the process exits (tableLock): nothing is retried after that but by the exit's own
// handler, while the table's containers are being destroyed.
bool exiting = false;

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

constexpr int kNoEntry = -1; // the table is full and no chunk more can be had
constexpr int kEnding = -2;  // the process is ending: nothing more is made

// EndingHolds the calling thread is inside. A handler waits for such a thread, so what
// it makes or commits under its hold goes on although the process is ending.
thread_local int t_holdDepth = 0;

bool endingForThisThread() { return ending.load() && t_holdDepth == 0; }

// A free entry taken for the caller (tableLock held), or kNoEntry or kEnding. A full
// table grows by a chunk, linked on only once it is whole.
int takeEntry() {
  if (endingForThisThread()) return kEnding;
  int index = 0;
  Chunk *c = &firstChunk;
  for (;;) {
    for (Entry &e : c->entries) {
      int expected = kFree;
      if (e.state.compare_exchange_strong(expected, kTaken)) return index;
      ++index;
    }
    Chunk *next = c->next.load(std::memory_order_acquire);
    if (!next) {
      next = new (std::nothrow) Chunk;
      if (!next) return kNoEntry;
      c->next.store(next, std::memory_order_release);
    }
    c = next;
  }
}

// Enters a file of kind named name and creates it with make (which may change the name,
// and answers 0 or errno). The file is made with its entry marked as being made and the
// ending signals blocked on this thread, so that a handler on another thread waits for
// the outcome instead of missing a file that is just being created. A file that cannot be
// entered (no memory for the table to grow) is not made: ENOMEM, for the save to fail
// rather than leave a file no end of the process removes. 0 and the name made in made, or
// errno.
template <typename Make> int makeEntered(int kind, const std::string &name, std::string *made, Make make) {
  if (name.size() >= PATH_MAX) return ENAMETOOLONG;
  // The name made is handed over without allocating, once the file exists.
  if (made) made->reserve(name.size());
  // A new file of a save: what an earlier one could not remove is tried again first.
  retryStrandedRemovals();
  std::lock_guard<std::mutex> hold(tableLock);
  const int index = takeEntry();
  if (index == kEnding) return EINTR;
  if (index == kNoEntry) return ENOMEM;
  Entry &e = entryAt(index);
  std::memcpy(e.name, name.c_str(), name.size() + 1);
  e.kind = kind;
  e.fd = -1;
  e.stranded = false;
  e.own = false;
  sigset_t previous;
  blockEndingSignals(&previous);
  e.maker.store(gettid());
  e.state.store(kMaking);
  // Either the handler sees this entry being made and waits for it, or this sees the
  // handler's mark and makes nothing: the process is about to end.
  const int code = endingForThisThread() ? EINTR : make(e);
  e.state.store(code == 0 ? kLive : kFree);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (code != 0) return code;
  if (made) *made = e.name;
  holdFileSizeSignal();
  return 0;
}

constexpr int kMakeAttempts = 8;

// The Xs of a name made from prefix + "XXXXXX" + tail put back, for another attempt.
void resetUnique(char *name, size_t tailLength) { std::memset(name + std::strlen(name) - tailLength - 6, 'X', 6); }

// Six random letters and digits in place of the Xs, as mkstemp chooses them.
void chooseUnique(char *name, size_t tailLength) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  if (getentropy(random, sizeof random) != 0)
    for (unsigned char &c : random) c = static_cast<unsigned char>(std::rand());
  char *at = name + std::strlen(name) - tailLength - 6;
  for (int i = 0; i < 6; ++i) at[i] = letters[random[i] % (sizeof letters - 1)];
}

// Whether the file open as fd is gone from name (the name removed, or leading to another
// file now), or else still there (false also when the folder does not let it be looked at).
bool goneFrom(const char *name, int fd) {
  struct stat byName {
  }, byFd{};
  if (lstat(name, &byName) != 0) return errno == ENOENT || errno == ENOTDIR;
  return fd >= 0 && fstat(fd, &byFd) == 0 && (byName.st_dev != byFd.st_dev || byName.st_ino != byFd.st_ino);
}

// The test's step between a temporary's creation and the look at its name (null: none).
void (*temporaryMadeHook)(const char *name) = nullptr;

// Whether the name still leads to the file open as fd.
bool namesFile(const char *name, int fd) {
  struct stat byName {
  }, byFd{};
  return lstat(name, &byName) == 0 && fstat(fd, &byFd) == 0 && byName.st_dev == byFd.st_dev &&
         byName.st_ino == byFd.st_ino;
}

// The live temporary entered as name (tableLock held), or null.
Entry *liveTemporary(const std::string &name) {
  return findEntry([&](Entry &e) { return e.state.load() == kLive && e.kind == kTemporary && name == e.name; });
}

} // namespace

int createPendingTemporary(std::string &name, const std::string &prefix, const char *suffix) {
  const std::string tail = suffix ? suffix : "";
  sweepSaveLeftovers(prefix, tail);
  return makeEntered(kTemporary, prefix + "XXXXXX" + tail, &name, [&](Entry &e) {
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
      const int fd = mkostemps(e.name, int(tail.size()), O_CLOEXEC);
      if (fd < 0) return errno ? errno : EIO;
      // A sweep that met the file before it was locked holds it and removes it, or has
      // removed it already: the file is kept only when locked under its name. A file
      // system without such locks keeps it unlocked, where no sweep can take one either.
      const bool held = holdSaveTemporary(fd);
      if (temporaryMadeHook) temporaryMadeHook(e.name);
      // A folder that no longer lets the name be looked at (its permissions taken away just
      // now) keeps the file this made: the save goes on with it, and its failure removes it.
      const bool taken = held ? goneFrom(e.name, fd) : (errno == EAGAIN || errno == EACCES);
      if (!taken) {
        e.fd = fd;
        e.own = true;
        return 0;
      }
      close(fd);
      resetUnique(e.name, tail.size());
    }
    return EEXIST;
  });
}

int createPendingLink(std::string &name, const std::string &prefix, const char *suffix, const char *existing) {
  const std::string tail = suffix ? suffix : "";
  if (!existing) return EINVAL;
  sweepSaveLeftovers(prefix, tail);
  return makeEntered(kTemporary, prefix + "XXXXXX" + tail, &name, [&](Entry &e) {
    // The file is locked before its second name appears, and that name made for the very
    // file that is locked.
    int fd = open(existing, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == ETXTBSY || errno == EROFS))
      fd = open(existing, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    struct stat st {};
    int code = fstat(fd, &st) != 0 ? (errno ? errno : EIO) : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    // Held by another (a second name that another process keeps of it, or a sweep of one
    // left over): EAGAIN, for the caller to keep a copy instead. A file system without such
    // locks links it unlocked, where no sweep can take one either.
    if (code == 0 && !holdSaveTemporary(fd) && (errno == EAGAIN || errno == EACCES)) code = EAGAIN;
    // Made without allocating: nothing here throws while the entry is being made.
    char byDescriptor[32];
    std::snprintf(byDescriptor, sizeof byDescriptor, "/proc/self/fd/%d", fd);
    for (int attempt = 0; code == 0; ++attempt) {
      if (attempt == kMakeAttempts) code = EEXIST;
      if (code != 0) break;
      chooseUnique(e.name, tail.size());
      if (linkat(AT_FDCWD, byDescriptor, AT_FDCWD, e.name, AT_SYMLINK_FOLLOW) == 0) break;
      if (errno == EEXIST) continue;
      // Without /proc the name is linked by its own path, and kept only for that file.
      if (errno != ENOENT || link(existing, e.name) != 0) {
        code = errno ? errno : EIO;
        break;
      }
      if (!namesFile(e.name, fd)) {
        unlink(e.name);
        code = EAGAIN;
      }
      break;
    }
    if (code != 0) {
      close(fd);
      return code;
    }
    e.fd = fd;
    return 0;
  });
}

int createPendingCopy(std::string &name, const std::string &prefix, const char *suffix, const char *from) {
  name.clear();
  int in = -1;
  int code = openRegularInput(from, in);
  if (code != 0) return code;
  code = createPendingTemporary(name, prefix, suffix);
  int out = -1;
  if (code == 0) {
    std::lock_guard<std::mutex> hold(tableLock);
    const Entry *e = liveTemporary(name);
    out = e ? fcntl(e->fd, F_DUPFD_CLOEXEC, 3) : -1;
    if (out < 0) code = e && errno ? errno : EIO;
  }
  char buffer[65536];
  while (code == 0) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno ? errno : EIO;
    if (n <= 0) break;
    for (ssize_t done = 0; code == 0 && done < n;) {
      const ssize_t w = write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        code = w < 0 && errno ? errno : ENOSPC;
      else
        done += w;
    }
  }
  if (code == 0 && fsync(out) != 0 && errno != EINVAL && errno != EROFS) code = errno ? errno : EIO;
  if (out >= 0) close(out);
  close(in);
  if (code != 0 && !name.empty()) {
    removePendingFile(name);
    name.clear();
  }
  return code;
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

namespace {

// One stranded file tried again (tableLock held): true when it is gone now. A name that
// leads to another file by now is not this one's to remove.
bool removeStranded(const char *name, int fd) {
  if (goneFrom(name, fd)) return true;
  return unlink(name) == 0 || errno == ENOENT;
}

// The files whose removal was refused tried again; after the exit began, only by the exit's
// own handler (atExit). The number still left.
int retryStranded(bool atExit) {
  std::unique_lock<std::mutex> hold(tableLock);
  if (strandedCount == 0 || (exiting && !atExit)) return strandedCount;
  findEntry([](Entry &e) {
    if (e.state.load() != kLive || !e.stranded || !removeStranded(e.name, e.fd)) return false;
    const int fd = e.fd;
    e.fd = -1;
    e.stranded = false;
    e.state.store(kFree);
    --strandedCount;
    if (fd >= 0 && !ending.load()) close(fd);
    releaseFileSizeSignal();
    return strandedCount == 0;
  });
  return strandedCount;
}

// The background retry of stranded removals in a program (retryStrandedRemovalsInBackground):
// never destroyed, so that a retry running while the process exits finds it whole.
struct Retrier {
  std::mutex lock;
  std::condition_variable wake; // for the thread, and for the exit that waits for its end
  pid_t owner = 0;              // the process whose thread it is (a forked child has none)
  bool allowed = false;         // a program, which has a thread to spare
  bool running = false;
  bool pending = false; // a removal stranded since the last retry
  bool stop = false;    // the process exits
};
Retrier &retrier() {
  static Retrier *r = new Retrier;
  return *r;
}

void retryInBackground() {
  Retrier &r = retrier();
  std::unique_lock<std::mutex> hold(r.lock);
  // Soon at first (a folder locked for a moment), then at most every second.
  for (int wait = 50; !r.stop; wait = std::min(wait * 2, 1000)) {
    r.wake.wait_for(hold, std::chrono::milliseconds(wait), [&] { return r.stop; });
    if (r.stop) break;
    r.pending = false;
    hold.unlock();
    const int left = retryStranded(false);
    hold.lock();
    if (left == 0 && !r.pending) break;
  }
  r.running = false;
  r.wake.notify_all();
}

// A removal stranded: the background retry (started when there is none) tries it again.
void wakeRetrier() {
  Retrier &r = retrier();
  std::lock_guard<std::mutex> hold(r.lock);
  if (!r.allowed || r.stop) return;
  r.pending = true;
  // A forked child has none of its parent's threads: it starts its own.
  if (r.running && r.owner == getpid()) return;
  // The thread starts with the ending signals blocked: their handlers run elsewhere. It is
  // detached: the exit waits for it by its flag.
  sigset_t previous;
  blockEndingSignals(&previous);
  try {
    std::thread(retryInBackground).detach();
    r.running = true;
    r.owner = getpid();
  } catch (...) {
    // No thread to be had: the next save, the exit or an ending signal removes the file.
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

extern "C" void endStrandedRemovals() {
  Retrier &r = retrier();
  {
    std::unique_lock<std::mutex> hold(r.lock);
    r.stop = true;
    r.wake.notify_all();
    if (r.owner == getpid()) r.wake.wait(hold, [&] { return !r.running; });
  }
  {
    std::lock_guard<std::mutex> hold(tableLock);
    exiting = true;
  }
  retryStranded(true);
}

// A stranded file that was made for its save alone (own), still under its temporary name
// and with no other name, is emptied and marked with kAbandonedTemporaryMode: its content
// is of no use, and should its writer end before the folder lets it go, a later save into
// the folder knows it for a leftover of any target (utils/save_leftovers.h). A journal put
// in place, and the files it names (keepPendingContent), keep their content for the
// recovery, which then finds its set whole.
void markAbandoned(const char *name, int fd, bool own) {
  struct stat st {};
  if (!own || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || goneFrom(name, fd)) return;
  if (ftruncate(fd, 0) == 0) fchmod(fd, kAbandonedTemporaryMode);
}

// Marks the live file entered as entered (renamed to name since, when that differs) as
// stranded; false when it is not entered.
bool strand(const std::string &entered, const std::string &name) {
  std::lock_guard<std::mutex> hold(tableLock);
  if (Entry *found = liveTemporary(entered)) {
    Entry &e = *found;
    if (name != entered) {
      // The handler of an ending signal reads the name of every live entry: either it sees
      // the entry being made again and waits, or this sees its mark and leaves the name.
      if (name.size() >= PATH_MAX) return false;
      sigset_t previous;
      blockEndingSignals(&previous);
      e.maker.store(gettid());
      e.state.store(kMaking);
      const bool renamed = !ending.load();
      if (renamed) std::memcpy(e.name, name.c_str(), name.size() + 1);
      e.state.store(kLive);
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      if (!renamed) return false;
    }
    if (!e.stranded) ++strandedCount;
    e.stranded = true;
    markAbandoned(e.name, e.fd, e.own && name == entered);
    return true;
  }
  return false;
}

} // namespace

int removePendingFile(const std::string &name, const std::string &enteredAs) {
  const std::string &entered = enteredAs.empty() ? name : enteredAs;
  if (unlink(name.c_str()) == 0 || errno == ENOENT) {
    forgetPendingFile(entered);
    // A folder that takes a removal again may hold files that another removal left.
    retryStrandedRemovals();
    return 0;
  }
  const int code = errno ? errno : EIO;
  if (strand(entered, name)) wakeRetrier();
  return code;
}

int retryStrandedRemovals() { return retryStranded(false); }

int renamePendingFile(const std::string &name, const std::string &to) {
  if (to.size() >= PATH_MAX) return ENAMETOOLONG;
  std::lock_guard<std::mutex> hold(tableLock);
  Entry *found = liveTemporary(name);
  if (!found) return ENOENT;
  Entry &e = *found;
  // As in strand: the handler of an ending signal either waits for the entry being made
  // again or has begun and finds the name unchanged.
  sigset_t previous;
  blockEndingSignals(&previous);
  e.maker.store(gettid());
  e.state.store(kMaking);
  int code = endingForThisThread() ? EINTR : 0;
  if (code == 0 && renameat2(AT_FDCWD, e.name, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    code = errno ? errno : EIO;
    // A file system without the flag: the unique letters keep the name free.
    if ((code == EINVAL || code == ENOSYS) && access(to.c_str(), F_OK) != 0 && errno == ENOENT)
      code = rename(e.name, to.c_str()) == 0 ? 0 : (errno ? errno : EIO);
  }
  if (code == 0) std::memcpy(e.name, to.c_str(), to.size() + 1);
  e.state.store(kLive);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return code;
}

void keepPendingContent(const std::string &name) {
  std::lock_guard<std::mutex> hold(tableLock);
  if (Entry *e = liveTemporary(name)) e->own = false;
}

void setTemporaryMadeHookForTests(void (*hook)(const char *name)) { temporaryMadeHook = hook; }

void retryStrandedRemovalsInBackground() {
  Retrier &r = retrier();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.allowed) return;
    r.allowed = true;
  }
  std::atexit(endStrandedRemovals);
}

void forgetPendingFile(const std::string &name) {
  std::unique_lock<std::mutex> hold(tableLock);
  if (Entry *found =
          findEntry([&](Entry &e) { return e.state.load() == kLive && e.kind != kAppend && name == e.name; })) {
    Entry &e = *found;
    const int fd = e.fd;
    e.fd = -1;
    if (e.stranded) --strandedCount;
    e.stranded = false;
    e.state.store(kFree);
    hold.unlock();
    // The lock goes with the descriptor, once the file is in place or removed.
    if (fd >= 0 && !ending.load()) close(fd);
    releaseFileSizeSignal();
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
  Entry &e = entryAt(index);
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
  Entry &e = entryAt(slot_);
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
  Entry &e = entryAt(append_->slot_);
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
      Entry &e = entryAt(index);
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
    entryAt(slot_).state.store(kFree);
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
  findEntry([&](Entry &e) {
    // The maker has the ending signals blocked and only creates a file or writes a few
    // bytes: it is done soon. A handler on the maker's own thread (a fault there) waits
    // for nobody.
    int state = e.state.load();
    while ((state == kMaking || state == kCommitting) && e.maker.load() != self) {
      sched_yield();
      state = e.state.load();
    }
    return false;
  });
  findEntry([](Entry &e) {
    if (e.state.load() != kLive) return false;
    switch (e.kind) {
    case kTemporary: {
      // A name that leads to another file by now (a stranded temporary's, renamed over since)
      // is not this one's to remove.
      struct stat byName {
      }, byFd{};
      if (e.fd < 0 || fstat(e.fd, &byFd) != 0 || lstat(e.name, &byName) != 0 ||
          (byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino))
        unlink(e.name);
      break;
    }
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
    return false;
  });
  errno = saved;
}

} // namespace KUtils
