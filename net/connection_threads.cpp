#include "net/connection_threads.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "net/connection_table.h"
#include "net/console.h"
#include "net/ipc_channel.h"
#include "net/ipc_receiver.h"
#include "net/net_address.h"
#include "net/parser.h"
#include "net/socket_errors.h"
#include "net/tnet.h"
#include "utils/debug_output.h"
#include "utils/escaped_exception.h"
#include "utils/system_info.h"

namespace {

constexpr int kReceiveBlock = 65000;
constexpr int kDatagramLimit = 512;
constexpr int kIdlePassesBeforePark = 3;
// How long a listener waits before it accepts again when the process has
// no descriptor or no thread to spare.
constexpr int kListenerBackOffMs = 50;
// How long a new connection waits for the thread of a peer given up for it.
constexpr int kThreadWaitMs = 2000;
constexpr int kThreadRetryMs = 10;
constexpr int kGivenUpPollMs = 1;
// How long the dispatch queue waits before it asks a pool that refused a
// thread again.
constexpr int kRefusalPauseMs = 50;

// Closes a socket its thread owns: shut down (which ends a send that waits
// on it), out of the table, then closed (and its shared-memory channels
// freed) under its send path's lock, so that neither shutdown's sweep nor a
// sender can reach the descriptor once the system may give it to another
// socket, nor a channel once it is gone.
void closeOwnedSocket(ConnectionTable *table, ConnId id, int socket, const std::shared_ptr<SendPath> &path) {
  ::shutdown(socket, SHUT_RDWR);
  ConnectionRecord record;
  if (table) record = table->remove(id, path.get());
  std::unique_lock<std::mutex> hold;
  if (path) {
    hold = std::unique_lock<std::mutex>(path->lock);
    path->closed = true;
  }
  ::close(socket);
  deleteIpcChannel(record.ipcSend);
  deleteIpcChannel(record.ipcReceive);
}

// Out of descriptors (accept asks for the descriptor before it looks for a
// peer, so none may be waiting): a peer that waits is taken with the spare
// descriptor and closed at once, so that it learns it was refused instead of
// waiting in the backlog (and the backlog does not fill with peers that were
// turned away), and the spare is taken again.
void refuseWithSpare(int listener, int *spare) {
  pollfd waiting{listener, POLLIN, 0};
  if (*spare >= 0 && ::poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN)) {
    ::close(*spare);
    *spare = -1;
    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken >= 0) {
      ::close(taken);
      KUtils::debugPrintf("[ListenThread] no descriptor is free: a waiting connection is refused\n");
    }
  }
  if (*spare < 0) *spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void reportDropped(ConnId id, const char *why) {
  KUtils::debugPrintf("[net] connection %d.%d dropped: %s\n", id.first, id.second, why);
}

// How many local ports a shared-memory connection tries before it gives up
// because each one's channel names are held by objects of another user.
constexpr int kChannelPortTries = 64;

// Binds a socket to 127.0.0.1 on a free port, so that the port that names a
// connection's channels is known before it connects; the port, or 0.
int bindLoopback(int socket) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return 0;
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

// A connect that gives up when the manager shuts down. 0 or the error.
int connectSocket(TNet *manager, int socket, const sockaddr_in &target) {
  const int flags = fcntl(socket, F_GETFL);
  fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (::connect(socket, reinterpret_cast<const sockaddr *>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS) {
      result = lastSocketError();
    } else {
      for (;;) {
        pollfd p{socket, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR) {
          result = lastSocketError();
          break;
        }
        if (ready > 0) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length);
          result = error ? socketErrorFromErrno(error) : 0;
          break;
        }
        if (manager->isStopping()) {
          result = kErrConnectionAborted;
          break;
        }
      }
    }
  }
  fcntl(socket, F_SETFL, flags);
  return result;
}

// Runs a step of a connection's thread that calls into parsers and
// handlers, or allocates: whatever escapes it (out of memory, an exception of
// a handler) is reported with its reason and ends the connection, never the
// process, and the thread still does its part of the bookkeeping. False then.
template <typename Step> bool survived(Step step) {
  try {
    step();
    return true;
  } catch (...) {
    KUtils::reportEscapedException("network connection");
    return false;
  }
}

// The result of a connect or listen whose bookkeeping ran out of memory.
int outOfMemoryResult() { return socketErrorFromErrno(ENOMEM); }

enum class LoopEnd { Closed, Parked };

// Receives until the peer closes, an error, a refused block, a peer gone
// quiet (see ReceiveWatch), or (for an accepted connection served through a
// dispatch queue) a park. A pass without bytes lasts the manager's receive
// time-out, when it has one.
LoopEnd receiveLoop(TNet *manager, int socket, PChop *chopper, ConnId id, uint8_t *buffer, bool finalFeed,
                    AcceptedConnection *accepted, ReceiveWatch &watch) {
  using Clock = ReceiveWatch::Clock;
  const NetAddress none;
  const int passMs = watch.passLength();
  int idlePasses = 0;
  Clock::time_point passStart = Clock::now();
  for (;;) {
    pollfd p{socket, POLLIN, 0};
    const int ready = ::poll(&p, 1, watch.slice());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LoopEnd::Closed;
    }
    if (ready > 0) {
      const ssize_t n = ::recv(socket, buffer, kReceiveBlock, MSG_DONTWAIT);
      if (n > 0) {
        idlePasses = 0;
        passStart = Clock::now();
        watch.bytesArrived(n);
        chopper->feed(buffer, int(n), id, none);
        if (chopper->refused()) {
          reportDropped(id, "its bytes do not fit in the receive budget");
          return LoopEnd::Closed;
        }
        watch.fed(*chopper);
        // A peer that trickles never leaves a slice without bytes.
        if (const char *why = watch.verdict(*chopper, manager->isCrowded())) {
          reportDropped(id, why);
          return LoopEnd::Closed;
        }
        continue;
      }
      if (n == 0) {
        if (finalFeed) chopper->feed(nullptr, 0, id, none);
        return LoopEnd::Closed;
      }
      const int error = errno;
      if (error == EINTR) continue;
      // A datagram socket that was shut down has nothing to read and says
      // so only through poll.
      if ((error == EAGAIN || error == EWOULDBLOCK) && !(p.revents & (POLLHUP | POLLERR))) continue;
      return LoopEnd::Closed;
    }
    if (manager->isStopping()) return LoopEnd::Closed;
    chopper->trim();
    if (const char *why = watch.verdict(*chopper, manager->isCrowded())) {
      reportDropped(id, why);
      return LoopEnd::Closed;
    }
    DispatchQueue *queue = manager->getDispatchQueue();
    if (accepted && accepted->counted && queue && passMs > 0 &&
        Clock::now() - passStart >= std::chrono::milliseconds(passMs)) {
      passStart = Clock::now();
      if (++idlePasses > kIdlePassesBeforePark && !queue->isEmpty()) return LoopEnd::Parked;
    }
  }
}

ConnectThread g_connectThread;
ListenThread g_listenThread;
AcceptThread g_acceptThread;

} // namespace

ConnectThread &connectThreadProcedure() { return g_connectThread; }
ListenThread &listenThreadProcedure() { return g_listenThread; }
AcceptThread &acceptThreadProcedure() { return g_acceptThread; }

// Starts the accepted connection's thread. With no thread to spare (a limit
// on threads or on address space) the peer idle longest gives its thread up
// and this connection takes it once it is free, as at the connection bound:
// turning the new peer away instead would leave every other client that
// comes unanswered while idle peers hold the threads. False when none came
// free in time.
bool startWithThreadToSpare(TNet *manager, AcceptedConnection *connection) {
  KUtils::ThreadManager *threads = manager->getThreadManager();
  if (threads->startAsync(&acceptThreadProcedure(), connection) == 0) return true;
  // Peers that say nothing have a second while threads are short.
  manager->noteTurnedAway();
  if (manager->givenUpCount() == 0 && !manager->giveUpIdlePeer()) return false;
  for (int waited = 0; waited < kThreadWaitMs; waited += kThreadRetryMs) {
    KUtils::sleepMs(kThreadRetryMs);
    if (manager->isStopping()) return false;
    if (threads->startAsync(&acceptThreadProcedure(), connection) == 0) return true;
  }
  return false;
}

int ConnectThread::run(void *arg) {
  ConnectJob *job = static_cast<ConnectJob *>(arg); // the caller took the thread's reference
  TNet *manager = job->manager;
  auto fail = [&](int result, int code) {
    job->result = result;
    job->done.set();
    job->release();
    manager->jobEnded();
    return code;
  };
  if (!job->parser) return fail(kErrInvalidSocket, -1);
  const bool datagram = job->kind == ConnectionRecord::kDatagram;
  int socket = manager->createSocket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (socket < 0) return fail(kErrInvalidSocket, -1);
  if (datagram) {
    const int one = 1;
    setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }
  auto dropChannels = [&] {
    deleteIpcChannel(job->ipcChannel0);
    deleteIpcChannel(job->ipcChannel1);
    job->ipcChannel0 = job->ipcChannel1 = nullptr;
  };
  if (!datagram && useSharedMemory(job->address, job->port)) {
    // Channels of this service port whose connecting side is gone (killed
    // before it could remove them, against a server that never opened them)
    // would stay for ever: each new connection clears them.
    bool made = survived([&] { removeStaleIpcObjects(job->port); });
    int error = 0;
    // The names are free for anyone to take in /dev/shm: an object this user may
    // not replace (another user's) under a name of this local port leaves that
    // port to it, and the connection binds another one.
    // The port given up stays bound until the next one is, so that the next
    // bind is not handed the same port again.
    int givenUp = -1;
    for (int tries = 1; made; ++tries) {
      made = survived([&] {
        const int clientPort = bindLoopback(socket);
        if (givenUp >= 0) ::close(givenUp);
        givenUp = -1;
        job->ipcChannel0 = new IpcChannel(job->port, 0, clientPort, true);
        job->ipcChannel1 = new IpcChannel(job->port, 1, clientPort, true);
      });
      if (givenUp >= 0) ::close(givenUp);
      givenUp = -1;
      if (!made) break;
      error = job->ipcChannel0->isValid() ? job->ipcChannel1->error() : job->ipcChannel0->error();
      if (error != EEXIST || tries == kChannelPortTries) break;
      KUtils::debugPrintf("[ConnectThread] the name %s is held by an object of another user: another local port\n",
                          job->ipcChannel0->isValid() ? job->ipcChannel1->bufferName()
                                                      : job->ipcChannel0->bufferName());
      dropChannels();
      givenUp = socket;
      socket = manager->createSocket(AF_INET, SOCK_STREAM, 0);
      if (socket < 0) {
        ::close(givenUp);
        return fail(kErrInvalidSocket, -1);
      }
    }
    if (!made) {
      ::close(socket);
      dropChannels();
      return fail(outOfMemoryResult(), -1);
    }
    // A connection whose frames would have nowhere to go is not made: the
    // caller learns why (a full /dev/shm, or every name tried held by another
    // user's object) instead of a connection on which nothing arrives.
    if (error != 0) {
      KUtils::debugPrintf("[ConnectThread] cannot make the channel %s: %s\n",
                          job->ipcChannel0->isValid() ? job->ipcChannel1->bufferName() : job->ipcChannel0->bufferName(),
                          std::strerror(error));
      ::close(socket);
      dropChannels();
      return fail(kErrChannel - error, -1);
    }
  }
  sockaddr_in target;
  addressToSockAddr(job->address, job->port, &target);
  const int rc = connectSocket(manager, socket, target);
  if (rc != 0) {
    ::close(socket);
    dropChannels();
    return fail(rc, rc);
  }
  applySocketOptions(manager, socket);
  ConnectionRecord record;
  record.socket = socket;
  record.kind = job->kind;
  record.peer.address = job->address;
  record.peerPort = job->port;
  localSocketAddress(socket, &record.local.address, &record.localPort);
  record.ipcSend = job->ipcChannel1;
  record.ipcReceive = job->ipcChannel0;
  std::shared_ptr<SendPath> path;
  ConnId id;
  if (!survived([&] {
        record.sendPath = path = std::make_shared<SendPath>();
        id = manager->connections.insert(record);
      })) {
    id = noConnection();
  }
  if (isNoConnection(id)) {
    ::close(socket);
    dropChannels();
    return fail(outOfMemoryResult(), -1);
  }
  ReceiveWatch watch;
  watch.start(manager->stallTimeout, false, manager->receiveTimeout);
  // The record owns the channels from here on.
  IpcChannel *receiveChannel = job->ipcChannel0;
  job->ipcChannel0 = job->ipcChannel1 = nullptr;
  PParser *parser = job->parser;
  PChop *chopper = nullptr;
  if (!survived([&] { chopper = parser->newChopper(); })) {
    closeOwnedSocket(&manager->connections, id, socket, path);
    return fail(outOfMemoryResult(), -1);
  }
  chopper->parser = parser;
  chopper->setSharedBudget(&manager->receiveBudget);
  job->result = 0;
  job->id = id;
  // The parser (and the application through it) sees the connection before
  // the connect call returns.
  const bool told = survived([&] { parser->onConnected(id, 0, chopper); });
  job->done.set();

  uint8_t *buffer = static_cast<uint8_t *>(std::malloc(kReceiveBlock));
  if (told) {
    survived([&] {
      if (record.ipcSend)
        ipcReceiveLoop(manager, socket, receiveChannel, chopper, id, watch);
      else if (buffer)
        receiveLoop(manager, socket, chopper, id, buffer, true, nullptr, watch);
    });
  }
  std::free(buffer);

  netDebugConsole().printfln("Shutting CONNECTPROC");
  survived([&] { parser->onClosed(id, 0, chopper); });
  parser->deleteChopper(chopper);
  closeOwnedSocket(&manager->connections, id, socket, path);
  job->manager = nullptr;
  job->release();
  manager->jobEnded();
  return 0;
}

int ListenThread::run(void *arg) {
  ListenJob *job = static_cast<ListenJob *>(arg); // the caller took the thread's reference
  TNet *manager = job->manager;
  PParser *parser = job->parser;
  parser->addRef();
  auto fail = [&](int result, int code) {
    job->result = result;
    job->done.set();
    parser->decRefCount();
    job->release();
    manager->jobEnded();
    return code;
  };
  const bool datagram = job->kind == ConnectionRecord::kDatagram;
  const int socket = manager->createSocket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (socket < 0) return fail(lastSocketError(), -1);
  const int one = 1;
  setsockopt(socket, SOL_SOCKET, datagram ? SO_BROADCAST : SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local;
  addressToSockAddr(job->address, job->port, &local);
  if (::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    const int error = lastSocketError();
    ::close(socket);
    return fail(error, -4);
  }
  if (!datagram && ::listen(socket, SOMAXCONN) != 0) {
    const int error = lastSocketError();
    ::close(socket);
    return fail(error, -5);
  }
  // Channels of this port that outlived both of their processes would stay
  // for ever; the one service on the port clears them before anyone connects,
  // also when it speaks over the socket itself: its clients may not.
  if (!datagram && peerMayUseSharedMemory(job->address, job->port)) removeStaleIpcObjects(job->port);
  ConnectionRecord record;
  record.socket = socket;
  record.kind = job->kind;
  std::shared_ptr<SendPath> path;
  ConnId id;
  PChop *chopper = nullptr;
  const bool ready = survived([&] {
    record.sendPath = path = std::make_shared<SendPath>();
    id = manager->listeners.insert(record);
    if (datagram && !isNoConnection(id)) {
      chopper = parser->newChopper();
      chopper->parser = parser;
      chopper->setSharedBudget(&manager->receiveBudget);
      parser->onConnected(id, 0, chopper);
    }
  });
  if (!ready || isNoConnection(id)) {
    if (chopper) parser->deleteChopper(chopper);
    if (!isNoConnection(id))
      closeOwnedSocket(&manager->listeners, id, socket, path);
    else
      ::close(socket);
    return fail(outOfMemoryResult(), -1);
  }
  // Kept for the moment the process runs out of descriptors.
  int spare = datagram ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  job->result = 0;
  job->id = id;
  job->done.set();

  uint8_t datagramBuffer[kDatagramLimit];
  // Whether the listener is in a spell of accepts that fail for want of a
  // descriptor or memory: the spell is reported once, not at every retry.
  bool shortOfResources = false;
  for (;;) {
    if (!datagram) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int accepted = ::accept4(socket, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
      if (accepted < 0) {
        const int error = errno;
        // A client that gives up before its connection is taken must not end the listener.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // Nor a process that has no descriptor or memory to spare for the
        // moment: the listener waits and accepts again.
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          if (manager->isStopping()) break;
          if (!shortOfResources)
            KUtils::debugPrintf("[ListenThread] a connection cannot be taken (%s): it waits until one is free\n",
                                std::strerror(error));
          shortOfResources = true;
          // As at the connection bound: peers that say nothing have a
          // second, and the peer idle longest gives its place up (the one
          // waiting is then taken once that descriptor is free).
          manager->noteTurnedAway();
          // (While one given up ends, its descriptor is on its way.)
          if (manager->givenUpCount() == 0 && !manager->giveUpIdlePeer()) refuseWithSpare(socket, &spare);
          // A descriptor on its way is free within moments: the peer waiting
          // for it is not kept waiting behind a whole back-off each time.
          KUtils::sleepMs(manager->givenUpCount() > 0 ? kThreadRetryMs : kListenerBackOffMs);
          continue;
        }
        break;
      }
      shortOfResources = false;
      if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (manager->acceptedCount() - manager->givenUpCount() >= manager->maxConnections) {
        // Each connection holds a thread and buffers: past the bound a peer
        // takes the place of the one idle longest, or is turned away until
        // others leave.
        manager->noteTurnedAway();
        if (!manager->giveUpIdlePeer()) {
          KUtils::debugPrintf("[ListenThread] %d connections: one more is refused\n", manager->acceptedCount());
          ::close(accepted);
          continue;
        }
        // The new peer comes in once the one given up has ended: peers that
        // connect again as fast as they are given up would otherwise hold
        // more threads than the bound, in connections that are ending.
        for (int waited = 0; manager->givenUpCount() > 0 && waited < kThreadWaitMs && !manager->isStopping();
             waited += kGivenUpPollMs)
          KUtils::sleepMs(kGivenUpPollMs);
      }
      // Until it is handed to the queue or a thread, the connection is this
      // thread's to undo (also when its bookkeeping runs out of memory).
      AcceptedConnection *connection = nullptr;
      bool counted = false;
      bool undone = false;
      auto refuse = [&] {
        if (undone) return;
        undone = true;
        if (counted) manager->jobEnded();
        if (connection) connection->release();
        ::close(accepted);
      };
      const bool handled = survived([&] {
        connection = new AcceptedConnection(parser, accepted, manager, peer);
        DispatchQueue *queue = manager->getDispatchQueue();
        if (queue && queue->state() != DispatchQueue::kNotRunning) {
          if (!queue->push(connection)) {
            refuse();
            KUtils::debugPrintf("[ListenThread] the server is stopping: the connection is refused\n");
          }
          return;
        }
        manager->jobStarted();
        counted = true;
        // Never on this thread: the listener would sit in the peer's receive.
        if (!startWithThreadToSpare(manager, connection)) {
          refuse();
          KUtils::debugPrintf("[ListenThread] no thread for a connection: it is refused\n");
          KUtils::sleepMs(kListenerBackOffMs);
        }
      });
      if (!handled) {
        refuse();
        KUtils::debugPrintf("[ListenThread] a connection could not be set up: it is refused\n");
        manager->noteTurnedAway();
        KUtils::sleepMs(kListenerBackOffMs);
      }
    } else {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(socket, datagramBuffer, sizeof datagramBuffer, MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &length);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) {
        // Either an empty datagram or the socket was shut down.
        pollfd p{socket, POLLIN | POLLRDHUP, 0};
        if (manager->isStopping() || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)))) break;
        KUtils::debugPrintf("[ListenThread] empty datagram dropped\n");
        continue;
      }
      if (n > kDatagramLimit) {
        KUtils::debugPrintf("[ListenThread] datagram of %zd bytes dropped (limit %i)\n", n, kDatagramLimit);
        continue;
      }
      NetAddress source;
      addressFromSockAddr(from, &source);
      survived([&] { chopper->feed(datagramBuffer, int(n), id, source); });
      // A datagram holds whole frames: what is left of it is dropped, so that
      // the next datagram (perhaps another sender's) cannot complete it, nor
      // be read as its rest.
      if (chopper->buffered() > 0)
        KUtils::debugPrintf("[ListenThread] %lld bytes of an unfinished frame dropped with their datagram\n",
                            static_cast<long long>(chopper->buffered()));
      chopper->reset();
    }
    KUtils::yieldThread();
  }
  if (datagram) {
    survived([&] { parser->onClosed(id, 0, chopper); });
    parser->deleteChopper(chopper);
  }
  if (spare >= 0) ::close(spare);
  closeOwnedSocket(&manager->listeners, id, socket, path);
  job->manager = nullptr;
  parser->decRefCount();
  job->release();
  manager->jobEnded();
  return 0;
}

AcceptedConnection::AcceptedConnection(PParser *p, int s, TNet *m, const sockaddr_in &peer)
    : parser(p), socket(s), manager(m), peerAddress(peer) {
  manager->acceptedStarted();
  watch.start(manager->stallTimeout, true, manager->receiveTimeout);
}

AcceptedConnection::~AcceptedConnection() {
  std::free(receiveBuffer);
  if (sendPath && sendPath->givenUp.load()) manager->givenUpEnded();
  manager->acceptedEnded();
}

bool AcceptedConnection::registerConnection() {
  if (registered) return true;
  try {
    if (!makeKnown()) return false;
  } catch (...) {
    // Out of memory part of the way: nothing of it stays.
    if (!isNoConnection(id)) {
      const ConnectionRecord record = manager->connections.remove(id, sendPath.get());
      if (record.ipcSend == ipcSend) ipcSend = nullptr;
      if (record.ipcReceive == ipcReceive) ipcReceive = nullptr;
      deleteIpcChannel(record.ipcSend);
      deleteIpcChannel(record.ipcReceive);
      id = noConnection();
    }
    deleteIpcChannel(ipcSend);
    deleteIpcChannel(ipcReceive);
    ipcSend = ipcReceive = nullptr;
    if (chopper) parser->deleteChopper(chopper);
    chopper = nullptr;
    throw;
  }
  // From here on close() tells the parser, also when its handler throws.
  registered = true;
  parser->onConnected(id, 0, chopper);
  return true;
}

namespace {

// The channels of ended connections of the port, which a side that speaks over the socket
// never opened: removed, and accounted on the debug output.
void sweepPeerChannels(int port) {
  int removed = 0;
  survived([&] { removed = removeStaleIpcObjects(port); });
  if (removed > 0)
    KUtils::debugPrintf("[AcceptThread] the channels of %d ended connection(s) to port %d, never opened here, are "
                        "removed\n",
                        removed, port);
}

} // namespace

bool AcceptedConnection::makeKnown() {
  ConnectionRecord record;
  record.kind = ConnectionRecord::kStream;
  record.socket = socket;
  addressFromSockAddr(peerAddress, &record.peer.address);
  record.peerPort = ntohs(peerAddress.sin_port);
  localSocketAddress(socket, &record.local.address, &record.localPort);
  useIpc = useSharedMemory(record.peer.address, record.localPort);
  if (!useIpc && peerMayUseSharedMemory(record.peer.address, record.localPort)) {
    // A peer of the shared memory made channels for this connection that this side never
    // opens; were it killed, they would stay in /dev/shm for good. Those of connections
    // that have ended go now and at this connection's end (this one's own once its peer
    // is gone: the peer removes them itself at a normal end).
    sweptChannelPort = record.localPort;
    sweepPeerChannels(sweptChannelPort);
  }
  if (useIpc) {
    ipcSend = new IpcChannel(record.localPort, 0, record.peerPort, false);
    ipcReceive = new IpcChannel(record.localPort, 1, record.peerPort, false);
    if (!ipcSend->isValid() || !ipcReceive->isValid()) {
      // Channels the peer made but this side cannot open (no descriptor to
      // spare, or objects that are not the user's own): the peer would
      // write where nobody reads.
      if (ipcSend->madeByPeer() || ipcReceive->madeByPeer()) {
        KUtils::debugPrintf("[AcceptThread] cannot open the channels of %s (%s): the connection is refused\n",
                            ipcReceive->bufferName(),
                            std::strerror(ipcSend->isValid() ? ipcReceive->error() : ipcSend->error()));
        deleteIpcChannel(ipcSend);
        deleteIpcChannel(ipcReceive);
        ipcSend = ipcReceive = nullptr;
        useIpc = false;
        return false;
      }
      // The peer made no channels (it does not use shared memory, or is no
      // manager at all): it speaks over the socket, and so does this side.
      deleteIpcChannel(ipcSend);
      deleteIpcChannel(ipcReceive);
      ipcSend = ipcReceive = nullptr;
      useIpc = false;
    }
    // Both sides have the objects open now: their names go at once, so that
    // nothing stays whichever side is killed later.
    if (ipcSend) ipcSend->unlinkNames();
    if (ipcReceive) ipcReceive->unlinkNames();
    record.ipcSend = ipcSend;
    record.ipcReceive = ipcReceive;
  }
  // The settings are read before the connection is known to anyone who
  // might change them.
  applySocketOptions(manager, socket);
  sendPath = std::make_shared<SendPath>();
  sendPath->accepted = true;
  watch.showIdleIn(&sendPath->idleSince);
  watch.showSilenceIn(&sendPath->silentSince);
  record.sendPath = sendPath;
  id = manager->connections.insert(record);
  if (isNoConnection(id)) {
    deleteIpcChannel(ipcSend);
    deleteIpcChannel(ipcReceive);
    ipcSend = ipcReceive = nullptr;
  }
  chopper = parser->newChopper();
  chopper->parser = parser;
  chopper->setSharedBudget(&manager->receiveBudget);
  return true;
}

void AcceptedConnection::serveOverSocket() {
  KUtils::debugPrintf("[AcceptThread] connection %d.%d: its peer speaks over the socket, not through the channels "
                      "left under its port: served over the socket\n",
                      id.first, id.second);
  {
    std::lock_guard<std::mutex> hold(sendPath->lock);
    sendPath->overSocket = true;
  }
  useIpc = false;
}

void AcceptedConnection::close() {
  TNet *owner = manager;
  if (sweptChannelPort != 0) sweepPeerChannels(sweptChannelPort);
  if (registered) {
    survived([&] { parser->onClosed(id, 0, chopper); });
    parser->deleteChopper(chopper);
    chopper = nullptr;
  }
  ::shutdown(socket, SHUT_RDWR);
  if (counted && owner->getDispatchQueue()) owner->getDispatchQueue()->jobDone();
  counted = false;
  closeOwnedSocket(registered ? &owner->connections : nullptr, id, socket, sendPath);
  // The record owned the channels; closeOwnedSocket has freed them.
  ipcSend = ipcReceive = nullptr;
  registered = false;
  release();
}

int AcceptThread::run(void *arg) {
  AcceptedConnection *connection = static_cast<AcceptedConnection *>(arg);
  TNet *manager = connection->manager;
  bool registered = false;
  if (!survived([&] { registered = connection->registerConnection(); })) registered = false;
  if (registered && !connection->receiveBuffer)
    connection->receiveBuffer = static_cast<char *>(std::malloc(kReceiveBlock));
  LoopEnd end = LoopEnd::Closed;
  if (!registered) {
    // Closed below without a word to the parser (unless its own handler threw).
  } else if (connection->useIpc) {
    bool overSocket = false;
    survived([&] {
      overSocket = ipcReceiveLoop(manager, connection->socket, connection->ipcReceive, connection->chopper,
                                  connection->id, connection->watch, true);
    });
    if (overSocket) connection->serveOverSocket();
  }
  if (!registered || connection->useIpc) {
    // Ended above.
  } else if (connection->receiveBuffer) {
    if (!survived([&] {
          end =
              receiveLoop(manager, connection->socket, connection->chopper, connection->id,
                          reinterpret_cast<uint8_t *>(connection->receiveBuffer), false, connection, connection->watch);
        }))
      end = LoopEnd::Closed;
  }
  DispatchQueue *queue = manager->getDispatchQueue();
  if (end == LoopEnd::Parked && queue) {
    queue->jobDone();
    connection->counted = false;
    if (queue->isStopping())
      connection->close();
    else
      queue->park(connection); // another job continues it later
  } else {
    connection->close();
  }
  manager->jobEnded();
  return 0;
}

DispatchQueue::DispatchQueue(TNet *manager, int maxActive)
    : manager(manager), maxActive(maxActive > 0 ? maxActive : 64) {}

DispatchQueue::~DispatchQueue() {
  if (state_.load() == kRunning) stop(true);
  while (active.load() > 0) workEvent.wait(100);
  closeAllQueued();
  while (freeNodes) {
    Node *next = freeNodes->next;
    delete freeNodes;
    freeNodes = next;
  }
}

void DispatchQueue::prepareRun() {
  stopRequested.store(false);
  closeAllFlag.store(false);
  active.store(0);
  stoppedEvent.reset();
  state_.store(kRunning);
}

void DispatchQueue::runRefused() {
  state_.store(kNotRunning);
  stoppedEvent.set();
}

void DispatchQueue::park(AcceptedConnection *connection) {
  waitingLock.enter();
  Node *node = freeNodes;
  if (node)
    freeNodes = node->next;
  else
    node = new (std::nothrow) Node;
  if (!node) {
    // No memory to queue it: the peer is turned away rather than lost.
    waitingLock.leave();
    connection->close();
    KUtils::debugPrintf("[DispatchQueue] no memory to queue a connection: it is refused\n");
    return;
  }
  node->connection = connection;
  node->next = nullptr;
  if (tail)
    tail->next = node;
  else
    head = node;
  tail = node;
  ++waiting;
  waitingLock.leave();
  workEvent.set();
}

int DispatchQueue::push(AcceptedConnection *connection) {
  if (isStopping()) return 0;
  connection->counted = false;
  park(connection);
  return 1;
}

AcceptedConnection *DispatchQueue::takeFirst() {
  waitingLock.enter();
  AcceptedConnection *connection = nullptr;
  if (head) {
    Node *node = head;
    head = node->next;
    if (!head) tail = nullptr;
    connection = node->connection;
    node->next = freeNodes;
    freeNodes = node;
    --waiting;
  }
  waitingLock.leave();
  return connection;
}

bool DispatchQueue::isEmpty() { return waitingCount() == 0; }

int DispatchQueue::waitingCount() {
  waitingLock.enter();
  const int n = waiting;
  waitingLock.leave();
  return n;
}

void DispatchQueue::jobDone() {
  active.fetch_sub(1);
  workEvent.set();
}

int DispatchQueue::closeAllQueued() {
  int closed = 0;
  for (; AcceptedConnection *connection = takeFirst(); ++closed) connection->close();
  return closed;
}

int DispatchQueue::run(void *) {
  TNet *owner = manager; // started by TNet::listen, which counted this job
  int refusals = 0;
  for (;;) {
    if (stopRequested.load() && isEmpty()) break;
    if (closeAllFlag.load()) {
      closeAllQueued();
      continue;
    }
    if (isEmpty() || active.load() >= maxActive) {
      workEvent.wait(200);
      continue;
    }
    AcceptedConnection *connection = takeFirst();
    if (!connection) continue;
    connection->counted = true;
    active.fetch_add(1);
    owner->jobStarted();
    int started = -1;
    survived([&] { started = owner->getThreadManager()->startAsync(&acceptThreadProcedure(), connection); });
    if (started == 0) {
      refusals = 0;
    } else {
      owner->jobEnded();
      active.fetch_sub(1);
      connection->counted = false;
      park(connection);
      owner->noteTurnedAway(); // peers that say nothing have a second (see TNet::isCrowded)
      // No thread to spare: the pool is asked again after a pause (threads
      // come free as connections end), and the peers that waited through
      // kMaxRefusals refusals in a row are turned away rather than held for
      // ever. The queue, and so the listener, goes on.
      if (++refusals >= kMaxRefusals) {
        // The line names how many went, so that every peer turned away is accounted.
        const int closed = closeAllQueued();
        KUtils::debugPrintf("[DispatchQueue] no thread for %d tries: the %d waiting %s closed\n", refusals, closed,
                            closed == 1 ? "connection is" : "connections are");
        refusals = 0;
      }
      workEvent.reset(); // set by the park; a stop is seen at the top of the loop
      workEvent.wait(kRefusalPauseMs);
    }
  }
  state_.store(kNotRunning);
  stoppedEvent.set();
  owner->jobEnded();
  return 0;
}

void DispatchQueue::stop(bool closeAll) {
  stopRequested.store(true);
  closeAllFlag.store(closeAll);
  while (state_.load() == kRunning) {
    workEvent.set();
    stoppedEvent.wait(500);
  }
}
