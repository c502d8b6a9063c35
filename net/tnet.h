#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "net/connection_table.h"
#include "net/frame.h"
#include "net/net_types.h"
#include "net/parser.h"
#include "net/queue_parser.h"
#include "utils/locks.h"

class PParser;
class DispatchQueue;
namespace KUtils {
class ThreadManager;
}

// The socket transport under the network manager: settings, the tables of
// open connections and listening sockets, the connect and listen jobs, the
// framed send path and the shutdown. Every socket is carried by one thread of
// the thread pool (net/connection_threads.h); that thread alone closes it.
// Frames go out one at a time per connection: a peer that does not read
// holds only the senders to itself.
//
// Result codes of sendFrame, connectTo and listen: 0 success; -1 no such
// connection, no thread manager, no frame buffer, or a socket error other
// than a time-out; -3 a send time-out or a listener that did not report
// within 20 s; -65533 a connect job that did not report in time; -65535 no
// parser or no socket; -65536 no thread for the job; positive: the socket
// error of socket, connect, bind or listen. A send that times out after part
// of its frame went out also ends the connection: the peer could not tell
// the next frame from the rest of this one.
class TNet {
public:
  static constexpr int kSendBufferSize = 0xa00000;
  static constexpr int kStackFrameLimit = 512;
  static constexpr int kTcpPiece = 64000;
  static constexpr int kFirstSequence = 7000;
  static constexpr int kDefaultUdpPort = 20203;
  static constexpr int kDefaultControlPort = 20204;
  static constexpr int kListenReportMs = 20000;
  // What a server holds for its peers at most (see the fields below).
  static constexpr int kDefaultMaxConnections = 256;
  static constexpr int kDefaultStallTimeout = 30000;
  // Two frames of the largest size at once (with what a receiver's buffer
  // takes beyond the frame itself).
  static constexpr int64_t kDefaultReceiveBudget = 2 * PQueueChop::kBudget;
  // Threads of a pool the manager made itself end after this long without work.
  static constexpr int kIdleThreadMs = 2000;
  // The stack of each thread of that pool: a connection's receive path and
  // handlers need little, and at the system's default (8 MiB) a process
  // under an address-space cap of 3 GB holds some 55 connections, not 256.
  static constexpr int kThreadStackBytes = 1 << 20;

  TNet();
  virtual ~TNet();
  TNet(const TNet &) = delete;
  TNet &operator=(const TNet &) = delete;

  // A new parser bound to this manager (one reference), and the way back.
  virtual PParser *newParser() = 0;
  virtual void decRefCount(PParser *parser) = 0;

  // Closes every socket, waits for their threads and releases the thread
  // manager and the default parser; returns 0.
  int shutdown();

  // A close-on-exec socket, or -1.
  int createSocket(int family, int type, int protocol);

  // Opens a connection through a connect job and waits up to timeoutMs (0:
  // no limit) for it. The id is (0,0) on failure.
  int connectTo(const NetAddress &address, int port, int kind, PParser *parser, ConnId *id, int timeoutMs);
  // Starts a listener on address:port (port 0 takes a free one). The id is
  // (0,0) on failure.
  int listen(const NetAddress &address, int port, int kind, PParser *parser, ConnId *id);

  // Writes bytes without framing: 0; -1 when the id is in no table; -4 on a
  // socket time-out; -2 when the connection was aborted, reset or shut down;
  // -3 on any other socket error.
  int sendRaw(ConnId id, const void *bytes, int length);
  // One send of at most 64000 bytes: the bytes sent, or -1.
  int sendOnce(int socket, const void *bytes, int length);
  // Frames and sends one message whose payload is the two parts one after
  // the other (either may be empty).
  int sendFrame(ConnId id, uint32_t type, uint32_t param, const void *part1, int length1, const void *part2,
                int length2);

  // Shuts the connection's (or else the listener's) socket down, so that its
  // thread ends it. 0, or -1 when no socket has that id.
  int closeConnection(ConnId id);

  // Queries; an id in no table gives zeros.
  NetAddress peerAddress(ConnId id, int *port);
  NetAddress peerAddressOf(ConnId id);
  int peerPort(ConnId id);
  NetAddress localAddress(ConnId id, int *port);
  // The port a listener is bound to (the one the system chose for port 0); 0
  // for an unknown id.
  int listenerPort(ConnId id);
  // Whether the connection's frames go through shared memory.
  bool usesSharedMemory(ConnId id) {
    const ConnectionRecord record = connections.find(id);
    if (!record.ipcSend || !record.sendPath) return record.ipcSend != nullptr;
    std::lock_guard<std::mutex> hold(record.sendPath->lock);
    return !record.sendPath->overSocket;
  }

  uint32_t nextSequence() const { return sequence.load(); }
  bool isStopping() const { return stopping.load(); }
  int connectionCount() { return connections.count(); }
  // Whether the peer of an accepted or made connection waits between its frames (tests: the
  // moment it may be given up as idle).
  bool waitsBetweenFrames(ConnId id) { return connections.waitsBetweenFrames(id); }
  int listenerCount() { return listeners.count(); }
  KUtils::ThreadManager *getThreadManager() const { return threadManager; }
  DispatchQueue *getDispatchQueue() const { return dispatchQueue; }

  // The tables, for the connection threads and the manager above.
  ConnectionTable connections;
  ConnectionTable listeners;

  // Every job that runs on a pool thread holds the manager through this
  // count, so that the manager outlives its threads.
  void jobStarted() { runningJobs.fetch_add(1); }
  void jobEnded() { runningJobs.fetch_sub(1); }
  // Accepted connections that exist (served, waiting in the dispatch queue
  // or being set up).
  void acceptedStarted() { acceptedConnections.fetch_add(1); }
  void acceptedEnded() { acceptedConnections.fetch_sub(1); }
  int acceptedCount() const { return acceptedConnections.load(); }
  // A peer was turned away at the connection bound. For kCrowdedMs after
  // that the server counts as crowded: its connections that have sent no
  // whole frame yet get a short time only (ReceiveWatch), so that peers that
  // connect and say nothing cannot keep every other client out.
  static constexpr int kCrowdedMs = 5000;
  void noteTurnedAway();
  bool isCrowded() const;
  // Every place is held (at the connection bound, or with no descriptor or
  // thread to spare): the accepted connection whose peer has waited longest
  // between its requests is given up, so that a new peer can have its place
  // (peers that asked once and stay would otherwise keep every later one out
  // for good). False when none waits. Those given up count no more against
  // the bound while they end.
  bool giveUpIdlePeer();
  // Accepted connections given up that have not ended yet.
  int givenUpCount() const { return givenUpConnections.load(); }
  void givenUpEnded() { givenUpConnections.fetch_sub(1); }

  // What the receivers of all connections may buffer together (see
  // ReceiveBudget); a connection whose bytes do not fit is dropped.
  ReceiveBudget receiveBudget{kDefaultReceiveBudget};

protected:
  // Shared by the manager's init: settings, thread manager, default parser,
  // dispatch queue.
  int initTransport(KUtils::ThreadManager *manager, int sendTimeoutMs, int receiveTimeoutMs, int bufferBytes,
                    int queueSize);

  // Taken by one sender at a time (the others build their frames on the heap).
  uint8_t *sendBuffer = nullptr;
  std::atomic<bool> sendBufferBusy{false};
  KUtils::SpinLock generalLock;
  DispatchQueue *dispatchQueue = nullptr;
  KUtils::SpinLock startupLock;
  PParser *defaultParser = nullptr;
  KUtils::ThreadManager *threadManager = nullptr;
  bool ownsThreadManager = false;
  std::atomic<uint32_t> sequence{kFirstSequence};
  int startupResult = -1;

public:
  int sendTimeout = 0;
  int receiveTimeout = 0;
  int bufferSize = 0;
  int udpPort = kDefaultUdpPort;
  // Set these two before listening or connecting.
  // Accepted connections held at once: one more is closed as soon as it is
  // accepted, until others have ended.
  int maxConnections = kDefaultMaxConnections;
  // Milliseconds after which a peer gone quiet is dropped: one with part of a
  // frame buffered that sends nothing more (or too little of it to count,
  // see ReceiveWatch), or one that connected to this side and has sent no
  // whole frame since (0: never; while crowded, see isCrowded, such a peer
  // has a second only).
  int stallTimeout = kDefaultStallTimeout;

private:
  // Writes a frame under the record's send path lock: 0, -1 or -3.
  int sendPieces(const ConnectionRecord &record, const uint8_t *frame, int64_t length);
  int sendToSocket(int socket, const uint8_t *frame, int64_t length, int64_t *sent);
  void shutdownTable(ConnectionTable &table);

  std::atomic<int> runningJobs{0};
  std::atomic<int> acceptedConnections{0};
  std::atomic<int> givenUpConnections{0};
  // When noteTurnedAway was last called, in milliseconds of the steady clock.
  std::atomic<int64_t> turnedAwayAtMs{INT64_MIN / 2};
  std::atomic<bool> stopping{false};
};

// Frames and sends one message (see TNet::sendFrame).
int SendNetMessage(TNet *manager, ConnId id, uint32_t type, uint32_t param, const void *payload, int length);

// KELO_DR_CONTROLPORT read as a decimal number, else 20204.
int controlPort();
// KELO_DR_SUBNET (a dotted address) or 255.255.255.255 at the port; 1, or 0
// when the variable is set but is not a dotted address (nothing to send to).
int broadcastAddress(sockaddr_in *out, int port);

// Applies the manager's socket settings to a connected socket (send and
// receive time-outs, buffer sizes, no delay).
void applySocketOptions(TNet *manager, int socket);
