/*
 * Maps connection ids to socket records behind one read-write lock. insert picks the id and stores
 * its own copy, and find hands out copies, so senders work without the table's lock and rely on
 * the shared SendPath instead. erase frees a record's channels itself, while remove leaves them to
 * the caller. Neither closes the socket.
 */
#include "net/connection_table.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "net/ipc_channel.h"
#include "utils/system_info.h"

namespace {

void freeChannels(ConnectionRecord &record) {
  deleteIpcChannel(record.ipcSend);
  deleteIpcChannel(record.ipcReceive);
  record.ipcSend = record.ipcReceive = nullptr;
}

} // namespace

ConnectionTable::~ConnectionTable() {
  for (auto it = map.begin(); it != map.end(); ++it) freeChannels(it.value());
}

ConnectionRecord ConnectionTable::find(ConnId id) {
  lock.lockRead();
  ConnectionRecord copy;
  auto it = map.find(id);
  // The copied channel pointers still belong to the table and may dangle after a removal; sendPath
  // is shared and stays valid.
  if (it != map.end()) copy = it.value();
  lock.unlockRead();
  return copy;
}

ConnId ConnectionTable::drawId() {
  // Word 0: the clock against this table's identity; word 1: a number fixed
  // for the table (the generator seeded with the identity + 1) plus the
  // drawing thread's id, so that two threads drawing at once differ.
  const uint64_t identity = reinterpret_cast<uintptr_t>(this);
  uint32_t seed = uint32_t(identity) + 1;
  seed = seed * 1103515245u + 12345u;
  const uint32_t random = (seed >> 16) & 0x7FFF;
  const uint32_t thread = uint32_t(syscall(SYS_gettid));
  return ConnId(int(KUtils::getTickCount() ^ uint32_t(identity)), int(random + thread));
}

ConnId ConnectionTable::insert(const ConnectionRecord &record) {
  lock.lockWrite();
  ConnId id;
  if (record.kind == ConnectionRecord::kDatagram) {
    id = broadcastConnection();
    auto old = map.find(id);
    if (old != map.end()) {
      // Only the channels of the replaced record go; its socket stays open.
      freeChannels(old.value());
      map.erase(id);
    }
  } else {
    int draws = 0;
    for (;;) {
      id = drawId();
      if (!isBroadcastConnection(id) && !isNoConnection(id) && map.find(id) == map.end()) break;
      if (++draws >= kMaxDraws) {
        lock.unlockWrite();
        return noConnection();
      }
      // Within one thread only the clock part of the id changes, so an immediate redraw would
      // likely collide again. The write lock stays held meanwhile.
      KUtils::sleepMs(5);
    }
  }
  ConnectionRecord stored = record;
  stored.id = id;
  if (!stored.sendPath) stored.sendPath = std::make_shared<SendPath>();
  map.insert(id, stored);
  lock.unlockWrite();
  return id;
}

void ConnectionTable::erase(ConnId id) {
  lock.lockWrite();
  auto it = map.find(id);
  if (it != map.end()) {
    freeChannels(it.value());
    map.erase(id);
  }
  lock.unlockWrite();
}

ConnectionRecord ConnectionTable::remove(ConnId id, const SendPath *path) {
  lock.lockWrite();
  ConnectionRecord record;
  auto it = map.find(id);
  // Datagram records all share (1,1): without the path check, an owner closing late would remove
  // its successor's record.
  if (it != map.end() && (!path || it.value().sendPath.get() == path)) {
    record = it.value();
    map.erase(id);
  }
  lock.unlockWrite();
  return record;
}

bool ConnectionTable::isEmpty() { return count() == 0; }

int ConnectionTable::count() {
  lock.lockRead();
  const int n = map.count();
  lock.unlockRead();
  return n;
}

void ConnectionTable::collectSockets(KUtils::Table<int> &sockets) {
  for (auto it = map.begin(); it != map.end(); ++it) sockets.append(it.value().socket);
}

// Shutting down wakes a thread blocked on the socket but keeps the descriptor allocated, so its
// owner still has to close it.
bool ConnectionTable::shutdownSocket(ConnId id) {
  return withSocket(id, [](int socket) { ::shutdown(socket, SHUT_RDWR); });
}
