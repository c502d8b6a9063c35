/*
 * Keeps the table of connected hosts behind one spin lock, held for the whole of each access.
 * Lookups by id go through findLocked, which takes no lock itself and needs the caller to hold it.
 * An index handed out can be stale by the next call, since a removal in between shifts later
 * entries.
 */
#include "net/host_list.h"

#include <cstring>
#include <mutex>

#include "utils/char_string.h"

int HostList::count() {
  lock.lock();
  const int n = list.count();
  lock.unlock();
  return n;
}

int HostList::findLocked(ConnId id) {
  for (int i = list.count() - 1; i >= 0; --i)
    if (list[i].connection == id) return i;
  return -1;
}

int HostList::find(ConnId id) {
  lock.lock();
  const int i = findLocked(id);
  lock.unlock();
  return i;
}

HostInfo HostList::get(int index) {
  HostInfo copy{};
  lock.lock();
  if (index >= 0 && index < list.count()) copy = list[index];
  lock.unlock();
  return copy;
}

int HostList::add(const HostInfo &host) {
  // The list may fail to grow (out of memory): the lock is released all the same.
  std::lock_guard<KUtils::SpinLock> hold(lock);
  list.add(host);
  return list.count() - 1;
}

void HostList::remove(ConnId id) {
  // In place: a connection's end needs no memory.
  lock.lock();
  list.removeAt(findLocked(id));
  lock.unlock();
}

void HostList::clear() {
  lock.lock();
  list.setCapacity(0);
  lock.unlock();
}

bool HostList::setName(ConnId id, const char *text, int length) {
  lock.lock();
  const int i = findLocked(id);
  if (i >= 0) {
    HostInfo &host = list[i];
    int n = 0;
    while (n < kNameLimit && n < length && text[n] != 0) {
      host.name[n] = text[n];
      ++n;
    }
    // n is at most 63 of the 64 bytes, so a NUL always fits; "abc" leaves 61 bytes to clear.
    std::memset(host.name + n, 0, sizeof host.name - size_t(n));
  }
  lock.unlock();
  return i >= 0;
}

int HostList::getName(ConnId id, char *buffer, int size) {
  lock.lock();
  const int i = findLocked(id);
  // Copied before the unlock because the name lies inside the list's own entry.
  if (size > 0) KUtils::copyString(buffer, i >= 0 ? list[i].name : "unknown", size);
  lock.unlock();
  return i;
}

void HostList::snapshot(PList<HostInfo> &out) {
  std::lock_guard<KUtils::SpinLock> hold(lock);
  // out is not emptied first: the copies join whatever it already holds.
  for (int i = 0; i < list.count(); ++i) out.add(list[i]);
}
