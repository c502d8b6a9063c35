#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/named_objects.h"
#include "net/net_types.h"

// The shared-memory transport between two processes of one user on one
// machine. The TCP connection is still made and stays open as the sign of
// life, but its frames go through two channels, one per direction: channel 0
// from the accepting process to the connecting one, channel 1 the other way.
//
// A channel is a buffer of 0x100100 bytes and two auto-reset events: the
// writer waits for bufferFree, puts a piece (a 32-bit length, at most
// 1048572, and that many frame bytes) into the buffer and sets dataReady;
// the reader copies the piece out and sets bufferFree. Exactly one piece is
// in the buffer at a time. The receiving connection takes pieces out as they
// come, whatever its handlers are doing (net/ipc_receiver.h), so a writer
// waits only for channel space, as on a socket.
//
// The objects are named after the channel, the service port, the user and
// the connecting side's local port ("TNetIPCBuffer1_20207.<uid>.<port>"), so
// that each connection has channels of its own; they are made by the
// connecting side (which binds its socket first, so that the port is known)
// before it connects, opened by the accepting side, private to the user, and
// removed as soon as both sides have them open: the accepting side removes the
// names once it has opened all of them, so that nothing stays behind a
// process killed in the middle of the connection (the connecting side removes
// them at its end, against a peer that never opened them).
//
// No object is touched through its mapping: the buffer is copied in and out
// by the kernel (net/named_objects.h), the events are counted and waited on
// only through the kernel's futex operations (net/guarded_count.h). A peer of
// the user that cuts any of them short (ftruncate) ends the connection, with
// the reason, instead of the process.
class IpcChannel {
public:
  static constexpr uint32_t kBufferSize = 0x100100;
  static constexpr uint32_t kMaxPiece = 0xffffc;
  static constexpr int kSendWaitMs = 500;
  static constexpr int kReceiveWaitMs = 100;

  // creator: the connecting side makes the objects (in the state buffer free,
  // no data); the accepting side opens them as they are, since the other side
  // may already have written its first piece.
  IpcChannel(int port, int channel, int clientPort, bool creator);
  ~IpcChannel();
  IpcChannel(const IpcChannel &) = delete;
  IpcChannel &operator=(const IpcChannel &) = delete;

  // All three objects were made or opened.
  bool isValid() const { return valid_ && dataReady.isValid() && bufferFree.isValid(); }
  // Why an object could not be made or opened (an errno value: ENOSPC on a
  // full /dev/shm), 0 for a valid channel.
  int error() const;

  // Writes one frame in pieces, each after the buffer was handed back: 0, or
  // -3 when it was not free within waitMs (0 or less: no limit). With the
  // socket of the connection, the wait also ends, with -1, when the
  // connection has ended, and with -1 at once when an object of the channel
  // was cut short (the channel is broken). What was already written stays with the reader;
  // written (when given) tells how much that was.
  int send(const uint8_t *frame, int64_t length, int waitMs = kSendWaitMs, int socket = -1, int64_t *written = nullptr);
  // Waits up to waitMs for a piece; true with its length when one came. Its
  // bytes are then taken with readPiece, and the buffer handed back with
  // pieceDone. False also once the channel is broken (an object cut short).
  bool receive(int waitMs, uint32_t *length);
  // Copies the piece's length bytes out; false (the channel broken) when the
  // buffer has shrunk.
  bool readPiece(uint8_t *out, uint32_t length);
  // receive and readPiece in one: the piece's bytes into piece.
  bool receive(int waitMs, std::vector<uint8_t> &piece);
  // Hands the buffer back to the writer.
  void pieceDone();
  // Whether an object of the channel was found cut short (a peer truncated
  // it): the connection is to end. The reason has gone to the debug output.
  bool broken() const { return broken_; }
  // Removes the objects' names (both sides have them open); the end of the
  // channel removes nothing more.
  void unlinkNames();

  const char *bufferName() const { return names[0]; }
  // Whether the channel's buffer exists under its name (made by the other
  // side), whether or not this side could open it. Takes no descriptor.
  bool madeByPeer() const;

  NamedEvent dataReady;
  NamedEvent bufferFree;
  SharedMemory memory;

private:
  // Waits for bufferFree as send does: 0, -3 or -1.
  int waitForBuffer(int waitMs, int socket);
  // The object (0 the buffer, 1 dataReady, 2 bufferFree) was found cut
  // short: the channel is broken, and says why once.
  void breakOff(int object);

  char names[3][256] = {};
  bool valid_ = false;
  bool broken_ = false;
  bool unlinked_ = false;
};

// Whether the TCP connection under a shared-memory connection, its sign of
// life, still stands: false when the socket has a pending error or the peer
// has closed it (or this side has shut it down). Bytes the peer sent before
// its close (nobody reads the socket of such a connection) do not keep it
// alive.
bool connectionAlive(int socket);

// Whether a connection to or from address at port runs through shared
// memory: KELO_RT_USE_IPC (read once per process) is a number other than 0,
// and the peer may use it (peerMayUseSharedMemory).
bool useSharedMemory(const NetAddress &address, int port);
// Whether a peer at address on port may have made channels for the
// connection, whatever this process's own setting: the port is 20206, 20207
// or 20214, and the address is 0.0.0.0 or 127.0.0.1.
bool peerMayUseSharedMemory(const NetAddress &address, int port);

// Removes this user's channel objects of the service port whose connecting
// side no longer holds its local port (no process holds a socket on it). Run
// by a listener before its first connection (whatever it speaks), by every connecting side before
// it makes its own channels, and by an accepting side that speaks over the
// socket as each connection of such a peer comes and goes. The number of connections whose objects
// went.
int removeStaleIpcObjects(int port);

// The connecting side's port in the name of a channel object in /dev/shm
// ("TNetIPCBuffer0_20207.<uid>.<port>", "sem.TNetDataReadyEvent1_..."), when it is one of
// the service port's and the user's: each number wholly a number in its range. Else 0.
// The name (without "sem.") in *name when not null.
unsigned ipcClientPortOf(const char *entry, int port, unsigned uid, std::string *name);

// Frees a channel (null is ignored).
void deleteIpcChannel(IpcChannel *channel);
