#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "net/guarded_count.h"

// Thin wrappers around named kernel objects that two processes of one user
// share: events and semaphores are POSIX named semaphores (net/guarded_count.h:
// counted only through the kernel, so that a peer that cuts one short fails
// its use instead of ending this process), shared memory is a POSIX
// shared-memory object. Every object is made with mode 0600, and an object
// that already exists under the name is used only when it belongs to this user
// and nobody else may open it. Names are given without the leading "/" and may
// not contain one. POSIX names outlive their last handle: whoever is done with
// a name removes it with the class's unlinkName.

// Appends text to the text already in destination within size bytes, always
// terminated (a text that does not fit is cut). The characters appended plus
// one, or 0 when there was no room at all.
int appendText(char *destination, const char *text, int size);

// An event: auto-reset lets one wait through per set; manual reset stays set
// until reset. Initially not set. Without a name it is private to the process.
class NamedEvent {
public:
  NamedEvent() = default;
  NamedEvent(const NamedEvent &) = delete;
  NamedEvent &operator=(const NamedEvent &) = delete;

  // The global flag is accepted for callers of the original interface; a name
  // means the same with or without it. False (and no handle) on failure.
  bool create(const char *name, bool manualReset, bool global) {
    (void)global;
    return open(name, manualReset, NameUse::CreateOrOpen);
  }
  bool open(const char *name, bool manualReset, NameUse use);
  // Milliseconds; 0 only tests, kWaitForever has no limit. True when it was set.
  bool wait(int milliseconds) {
    return count.wait(milliseconds, manualReset ? GuardedCount::Take::Nothing : GuardedCount::Take::All);
  }
  bool set() { return count.raise(manualReset); }
  bool reset() { return count.clear(); }
  void close() { count.close(); }
  bool isValid() const { return count.isValid(); }
  // Why the last open or use failed (an errno value), 0 after a success.
  int error() const { return count.error(); }
  // Whether a wait or set failed because another process cut the event's
  // object short: the event signals nothing any more.
  bool failed() const { return count.failed(); }

  static void unlinkName(const char *name) { GuardedCount::unlinkName(name); }

private:
  GuardedCount count;
  bool manualReset = false;
};

// A counting semaphore: initial count 1, at most 255.
class NamedSemaphore {
public:
  static constexpr int kMaxCount = 255;

  NamedSemaphore() = default;
  NamedSemaphore(const NamedSemaphore &) = delete;
  NamedSemaphore &operator=(const NamedSemaphore &) = delete;

  bool create(const char *name, bool global);
  // True when the semaphore was taken (same times as NamedEvent::wait).
  bool wait(int milliseconds) { return count.wait(milliseconds, GuardedCount::Take::One); }
  // Adds one; false at the maximum or without a handle.
  bool release() { return count.add(kMaxCount); }
  void close() { count.close(); }
  bool failed() const { return count.failed(); }

private:
  GuardedCount count;
};

// A read/write mapping of size bytes shared under a name (private to the
// process without one), mapped whole.
//
// The other process may shrink a named object (ftruncate) at any moment, and
// a touch of a page past its new end is a SIGBUS: whatever crosses between the
// processes goes through read and write, which copy with the kernel's copy
// between address spaces (process_vm_readv, on this process's own mapping),
// where a page that is gone fails the copy instead. A copy that finds the
// object shrunk fails (error() is EFAULT), never with a signal. Where the
// system forbids that call, the object's descriptor is kept and the copies go
// through it (pread, pwrite), its size checked first.
class SharedMemory {
public:
  SharedMemory() = default;
  ~SharedMemory() { close(); }
  SharedMemory(const SharedMemory &) = delete;
  SharedMemory &operator=(const SharedMemory &) = delete;

  bool create(const char *name, uint32_t size, bool global) {
    (void)global;
    return open(name, size, NameUse::CreateOrOpen);
  }
  // An existing object smaller than size is refused (a view past its end
  // would fault). Every page of the object is backed before it is mapped:
  // on a full /dev/shm the open fails (error() is ENOSPC) where a touch of a
  // page with no room would end the process by SIGBUS.
  bool open(const char *name, uint32_t size, NameUse use);
  bool isValid() const { return mapped; }
  // Why the last open or copy failed (an errno value), 0 after a success.
  int error() const { return failure; }
  uint32_t size() const { return size_; }
  // The mapping itself, for an object only this process can change (one
  // without a name); a named one is read and written with read and write.
  uint8_t *view() const { return view_; }
  void close();

  // Copies size bytes at offset out of the object, or into it. False when they
  // lie beyond the object's size as it is now (another process has shrunk it)
  // or the copy fails.
  bool read(uint32_t offset, void *out, uint32_t size);
  bool write(uint32_t offset, const void *in, uint32_t size);
  // The same for several pieces (at most 4) written one after the other from
  // offset.
  bool write(uint32_t offset, const iovec *pieces, int count);

  static void unlinkName(const char *name);

private:
  // Fails the open with the errno value.
  bool fail(int error) {
    failure = error;
    return false;
  }

  // Whether [offset, offset + size) lies inside the mapping (and, where the
  // copies go through the descriptor, inside the object as it is now).
  bool holds(uint64_t offset, uint64_t size);
  // Whether the guarded copy between address spaces is allowed here.
  static bool guardedCopiesWork();

  uint8_t *view_ = nullptr;
  uint32_t size_ = 0;
  int fd_ = -1; // a named object's descriptor, kept where the copies need it
  bool named = false;
  bool made = false;
  bool mapped = false;
  int failure = 0;
};
