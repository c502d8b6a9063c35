/*
 * Carries application messages, host names and stream chunks over the connections of the
 * underlying transport. A new connection enters the host list through the parser's onConnected and
 * leaves it through onClosed; sends to hosts are checked against that list. Outgoing messages get
 * a fixed head of little-endian words in front of their data, and processMessage takes the same
 * head apart on arrival and hands the result to the callback. The callback must be set through
 * initWithCallback before messages come, since without one every incoming message is dropped.
 */
#include "net/kl_net_man.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "net/console.h"
#include "net/frame.h"
#include "net/net_address.h"
#include "utils/debug_output.h"
#include "utils/system_info.h"

PStream *NMCallback::openStream(int, const void *, int) { return nullptr; }
void NMCallback::streamDone(const StreamEvent *, PStream *, bool) {}

// Fills 28 bytes of out: seven words of four bytes each. The sixth word, at offset 20, is written
// as 0, which puts flag at offset 24, where processMessage reads it.
void writeAppHead(uint8_t out[kAppHeadSize], uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2,
                  uint32_t arg3, uint32_t flag) {
  const uint32_t words[7] = {requestId, command, arg1, arg2, arg3, 0, flag};
  for (int i = 0; i < 7; ++i) writeLE32(out + 4 * i, words[i]);
}

KLNetParser::KLNetParser(KLNetMan *manager) : manager(manager) {
  setQueue(manager);
  setOwner(manager);
}

// The host is added before onConnect runs, so an override of onConnect can already send to it with
// sendToHosts, which refuses ids that are not in the list. A broadcast connection gets the
// callback but no entry.
int KLNetParser::onConnected(ConnId id, int flag, PChop *) {
  if (flag != 0) return 0;
  HostInfo host{};
  host.address.address = manager->connections.find(id).peer.address;
  formatAddress(&host.address);
  KUtils::copyString(host.name, host.address.text, sizeof host.name);
  host.connection = id;
  if (!isBroadcastConnection(id)) manager->hosts.add(host);
  manager->onConnect(id);
  return 0;
}

// The order matters: streams end first, then onClose runs while the host can still be looked up,
// and the entry goes last. A connection that is unknown or has no host entry gives -1 and no
// onClose.
int KLNetParser::onClosed(ConnId id, int flag, PChop *) {
  if (flag != 0) return 0;
  if (manager->connections.find(id).kind == 0 || manager->hosts.find(id) < 0) return -1;
  manager->endStreamsOf(id);
  manager->onClose(id);
  manager->hosts.remove(id);
  return 0;
}

KLNetMan::KLNetMan() { udpPort = kDefaultUdpPort; }

KLNetMan::~KLNetMan() {
  // The threads call back into this object: they must be gone before it is.
  // (An application whose own class is the callback shuts down before its
  // destructor runs: by now its part of the object is gone.)
  if (getThreadManager()) shutdown();
}

PParser *KLNetMan::newParser() { return new KLNetParser(this); }

void KLNetMan::decRefCount(PParser *parser) {
  if (parser) parser->decRefCount();
}

int KLNetMan::onConnect(ConnId) { return 0; }
int KLNetMan::onClose(ConnId) { return 0; }

int KLNetMan::initWithCallback(NMCallback *cb, int sendTimeoutMs, int receiveTimeoutMs, int bufferBytes, int port) {
  // Stored before init, so that a message handled as soon as the transport runs already finds its
  // callback.
  callback.store(cb);
  udpPort = port != 0 ? port : kDefaultUdpPort;
  return init(nullptr, sendTimeoutMs, receiveTimeoutMs, bufferBytes, 0);
}

int KLNetMan::init(KUtils::ThreadManager *manager, int sendTimeoutMs, int receiveTimeoutMs, int bufferBytes,
                   int queueSize) {
  return initTransport(manager, sendTimeoutMs, receiveTimeoutMs, bufferBytes, queueSize);
}

// port is both input and result. For a stream, 0 becomes the control port and other values stay;
// for a datagram connection, udpPort replaces whatever was passed.
int KLNetMan::connectionKind(int &port, bool udp) const {
  if (port == 0) port = controlPort();
  if (!udp) return ConnectionRecord::kStream;
  port = udpPort;
  return ConnectionRecord::kDatagram;
}

ConnId KLNetMan::connect(const NetAddress &address, int port, bool udp, int *error) {
  const int kind = connectionKind(port, udp);
  ConnId id;
  const int rc = connectTo(address, port, kind, nullptr, &id, 5000);
  if (rc != 0)
    id = noConnection();
  else
    SendNetMessage(this, id, NM_HOSTNAME_REQUEST, 0, nullptr, 0);
  if (error) *error = rc;
  return id;
}

ConnId KLNetMan::listen(int port, bool udp, int *error) {
  const int kind = connectionKind(port, udp);
  ConnId id;
  const int rc = TNet::listen(NetAddress(), port, kind, nullptr, &id);
  if (error) *error = rc;
  return rc == 0 ? id : noConnection();
}

ConnId KLNetMan::listenUdp(int *error) { return listen(udpPort, true, error); }

// For allHosts() the answer is -2 with an empty list, -1 when at least one send failed and 0
// otherwise; a failure does not keep the remaining hosts from being tried. A single id must be in
// the host list, or nothing is sent and the answer is -1.
int KLNetMan::sendToHosts(ConnId id, const uint8_t head[kAppHeadSize], const void *data, int length) {
  PList<HostInfo> targets(0, 5);
  if (id == allHosts()) {
    hosts.snapshot(targets);
    std::vector<ConnId> ids;
    for (int i = 0; i < targets.count(); ++i)
      if (!isBroadcastConnection(targets[i].connection)) ids.push_back(targets[i].connection);
    // The hosts are served by several senders at once: a host that does not
    // read holds one of them for its send time-out, not every host after it.
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto sendToNext = [&] {
      // fetch_add gives each index to exactly one sender, so no host is served twice. With three
      // hosts the indices 0, 1 and 2 are sent to, and a sender that draws 3 or more ends.
      for (size_t i; (i = next.fetch_add(1)) < ids.size();) {
        const int rc = sendFramedMessage(ids[i], head, data, length);
        if (rc != 0) {
          KUtils::debugPrintf("[KLNetMan] SendMessage error: %i\n", rc);
          failed.fetch_add(1);
        }
      }
    };
    std::vector<std::thread> helpers;
    // Counting starts at 1 because the calling thread is a sender too: three hosts need at most
    // two helpers, and a single host needs none.
    for (size_t n = 1; n < ids.size() && n < kParallelSends; ++n) {
      try {
        helpers.emplace_back(sendToNext);
      } catch (...) { // no thread, or no memory for one
        break;        // the hosts left are served by the senders there are
      }
    }
    sendToNext();
    // The helpers use ids, next, failed and the caller's head and data by reference or pointer, so
    // they must all have ended before this returns.
    for (std::thread &helper : helpers) helper.join();
    return targets.count() == 0 ? -2 : (failed.load() == 0 ? 0 : -1);
  }
  if (hosts.find(id) < 0) return -1;
  const int rc = sendFramedMessage(id, head, data, length);
  if (rc != 0) {
    KUtils::debugPrintf("[KLNetMan] SendMessage error: %i\n", rc);
    return -1;
  }
  return 0;
}

int KLNetMan::sendCommand(ConnId id, uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2) {
  uint8_t head[kAppHeadSize];
  writeAppHead(head, requestId, command, arg1, arg2, 0, 1);
  return sendToHosts(id, head, nullptr, 0);
}

// Sends straight to the connection without looking it up in the host list, unlike
// sendMessageToHosts, and so does not expand allHosts().
int KLNetMan::sendMessage(ConnId id, uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3,
                          const void *data, int length) {
  netDebugConsole().printfln("SendNetMessage(1) - entering");
  uint8_t head[kAppHeadSize];
  writeAppHead(head, requestId, command, arg1, arg2, arg3, 0);
  const int rc = sendFrame(id, NM_APP_MESSAGE, 0, head, kAppHeadSize, data, length);
  if (rc != 0) {
    KUtils::debugPrintf("[KLNetMan] SendMessage error: %i\n", rc);
    return -1;
  }
  return 0;
}

int KLNetMan::sendMessageToHosts(ConnId id, uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2,
                                 uint32_t arg3, const void *data, int length) {
  uint8_t head[kAppHeadSize];
  writeAppHead(head, requestId, command, arg1, arg2, arg3, 0);
  return sendToHosts(id, head, data, length);
}

int KLNetMan::sendFramedMessage(ConnId id, const uint8_t head[kAppHeadSize], const void *data, int length) {
  netDebugConsole().printfln("SendNetMessage(1) - entering");
  return sendFrame(id, NM_APP_MESSAGE, 0, head, kAppHeadSize, data, length);
}

int KLNetMan::broadcastCommand(uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3) {
  uint8_t head[kAppHeadSize];
  writeAppHead(head, requestId, command, arg1, arg2, arg3, 2);
  return sendFrame(broadcastConnection(), NM_APP_MESSAGE, 0, head, kAppHeadSize, nullptr, 0) == 0 ? 0 : -1;
}

uint32_t KLNetMan::hostAddress(ConnId id) {
  const int i = hosts.find(id);
  if (i < 0) return 0;
  const NetAddress a = hosts.get(i).address.address;
  return (a.octet[0] << 24) | ((a.octet[1] & 255) << 16) | ((a.octet[2] & 255) << 8) | (a.octet[3] & 255);
}

int KLNetMan::removeHost(ConnId id) {
  hosts.remove(id);
  return closeConnection(id);
}

void KLNetMan::answerHostNameRequest(ConnId id) {
  char name[512] = {};
  unsigned size = sizeof name - 1;
  int length = 1; // a single NUL when the name cannot be read
  // The length counts the terminating NUL, so a name of 5 characters goes out as 6 bytes. The
  // buffer starts zeroed and one byte is held back from size, which leaves room for that NUL.
  if (KUtils::getComputerName(name, &size) == 0 && size > 0) length = int(size) + 1;
  SendNetMessage(this, id, NM_HOSTNAME_REPLY, 0, name, length);
}

// Answers 1 only when the callback's onMessage returned 1; for a connection through shared memory
// that ends its receive loop. Other message types, and messages dropped here, answer 0.
int KLNetMan::processMessage(const QueueMessage &message) {
  NMCallback *cb = callback.load();
  if (!cb) return 0;
  if (connections.find(message.connection).kind == 0 && !isBroadcastConnection(message.connection)) return 0;
  switch (message.type) {
  case NM_APP_MESSAGE: {
    // Keeps the reads of the head inside the payload and dataLength from going negative.
    if (message.length < uint32_t(kAppHeadSize)) return 0;
    const uint8_t *p = message.payload;
    AppMessage app;
    app.connection = message.connection;
    app.source.address = message.source;
    app.requestId = readLE32(p);
    app.command = readLE32(p + 4);
    app.arg1 = readLE32(p + 8);
    app.arg2 = readLE32(p + 12);
    app.arg3 = readLE32(p + 16);
    app.flag = readLE32(p + 24);
    const int64_t dataLength = int64_t(message.length) - kAppHeadSize;
    app.dataLength = int(dataLength);
    // Data that is empty, above kMaxAppData or without memory for its copy is not passed on, yet
    // dataLength still tells its full size. A handler must therefore test data itself before
    // reading.
    if (dataLength >= 1 && dataLength <= kMaxAppData) {
      app.data = static_cast<uint8_t *>(std::malloc(size_t(dataLength)));
      if (app.data) std::memcpy(app.data, p + kAppHeadSize, size_t(dataLength));
    }
    const int rc = cb->onMessage(app);
    // The copy lives only as long as the onMessage call; a handler that needs the bytes later has
    // to copy them.
    std::free(app.data);
    return rc == 1 ? 1 : 0;
  }
  case NM_HOSTNAME_REQUEST: answerHostNameRequest(message.connection); return 0;
  case NM_HOSTNAME_REPLY:
    // A leading zero byte is what answerHostNameRequest sends when it could not read its name; the
    // host then keeps the name it has, at first its address text from onConnected.
    if (message.length > 0 && message.payload[0] != 0)
      hosts.setName(message.connection, reinterpret_cast<const char *>(message.payload), int(message.length));
    return 0;
  case NM_STREAM_REQUEST: onStreamRequest(message); return 0;
  case NM_STREAM_NEXT: {
    // The six head words take 24 bytes of the payload, so a shorter request is dropped before they
    // are read.
    if (message.length < uint32_t(kStreamHeadSize)) return 0;
    uint32_t head[6];
    for (int i = 0; i < 6; ++i) head[i] = readLE32(message.payload + 4 * i);
    serveNextChunk(message.connection, head, false);
    return 0;
  }
  case NM_STREAM_DATA: onStreamData(message); return 0;
  case NM_STREAM_END:
  case NM_STREAM_FAILED: onStreamOver(message, message.type == NM_STREAM_FAILED); return 0;
  default: return 0; // 1003 and unknown types
  }
}
