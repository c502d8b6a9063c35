#pragma once

#include <netinet/in.h>

#include <atomic>
#include <memory>

#include "net/net_types.h"
#include "net/receive_watch.h"
#include "utils/event.h"
#include "utils/locks.h"
#include "utils/thread_manager.h"

class PChop;
class PParser;
class TNet;
class IpcChannel;

// One outgoing connection, shared by the caller of TNet::connectTo and the
// thread that carries it (each holds a reference; the last one deletes it).
struct ConnectJob {
  PParser *parser = nullptr; // no reference taken
  int kind = 1;
  KUtils::Event done{false};
  ConnId id;
  int result = -1;
  NetAddress address;
  int port = 0;
  TNet *manager = nullptr;
  IpcChannel *ipcChannel0 = nullptr;
  IpcChannel *ipcChannel1 = nullptr;
  int udpPort = 0;
  std::atomic<int> refCount{1};

  void addRef() { refCount.fetch_add(1); }
  void release() {
    if (refCount.fetch_sub(1) == 1) delete this;
  }
};

// One listening socket (TCP listener or UDP receiver).
struct ListenJob {
  PParser *parser = nullptr; // the thread takes a reference
  int kind = 1;
  KUtils::Event done{false};
  int result = -1;
  NetAddress address;
  int port = 0;
  TNet *manager = nullptr;
  ConnId id;
  int udpPort = 0;
  std::atomic<int> refCount{1};

  void addRef() { refCount.fetch_add(1); }
  void release() {
    if (refCount.fetch_sub(1) == 1) delete this;
  }
};

struct SendPath;

// One accepted TCP connection. It may pass several times between the
// dispatch queue and an accept job; socket, chopper and buffered bytes stay.
// Counts towards its manager's accepted connections from its making to its
// deletion.
struct AcceptedConnection {
  static constexpr int kReceiveBufferSize = 65000;

  AcceptedConnection(PParser *p, int s, TNet *m, const sockaddr_in &peer);
  ~AcceptedConnection();

  // Makes the connection known to the table and the parser, once. False
  // (and nothing made known) when the peer made shared-memory channels that
  // this side cannot open: the two could not speak to each other.
  bool registerConnection();
  // The part of it that allocates (channels, record, chopper).
  bool makeKnown();
  // Ends the connection: the parser is told, the record removed, the socket
  // closed, and the record's reference dropped.
  void close();
  // Its peer speaks over the socket after all (the channels found under its
  // port were an earlier client's): receives and sends go over the socket
  // from here on; the channels stay unused until the close.
  void serveOverSocket();

  PParser *parser;
  int socket;
  TNet *manager;
  sockaddr_in peerAddress;
  IpcChannel *ipcSend = nullptr;
  IpcChannel *ipcReceive = nullptr;
  bool counted = false;
  bool useIpc = false;
  // The service port whose channels a peer of the shared memory may have made while this
  // side speaks over the socket (0: none): nobody else opens them, so this side removes
  // those of ended connections as the connection comes and as it goes.
  int sweptChannelPort = 0;
  ConnId id;
  PChop *chopper = nullptr;
  bool registered = false;
  char *receiveBuffer = nullptr;
  std::shared_ptr<SendPath> sendPath;
  // Runs from the accept on, through every park.
  ReceiveWatch watch;
  std::atomic<int> refCount{1};

  void release() {
    if (refCount.fetch_sub(1) == 1) delete this;
  }
};

// The thread procedures. Each is stateless; the job record is the argument.
class ConnectThread : public KUtils::ThreadProcedure {
public:
  int run(void *job) override;
  const char *getThreadName() override { return "net connect"; }
};

class ListenThread : public KUtils::ThreadProcedure {
public:
  int run(void *job) override;
  const char *getThreadName() override { return "net listen"; }
};

class AcceptThread : public KUtils::ThreadProcedure {
public:
  int run(void *connection) override;
  const char *getThreadName() override { return "net accept"; }
};

ConnectThread &connectThreadProcedure();
ListenThread &listenThreadProcedure();
AcceptThread &acceptThreadProcedure();

// Sits between a listener and its accept jobs: at most maxActive accepted
// connections hold a pool thread at a time; the rest wait in order, and a
// served connection that stays idle gives its thread up when others wait.
class DispatchQueue : public KUtils::ThreadProcedure {
public:
  // A pool that has no thread to spare makes the queue wait, never stop (the
  // listener would stop with it).
  enum State : int { kNotRunning = 0, kRunning = 1 };
  static constexpr int kMaxRefusals = 512;

  DispatchQueue(TNet *manager, int maxActive);
  ~DispatchQueue() override;

  // Clears the flags and marks the queue running; called by the listener's
  // start before run is handed to a pool thread, so that a stop that comes
  // first is not forgotten.
  void prepareRun();
  int run(void *) override;
  const char *getThreadName() override { return "net dispatch"; }
  // 1 when queued, 0 when the queue is stopping.
  int push(AcceptedConnection *connection);
  // Stops the run loop (closing the waiting connections when closeAll).
  void stop(bool closeAll);
  int state() const { return state_.load(); }
  // The thread pool refused the run that prepareRun announced.
  void runRefused();
  bool isEmpty();
  int waitingCount();
  int activeCount() const { return active.load(); }
  bool isStopping() const { return stopRequested.load() || closeAllFlag.load(); }
  // One accept job has finished.
  void jobDone();
  // Closes every waiting connection; how many it closed.
  int closeAllQueued();
  // Appends a connection that gives its thread up.
  void park(AcceptedConnection *connection);

private:
  AcceptedConnection *takeFirst();

  TNet *manager;
  KUtils::Event workEvent{false};
  KUtils::Event stoppedEvent{false};
  KUtils::CriticalSection waitingLock;
  struct Node {
    AcceptedConnection *connection;
    Node *next;
  };
  Node *head = nullptr;
  Node *tail = nullptr;
  Node *freeNodes = nullptr;
  int waiting = 0;
  std::atomic<int> active{0};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> closeAllFlag{false};
  std::atomic<int> state_{kNotRunning};
  int maxActive;
};
