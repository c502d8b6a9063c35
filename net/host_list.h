#pragma once

#include "net/net_types.h"
#include "utils/locks.h"
#include "utils/plist.h"

// One connected host: its address, its name (the dotted address until the
// host tells its own) and its connection.
struct HostInfo {
  NetAddressText address;
  char name[64];
  ConnId connection;
};

// The hosts a manager is connected to. Every operation takes the list's own
// lock, and no other lock is taken while it is held.
class HostList {
public:
  static constexpr int kNameLimit = 63;

  HostList() : list(0, 5) {}

  int count();
  // Index of the last host with the id, or -1.
  int find(ConnId id);
  // A copy of the entry; all zero out of range.
  HostInfo get(int index);
  int add(const HostInfo &host);
  // Removes the last host with the id and closes the gap.
  void remove(ConnId id);
  void clear();
  // Copies at most 63 characters of the text (and at most length bytes of
  // it) into the host's name, the rest NUL. False for an unknown id.
  bool setName(ConnId id, const char *text, int length);
  // At most size - 1 characters of the name and a NUL; the index, or
  // "unknown" and -1.
  int getName(ConnId id, char *buffer, int size);
  // A copy of every host, for sending without the lock held.
  void snapshot(PList<HostInfo> &out);

private:
  int findLocked(ConnId id);

  PList<HostInfo> list;
  KUtils::SpinLock lock;
};
