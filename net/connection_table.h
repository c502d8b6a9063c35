#pragma once

#include <cstdint>

#include "net/net_types.h"
#include "utils/hash_map.h"
#include "utils/locks.h"
#include "utils/table.h"

class IpcChannel;

// One socket in a table. Lookups return copies.
struct ConnectionRecord {
  enum Kind : int { kStream = 1, kDatagram = 2 };

  ConnId id;
  int socket = 0;
  int kind = 0;
  NetAddressText peer;
  int peerPort = 0;
  NetAddressText local;
  int localPort = 0;
  // The channels of a shared-memory connection, owned by the table's record.
  IpcChannel *ipcSend = nullptr;
  IpcChannel *ipcReceive = nullptr;
};

// Open connections or listening sockets keyed by connection id. Lookups take
// the lock for reading, changes for writing.
class ConnectionTable {
public:
  static constexpr int kMaxDraws = 20001;

  ConnectionTable() = default;
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable &) = delete;
  ConnectionTable &operator=(const ConnectionTable &) = delete;

  // A copy of the record; an all-zero record when the id is absent.
  ConnectionRecord find(ConnId id);
  // Draws an id, stores the record under it and returns it; (0,0) when no id
  // could be drawn. A datagram record always gets (1,1), replacing any.
  ConnId insert(const ConnectionRecord &record);
  // Removes the record and frees its channels; an absent id is ignored.
  void erase(ConnId id);
  // Removes the record and hands it, channels and all, to the caller (who
  // frees the channels once no sender can reach them); an all-zero record
  // when the id is absent.
  ConnectionRecord remove(ConnId id);
  bool isEmpty();
  // Shuts the record's socket down (both directions) under the read lock, so
  // that its owner cannot close it meanwhile. False for an absent id.
  bool shutdownSocket(ConnId id);
  // Calls f with the record's socket under the read lock; false when absent.
  template <typename F> bool withSocket(ConnId id, F f) {
    lock.lockRead();
    auto it = map.find(id);
    const bool found = it != map.end();
    if (found) f(it.value().socket);
    lock.unlockRead();
    return found;
  }
  int count();

  // The caller holds the write lock around collectSockets.
  void lockWrite() { lock.lockWrite(); }
  void unlockWrite() { lock.unlockWrite(); }
  void collectSockets(KUtils::Table<int> &sockets);

  // The draw of an id, replaceable by tests (the clock and thread parts).
  ConnId drawId();

private:
  KUtils::HashMap<KUtils::IntPair, ConnectionRecord> map;
  KUtils::RWSpinLock lock;
};
