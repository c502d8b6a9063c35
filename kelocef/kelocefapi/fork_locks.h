#pragma once

// Locks that a forked child of the host takes in the exports it calls (the registry of
// scenes, the events' registry, ...). A fork copies only the thread that calls it: a lock
// that another thread of the host held at that moment stays held in the child for ever, and
// the child's first export that takes it never returns. Each such lock is taken before the
// fork and let go after it, in the parent and in the child, so that the child starts with
// every one of them free.
//
// Only leaves of lock_order.h (line 4) are held this way: a thread holding one takes no other
// lock of the library and runs no code of the host, so the fork waits at most for the short
// stretch it is held. Registering takes no lock (a lock may be made while another is held).

#include <new>

namespace KeloCef {

namespace forklocks {
// give lets the lock go in the parent; renew makes it anew, free, in the child, whose only
// thread has another id than the one that took it (a recursive lock would refuse the unlock).
void add(void *lock, void (*take)(void *), void (*give)(void *), void (*renew)(void *));
void remove(void *lock);
} // namespace forklocks

// A process-wide object made on first use (a function-local static) may be half made by
// another thread when the host forks: its guard stays taken in the child, whose first use
// waits for ever. Once make is registered (as the library loads: a registration that came
// while a fork is being prepared would be too late), every fork first calls it, which makes
// the object or waits for the thread that is making it.
void makeBeforeFork(void (*make)());

// Holds lock across every fork of the process from now on, until forgetAcrossFork(lock).
template <typename Lock> void holdAcrossFork(Lock &lock) {
  forklocks::add(
      &lock, [](void *l) { static_cast<Lock *>(l)->lock(); }, [](void *l) { static_cast<Lock *>(l)->unlock(); },
      [](void *l) { new (l) Lock(); });
}
template <typename Lock> void forgetAcrossFork(Lock &lock) { forklocks::remove(&lock); }

} // namespace KeloCef
