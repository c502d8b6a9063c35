#include "net/host_list.h"

#include <cstring>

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
  lock.lock();
  list.add(host);
  const int index = list.count() - 1;
  lock.unlock();
  return index;
}

void HostList::remove(ConnId id) {
  lock.lock();
  const int i = findLocked(id);
  if (i >= 0) {
    const int n = list.count();
    HostInfo *data = list.data();
    std::memmove(static_cast<void *>(data + i), data + i + 1, sizeof(HostInfo) * size_t(n - i - 1));
    // Keeps the first n - 1 elements, which now hold the list without the host.
    list.setCapacity(n - 1);
  }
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
    std::memset(host.name + n, 0, sizeof host.name - size_t(n));
  }
  lock.unlock();
  return i >= 0;
}

int HostList::getName(ConnId id, char *buffer, int size) {
  lock.lock();
  const int i = findLocked(id);
  if (size > 0) KUtils::copyString(buffer, i >= 0 ? list[i].name : "unknown", size);
  lock.unlock();
  return i;
}

void HostList::snapshot(PList<HostInfo> &out) {
  lock.lock();
  for (int i = 0; i < list.count(); ++i) out.add(list[i]);
  lock.unlock();
}
