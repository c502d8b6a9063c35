#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "net/private_objects.h"

// The wait time that means "no limit".
inline constexpr int kWaitForever = 999666111;

// The count behind an event or a semaphore, private to the process or shared
// with other processes of the user under a name.
//
// A named count is the C library's named semaphore ("/dev/shm/sem.<name>",
// laid out as sem_open makes it), so that either side may be any program that
// uses sem_open, sem_post and sem_wait on the name. Its object is mapped, but
// the mapping is never touched from here: another process may cut the object
// short (ftruncate) at any moment, and a touch of a page past its new end is a
// SIGBUS. Every look and change goes through the kernel's futex operations
// (compare, wait, and an atomic change with a wake-up), which fail with EFAULT
// where that page is gone: the count then fails (failed() is true) and says
// so, and nothing faults.
//
// The kernel has no faultless compare-and-change, so a take is a compare and
// then a change: takers in this process take one at a time, but takers of one
// count in two processes could both take its last one. Each event of a
// channel has its one taker (the reader waits for data, the writer for the
// buffer).
class GuardedCount {
public:
  GuardedCount() = default;
  ~GuardedCount() { close(); }
  GuardedCount(const GuardedCount &) = delete;
  GuardedCount &operator=(const GuardedCount &) = delete;

  // A count of this process alone.
  bool openPrivate(uint32_t initial);
  // A named count, private to this user (mode 0600; an existing object is used
  // only when it is this user's and nobody else may open it, and only when it
  // is whole). initial is the count of a new object. False with error() set
  // (an errno value; EACCES for an object that is not ours).
  bool openNamed(const char *name, uint32_t initial, NameUse use);
  void close();
  bool isValid() const { return value_ != nullptr; }
  // Why the last open or operation failed (an errno value), 0 after a success.
  int error() const { return failure_.load(); }
  // Whether an operation on the open count failed (EFAULT: its object was
  // cut short): the count is of no use any more.
  bool failed() const { return value_ && failure_.load() != 0; }

  // What a wait that finds the count above 0 does with it.
  enum class Take {
    One,     // takes one (a semaphore)
    All,     // takes the whole count (an auto-reset event)
    Nothing, // leaves it (a manual-reset event)
  };
  // Waits until the count is above 0 and takes from it as asked. Milliseconds;
  // 0 (or less) only looks, kWaitForever has no limit. False on a time-out or
  // a failure.
  bool wait(int milliseconds, Take take);
  // Makes the count at least 1 and wakes one waiter (all of them with
  // everyone).
  bool raise(bool everyone);
  // Adds one and wakes a waiter; false, with nothing added, at most.
  bool add(uint32_t most);
  // Takes the whole count.
  bool clear();

  // Removes a name (the object lives on while anyone has it open).
  static void unlinkName(const char *name);

private:
  // The compare-and-take step of wait: 1 taken, 0 nothing there, -1 failed.
  int takeIfThere(Take take);
  // One futex operation on a word of the count, shared between processes or
  // private as the count is: the system call's result (errno set on -1).
  long futex(uint32_t *word, int operation, uint32_t value, const void *timeout, uint32_t *other, uint32_t value3);
  // Changes the word atomically (a FUTEX_OP_* with its argument) and wakes up
  // to wake waiters of the count.
  bool change(uint32_t *word, int op, int argument, int wake);

  uint32_t *value_ = nullptr;   // the count
  uint32_t *waiters_ = nullptr; // how many wait in the C library's sem_wait (and here)
  void *storage_ = nullptr;     // the mapping of a named count, the allocation of a private one
  bool named_ = false;
  std::atomic<int> failure_{0}; // set by whichever thread's operation failed
  // What the thread sanitizer is told a wake-up hands over (it does not see
  // the kernel's operations): one key per object, whichever mapping of it is used.
  void *syncKey_ = nullptr;
};
