#include "net/tnet.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "net/connection_threads.h"
#include "net/console.h"
#include "net/frame.h"
#include "net/ipc_channel.h"
#include "net/net_address.h"
#include "net/parser.h"
#include "net/socket_errors.h"
#include "utils/debug_output.h"
#include "utils/program_options.h"
#include "utils/system_info.h"
#include "utils/thread_manager.h"

namespace {

// How long a genuinely non-blocking socket may keep answering "would block"
// before a send gives up with the time-out result.
constexpr int kWouldBlockRetries = 50;

timeval toTimeval(int ms) {
  timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

bool isNonBlocking(int socket) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

} // namespace

TNet::TNet() = default;

TNet::~TNet() {
  stopping.store(true);
  shutdownTable(listeners);
  shutdownTable(connections);
  if (dispatchQueue) dispatchQueue->stop(true);
  // Pool threads hold the tables and the queue until their very last step.
  while (runningJobs.load() > 0) KUtils::sleepMs(5);
  delete dispatchQueue;
  dispatchQueue = nullptr;
  if (defaultParser) defaultParser->decRefCount();
  defaultParser = nullptr;
  if (ownsThreadManager && threadManager) KUtils::deleteThreadManager(threadManager);
  threadManager = nullptr;
  std::free(sendBuffer);
}

int TNet::initTransport(KUtils::ThreadManager *manager, int sendTimeoutMs, int receiveTimeoutMs, int bufferBytes,
                        int queueSize) {
  sendTimeout = sendTimeoutMs;
  receiveTimeout = receiveTimeoutMs;
  bufferSize = bufferBytes;
  stopping.store(false);
  if (manager) {
    if (ownsThreadManager && threadManager && threadManager != manager) KUtils::deleteThreadManager(threadManager);
    threadManager = manager;
    ownsThreadManager = false;
  } else if (!threadManager) {
    threadManager = KUtils::newThreadManager();
    ownsThreadManager = true;
    // One thread per connection: when the connections go, so do their threads.
    if (threadManager) {
      threadManager->setIdleLifetime(kIdleThreadMs);
      threadManager->setStackSize(kThreadStackBytes);
    }
  }
  netDebugConsole().setEnabled(false);
  startupLock.lock();
  startupResult = 0; // sockets need no start-up here; the bookkeeping stays
  startupLock.unlock();
  if (!defaultParser) defaultParser = newParser();
  if (queueSize > 0 && receiveTimeoutMs > 0) {
    if (dispatchQueue) {
      dispatchQueue->stop(true);
      delete dispatchQueue;
    }
    dispatchQueue = new DispatchQueue(this, queueSize);
  } else if (dispatchQueue) {
    dispatchQueue->stop(true);
    delete dispatchQueue;
    dispatchQueue = nullptr;
  }
  return 0;
}

int TNet::createSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

void applySocketOptions(TNet *manager, int socket) {
  if (manager->sendTimeout > 0) {
    const timeval send = toTimeval(manager->sendTimeout);
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send) == 0) {
      const timeval receive = toTimeval(manager->receiveTimeout > 0 ? manager->receiveTimeout : 0);
      setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
      if (manager->bufferSize != 0) {
        setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &manager->bufferSize, sizeof manager->bufferSize);
        setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &manager->bufferSize, sizeof manager->bufferSize);
      }
    }
  }
  const int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int TNet::connectTo(const NetAddress &address, int port, int kind, PParser *parser, ConnId *id, int timeoutMs) {
  if (id) *id = noConnection();
  if (!threadManager) return -1;
  if (port < 0 || port > 65535) return kErrInvalidArgument; // would wrap round to another port
  ConnectJob *job = new ConnectJob();
  job->address = address;
  job->port = port;
  job->kind = kind;
  job->parser = parser ? parser : defaultParser;
  job->manager = this;
  job->udpPort = udpPort;
  job->addRef(); // the thread's reference
  jobStarted();
  if (threadManager->startAsync(&connectThreadProcedure(), job) != 0) {
    jobEnded();
    job->release();
    job->release();
    return kErrCouldNotCreateThread;
  }
  int result;
  if (!job->done.wait(timeoutMs > 0 ? timeoutMs : -1)) {
    result = kErrConnectionTimeout; // the job goes on and may still connect
  } else {
    if (id) *id = job->id;
    result = job->result;
  }
  job->release();
  return result;
}

int TNet::listen(const NetAddress &address, int port, int kind, PParser *parser, ConnId *id) {
  if (id) *id = noConnection();
  if (!threadManager) return -1;
  if (port < 0 || port > 65535) return kErrInvalidArgument; // would wrap round to another port
  ListenJob *job = new ListenJob();
  job->address = address;
  job->port = port;
  job->kind = kind;
  job->parser = parser ? parser : defaultParser;
  job->parser->addRef(); // this call's reference
  job->manager = this;
  job->udpPort = udpPort;
  // Neither the queue nor the listener may run on this thread: neither
  // returns before the manager stops.
  auto refused = [&] {
    job->parser->decRefCount();
    job->release();
    return kErrCouldNotCreateThread;
  };
  if (dispatchQueue && dispatchQueue->state() != DispatchQueue::kRunning) {
    dispatchQueue->prepareRun();
    jobStarted();
    if (threadManager->startAsync(dispatchQueue, nullptr) != 0) {
      jobEnded();
      dispatchQueue->runRefused();
      return refused();
    }
  }
  job->addRef();
  jobStarted();
  if (threadManager->startAsync(&listenThreadProcedure(), job) != 0) {
    jobEnded();
    job->release();
    return refused();
  }
  int result;
  if (!job->done.wait(kListenReportMs)) {
    result = -3;
  } else {
    if (id) *id = job->id;
    result = job->result;
  }
  job->parser->decRefCount();
  job->release();
  return result;
}

int TNet::sendOnce(int socket, const void *bytes, int length) {
  if (length > kTcpPiece) length = kTcpPiece;
  const ssize_t n = ::send(socket, bytes, size_t(length), MSG_NOSIGNAL);
  return n < 0 ? -1 : int(n);
}

int TNet::sendRaw(ConnId id, const void *bytes, int length) {
  ConnectionRecord record = connections.find(id);
  if (record.kind == 0) record = listeners.find(id);
  if (record.kind == 0 || !record.sendPath) return -1;
  std::lock_guard<std::mutex> hold(record.sendPath->lock);
  // Closed by its owner since the lookup: the descriptor may be another socket's now.
  if (record.sendPath->closed) return -1;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  int64_t left = length;
  while (left > 0) {
    const ssize_t n = ::send(record.socket, p, size_t(left > kTcpPiece ? kTcpPiece : left), MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      left -= n;
      continue;
    }
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) return -4;
    if (error == ECONNABORTED || error == ECONNRESET || error == EPIPE || error == ESHUTDOWN) return -2;
    return -3;
  }
  return 0;
}

int TNet::sendPieces(const ConnectionRecord &record, const uint8_t *frame, int64_t length) {
  int64_t sent = 0;
  int result = 0;
  if (record.ipcSend && !record.sendPath->overSocket) {
    netDebugConsole().printfln("tsendBuffer - about to send");
    // The peer's reader empties the channel whatever its handlers do, so the
    // wait is for channel space only, and as long as a socket's would be.
    result = record.ipcSend->send(frame, length, sendTimeout, record.socket, &sent);
    // A buffer its peer has cut short carries nothing more: the connection ends.
    if (record.ipcSend->broken()) ::shutdown(record.socket, SHUT_RDWR);
  } else {
    result = sendToSocket(record.socket, frame, length, &sent);
  }
  if (result != 0 && sent > 0) {
    // The peer holds part of a frame: whatever came next would be read as
    // its rest. The connection's thread ends it.
    KUtils::debugPrintf("[TNet] a send stopped after %lld of %lld bytes: the connection ends\n",
                        static_cast<long long>(sent), static_cast<long long>(length));
    ::shutdown(record.socket, SHUT_RDWR);
  }
  return result;
}

int TNet::sendToSocket(int socket, const uint8_t *frame, int64_t length, int64_t *sentOut) {
  int64_t &sent = *sentOut;
  int wouldBlock = 0;
  while (sent < length) {
    netDebugConsole().printfln("tsendBuffer - about to send");
    const int64_t piece = length - sent > kTcpPiece ? kTcpPiece : length - sent;
    const ssize_t n = ::send(socket, frame + sent, size_t(piece), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      wouldBlock = 0;
      continue;
    }
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      // On a blocking socket this is the expiry of the send time-out.
      if (!isNonBlocking(socket) || ++wouldBlock > kWouldBlockRetries) return -3;
      KUtils::sleepMs(100);
      continue;
    }
    if (n < 0 && error == ETIMEDOUT) return -3;
    return -1;
  }
  return 0;
}

int TNet::sendFrame(ConnId id, uint32_t type, uint32_t param, const void *part1, int length1, const void *part2,
                    int length2) {
  netDebugConsole().printfln("SendNetMessage - entering");
  if (length1 < 0 || length2 < 0 || (length1 > 0 && !part1) || (length2 > 0 && !part2)) return -1;
  const int64_t payload = int64_t(length1) + length2;
  if (payload > int64_t(UINT32_MAX) - kFrameOverhead) return -1;
  sockaddr_in broadcast{};
  if (isBroadcastConnection(id)) {
    if (connections.find(id).kind == 0) {
      NetAddress target;
      if (!broadcastAddress(&broadcast, udpPort)) return kErrInvalidArgument;
      addressFromSockAddr(broadcast, &target);
      ConnId channel;
      const int rc = connectTo(target, udpPort, ConnectionRecord::kDatagram, nullptr, &channel, 5000);
      if (rc != 0) return rc;
    }
    if (!broadcastAddress(&broadcast, udpPort)) return kErrInvalidArgument;
  }
  FrameHeader header;
  header.time = uint32_t(std::time(nullptr));
  header.sequence = sequence.fetch_add(1);
  header.param = param;
  header.type = type;
  header.length = uint32_t(payload);
  const int64_t frameLength = payload + kFrameOverhead;

  const ConnectionRecord record = connections.find(id);
  if (record.kind == 0 || !record.sendPath) return -1;
  uint8_t stackFrame[kStackFrameLimit];
  uint8_t *frame = nullptr;
  bool cached = false;
  if (frameLength < kStackFrameLimit) {
    frame = stackFrame;
  } else if (frameLength < kSendBufferSize && !sendBufferBusy.exchange(true)) {
    if (!sendBuffer) sendBuffer = static_cast<uint8_t *>(std::malloc(kSendBufferSize));
    frame = sendBuffer;
    cached = true;
  } else {
    frame = static_cast<uint8_t *>(std::malloc(size_t(frameLength)));
  }
  int result = 0;
  if (!frame) {
    result = -1;
    if (!isBroadcastConnection(id)) {
      // The message is lost, and its peer would wait for it for ever (a reply
      // to its request): out of memory ends the connection, as it does for a
      // handler, with the reason.
      std::fprintf(stderr, "network connection: out of memory (a message of %lld bytes); the connection ends\n",
                   static_cast<long long>(frameLength));
      connections.shutdownSocket(id);
    }
  } else {
    writeFrameHeader(frame, header);
    if (length1 > 0) std::memcpy(frame + kFrameHeaderSize, part1, size_t(length1));
    if (length2 > 0) std::memcpy(frame + kFrameHeaderSize + length1, part2, size_t(length2));
    writeLE32(frame + kFrameHeaderSize + payload, MSG_END_TAG);
    std::lock_guard<std::mutex> hold(record.sendPath->lock);
    if (record.sendPath->closed) {
      // Its owner closed the socket after the lookup: the descriptor may be
      // another socket's now.
      result = -1;
    } else if (isBroadcastConnection(id)) {
      // A datagram goes out whole or not at all; its fate is not reported.
      ::sendto(record.socket, frame, size_t(frameLength), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&broadcast),
               sizeof broadcast);
    } else {
      result = sendPieces(record, frame, frameLength);
    }
  }
  if (cached)
    sendBufferBusy.store(false);
  else if (frame != stackFrame)
    std::free(frame);
  return result;
}

int SendNetMessage(TNet *manager, ConnId id, uint32_t type, uint32_t param, const void *payload, int length) {
  return manager->sendFrame(id, type, param, payload, length, nullptr, 0);
}

namespace {
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
} // namespace

void TNet::noteTurnedAway() { turnedAwayAtMs.store(steadyMs()); }

bool TNet::isCrowded() const { return steadyMs() - turnedAwayAtMs.load() < kCrowdedMs; }

bool TNet::giveUpIdlePeer() {
  // Counted under the table's lock, before the connection's own thread can
  // see the mark and end it.
  const bool given = connections.giveUpOldestIdle([this] { givenUpConnections.fetch_add(1); });
  if (given) KUtils::debugPrintf("[TNet] every place is held: the peer idle longest is given up for a new one\n");
  return given;
}

int TNet::closeConnection(ConnId id) {
  if (connections.shutdownSocket(id)) return 0;
  if (listeners.shutdownSocket(id)) return 0;
  return -1;
}

void TNet::shutdownTable(ConnectionTable &table) {
  table.lockWrite();
  KUtils::Table<int> sockets(100);
  table.collectSockets(sockets);
  // Only shut down: each socket's own thread closes it.
  for (int i = 0; i < sockets.count(); ++i) ::shutdown(sockets[i], SHUT_RDWR);
  table.unlockWrite();
  for (int step = 0; step < 50 && !table.isEmpty(); ++step) KUtils::sleepMs(100);
}

int TNet::shutdown() {
  stopping.store(true);
  shutdownTable(listeners);
  if (dispatchQueue) dispatchQueue->stop(true);
  shutdownTable(connections);
  startupLock.lock();
  startupResult = -1;
  startupLock.unlock();
  // The threads are told; wait for them before the pool and the parser go.
  while (runningJobs.load() > 0) {
    // A connection accepted or connected while the tables were shut down.
    shutdownTable(listeners);
    shutdownTable(connections);
    KUtils::sleepMs(5);
  }
  if (defaultParser) decRefCount(defaultParser);
  defaultParser = nullptr;
  delete dispatchQueue;
  dispatchQueue = nullptr;
  if (ownsThreadManager && threadManager) KUtils::deleteThreadManager(threadManager);
  threadManager = nullptr;
  ownsThreadManager = false;
  return 0;
}

NetAddress TNet::peerAddress(ConnId id, int *port) {
  const ConnectionRecord r = connections.find(id);
  if (port) *port = r.peerPort;
  return r.peer.address;
}

NetAddress TNet::peerAddressOf(ConnId id) { return connections.find(id).peer.address; }

int TNet::peerPort(ConnId id) { return connections.find(id).peerPort; }

NetAddress TNet::localAddress(ConnId id, int *port) {
  const ConnectionRecord r = connections.find(id);
  if (port) *port = r.localPort;
  return r.local.address;
}

int TNet::listenerPort(ConnId id) {
  int port = 0;
  NetAddress address;
  listeners.withSocket(id, [&](int socket) { localSocketAddress(socket, &address, &port); });
  return port;
}

int controlPort() {
  const char *value = std::getenv("KELO_DR_CONTROLPORT");
  if (!value) return TNet::kDefaultControlPort;
  // The whole value, a port number: "70000" would wrap round to another service, "2020x" is
  // no port at all. Anything else is the default, with a line on the debug sink (a program
  // that can tell its user refuses it before: kelodr_check).
  long long port = 0;
  if (KUtils::readIntegerValue(value, 1, 65535, &port) == KUtils::ValueReading::Taken) return int(port);
  KUtils::debugPrintf("[net] KELO_DR_CONTROLPORT=%.64s is no port from 1 to 65535; %d is used\n", value,
                      TNet::kDefaultControlPort);
  return TNet::kDefaultControlPort;
}

int broadcastAddress(sockaddr_in *out, int port) {
  const char *subnet = std::getenv("KELO_DR_SUBNET");
  if (subnet) return makeSockAddrFromText(subnet, port, out) == 0 ? 1 : 0;
  makeSockAddr(255, 255, 255, 255, port, out);
  return 1;
}
