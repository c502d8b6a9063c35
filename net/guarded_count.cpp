#include "net/guarded_count.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/private_objects.h"
#include "utils/debug_output.h"

#if defined(__SANITIZE_THREAD__)
#define KELO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELO_THREAD_SANITIZER 1
#endif
#endif
#ifdef KELO_THREAD_SANITIZER
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);
#endif

namespace {

// The C library's named semaphore on a 64-bit system: a 64-bit word with the
// count in its low half and the number of waiters in its high half, then the
// futex flags of the semaphore (128: shared between processes), 32 bytes in
// all.
static_assert(sizeof(void *) == 8, "laid out as the C library's semaphores of a 64-bit system");
constexpr size_t kObjectSize = 32;
constexpr uint32_t kSharedFlags = 128;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr int kValueWord = 0, kWaitersWord = 1;
#else
constexpr int kValueWord = 1, kWaitersWord = 0;
#endif

// "/sem.name", the shared-memory name under which the C library keeps the
// named semaphore "name"; false for a name that cannot be one.
bool semaphoreName(const char *name, char (&out)[256]) {
  if (!name || !*name || std::strchr(name, '/')) return false;
  return std::snprintf(out, sizeof out, "/sem.%s", name) < 200;
}

// Two handles of one object (its name opened twice in a process) map it at
// two addresses; the thread sanitizer is told of hand-overs under one key per
// object.
void *objectKey(const struct stat &st) {
  static char keys[64];
  return &keys[(uint64_t(st.st_dev) * 31 + uint64_t(st.st_ino)) % sizeof keys];
}

void handOver(void *key) {
#ifdef KELO_THREAD_SANITIZER
  __tsan_release(key);
#else
  (void)key;
#endif
}

void takeOver(void *key) {
#ifdef KELO_THREAD_SANITIZER
  __tsan_acquire(key);
#else
  (void)key;
#endif
}

// The compare and the change of a take are two operations: takers of one
// object in this process (through any of its handles) take one at a time, so
// that one raise lets one of them through. Held only between the two, never
// while asleep, so objects that share a lock hold nothing up.
std::mutex &takingLock(const void *key) {
  static std::mutex locks[64];
  return locks[uintptr_t(key) % 64];
}

bool passed(const timespec &until) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec);
}

} // namespace

bool GuardedCount::openPrivate(uint32_t initial) {
  close();
  failure_ = 0;
  auto *words = new uint32_t[kObjectSize / sizeof(uint32_t)]();
  words[kValueWord] = initial;
  storage_ = words;
  value_ = words + kValueWord;
  waiters_ = words + kWaitersWord;
  syncKey_ = value_;
  return true;
}

bool GuardedCount::openNamed(const char *name, uint32_t initial, NameUse use) {
  close();
  failure_ = 0;
  char posix[256];
  if (!semaphoreName(name, posix)) {
    failure_ = EINVAL;
    return false;
  }
  bool fresh = false;
  struct stat st;
  int error = 0;
  const int fd = openPrivateObject(posix, use, &fresh, &st, &error);
  if (fd < 0) {
    if (error == EACCES) KUtils::debugPrintf("[NamedEvent] %s is not this user's own object: refused\n", name);
    failure_ = error;
    return false;
  }
  if (fresh) {
    // Laid out as sem_open lays out a new semaphore. Written, not touched
    // through a mapping: on a full /dev/shm the write fails with the reason.
    uint32_t words[kObjectSize / sizeof(uint32_t)] = {};
    words[kValueWord] = initial;
    words[2] = kSharedFlags;
    const ssize_t n = pwrite(fd, words, sizeof words, 0);
    if (n != ssize_t(sizeof words)) error = n < 0 ? errno : ENOSPC;
  } else if (st.st_size < off_t(kObjectSize)) {
    // An object that is not whole (made by something else, or being made):
    // its count is not there.
    error = EINVAL;
  }
  void *mapping = MAP_FAILED;
  if (!error) {
    mapping = mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) error = errno;
  }
  ::close(fd);
  if (error) {
    // A new object that could not be made whole is of use to nobody.
    if (fresh) shm_unlink(posix);
    failure_ = error;
    return false;
  }
  storage_ = mapping;
  value_ = static_cast<uint32_t *>(mapping) + kValueWord;
  waiters_ = static_cast<uint32_t *>(mapping) + kWaitersWord;
  named_ = true;
  syncKey_ = objectKey(st);
  return true;
}

void GuardedCount::close() {
  if (storage_) {
    if (named_)
      munmap(storage_, kObjectSize);
    else
      delete[] static_cast<uint32_t *>(storage_);
  }
  storage_ = nullptr;
  value_ = waiters_ = nullptr;
  syncKey_ = nullptr;
  named_ = false;
}

long GuardedCount::futex(uint32_t *word, int operation, uint32_t value, const void *timeout, uint32_t *other,
                         uint32_t value3) {
  // A named count is shared with other processes: its futex is keyed by the
  // object, not by this process's mapping.
  const int flags = named_ ? 0 : FUTEX_PRIVATE_FLAG;
  return syscall(SYS_futex, word, operation | flags, value, timeout, other, value3);
}

bool GuardedCount::change(uint32_t *word, int op, int argument, int wake) {
  // The kernel changes the word (a fault fails the call with EFAULT), then
  // wakes up to wake waiters of the count.
  const uint32_t encoded = uint32_t(FUTEX_OP(op, argument & 0xfff, FUTEX_OP_CMP_EQ, 0));
  if (futex(value_, FUTEX_WAKE_OP, uint32_t(wake), nullptr, word, encoded) >= 0) return true;
  failure_ = errno;
  return false;
}

int GuardedCount::takeIfThere(Take take) {
  std::lock_guard<std::mutex> hold(takingLock(syncKey_));
  // A compare of the count with 0 (that wakes and moves nobody): 0 when it
  // is 0, EAGAIN when it is not.
  if (futex(value_, FUTEX_CMP_REQUEUE, 0, nullptr, value_, 0) == 0) return 0;
  if (errno != EAGAIN) {
    failure_ = errno;
    return -1;
  }
  // Nobody else in this process takes between the compare and the change; a count
  // raised meanwhile stays raised.
  bool taken = true;
  if (take == Take::One) taken = change(value_, FUTEX_OP_ADD, -1, 0);
  if (take == Take::All) taken = change(value_, FUTEX_OP_SET, 0, 0);
  return taken ? 1 : -1;
}

bool GuardedCount::wait(int milliseconds, Take take) {
  if (!value_) return false;
  const bool forever = milliseconds == kWaitForever;
  timespec until{};
  if (!forever && milliseconds > 0) {
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
  }
  for (;;) {
    const int got = takeIfThere(take);
    if (got < 0) return false;
    if (got > 0) {
      takeOver(syncKey_);
      return true;
    }
    if (!forever && (milliseconds <= 0 || passed(until))) return false;
    // Counted among the waiters as sem_wait counts itself, so that the
    // sem_post of a peer on the C library's semaphores wakes this wait too.
    if (!change(waiters_, FUTEX_OP_ADD, 1, 0)) return false;
    const long slept = futex(value_, FUTEX_WAIT_BITSET, 0, forever ? nullptr : &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int why = slept == 0 ? 0 : errno;
    if (!change(waiters_, FUTEX_OP_ADD, -1, 0)) return false;
    // Woken, raised meanwhile (EAGAIN), a signal or the time is up: looked
    // at again. Anything else (EFAULT: the object is cut short) fails.
    if (why != 0 && why != EAGAIN && why != EINTR && why != ETIMEDOUT) {
      failure_ = why;
      return false;
    }
  }
}

bool GuardedCount::raise(bool everyone) {
  if (!value_) return false;
  handOver(syncKey_);
  return change(value_, FUTEX_OP_OR, 1, everyone ? INT_MAX : 1);
}

bool GuardedCount::add(uint32_t most) {
  if (!value_) return false;
  std::lock_guard<std::mutex> hold(takingLock(syncKey_));
  // A compare of the count with most: 0 when it is there.
  if (futex(value_, FUTEX_CMP_REQUEUE, 0, nullptr, value_, most) == 0) return false;
  if (errno != EAGAIN) {
    failure_ = errno;
    return false;
  }
  handOver(syncKey_);
  return change(value_, FUTEX_OP_ADD, 1, 1);
}

bool GuardedCount::clear() { return value_ && change(value_, FUTEX_OP_SET, 0, 0); }

void GuardedCount::unlinkName(const char *name) {
  char posix[256];
  if (semaphoreName(name, posix)) shm_unlink(posix);
}
