#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/net_types.h"
#include "utils/hash_map.h"
#include "utils/locks.h"
#include "utils/table.h"

class IpcChannel;

// What the senders on one socket share with the thread that owns it. One
// frame at a time goes out on the socket, under this lock: a send that waits
// for a peer that does not read holds this connection only. The owner closes
// the socket and frees the channels only under the lock and after marking
// the path closed, so that a sender never reaches a descriptor the system
// has given to another socket, nor a freed channel.
struct SendPath {
  std::mutex lock;
  bool closed = false;
  // Under the lock: the peer of an accepted connection turned out to speak
  // over the socket, not through the shared-memory channels the record holds
  // (those of an earlier client of its port): sends go over the socket.
  bool overSocket = false;
  // For a connection this side accepted (set before the record is made
  // known): since when, in ticks of the steady clock, its peer has waited
  // between whole frames (-1 while it has sent none yet, or is in the middle
  // of one), since when it has been connected without sending a byte (-1
  // once a byte came), and whether it was given up for a new peer (see
  // ConnectionTable::giveUpOldestIdle).
  bool accepted = false;
  std::atomic<int64_t> idleSince{-1};
  std::atomic<int64_t> silentSince{-1};
  std::atomic<bool> givenUp{false};
};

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
  // Shared by every copy of the record; made by insert when missing.
  std::shared_ptr<SendPath> sendPath;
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
  // when the id is absent, or (with a path) when the id now stands for
  // another socket than the one with that path.
  ConnectionRecord remove(ConnId id, const SendPath *path = nullptr);
  bool isEmpty();
  // Shuts the record's socket down (both directions) under the read lock, so
  // that its owner cannot close it meanwhile. False for an absent id.
  bool shutdownSocket(ConnId id);
  // Shuts down the socket of the accepted connection whose peer has waited
  // longest between its frames, or when none waits, of the one connected
  // longest without sending a byte (one in the middle of a frame is never
  // chosen), and marks it given up, calling f under the read lock once it is
  // marked; false when there is no such connection. Silent peers come last
  // but are not spared: peers that connect again as soon as they are dropped
  // would otherwise keep every place, and every client that speaks, for ever.
  template <typename F> bool giveUpOldestIdle(F f) {
    lock.lockRead();
    ConnectionRecord *oldest = nullptr;
    int64_t since = 0;
    bool idle = false;
    for (auto it = map.begin(); it != map.end(); ++it) {
      ConnectionRecord &r = it.value();
      if (!r.sendPath || !r.sendPath->accepted || r.sendPath->givenUp.load()) continue;
      const int64_t waiting = r.sendPath->idleSince.load();
      const int64_t silent = r.sendPath->silentSince.load();
      if (waiting >= 0) {
        if (!idle || waiting < since) {
          oldest = &r;
          since = waiting;
          idle = true;
        }
      } else if (silent >= 0 && !idle && (!oldest || silent < since)) {
        oldest = &r;
        since = silent;
      }
    }
    const bool found = oldest && !oldest->sendPath->givenUp.exchange(true);
    if (found) {
      f();
      ::shutdown(oldest->socket, SHUT_RDWR);
    }
    lock.unlockRead();
    return found;
  }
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
  // Whether the connection's peer now waits between its frames (and so could be given up
  // as idle); false for an absent id.
  bool waitsBetweenFrames(ConnId id) {
    lock.lockRead();
    auto it = map.find(id);
    const bool waits = it != map.end() && it.value().sendPath && it.value().sendPath->idleSince.load() >= 0;
    lock.unlockRead();
    return waits;
  }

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
