// Two managers in one process over loopback, and managers against plain
// sockets: host names, application messages, sequence numbers, the three
// frame buffers, send time-outs, closing and shutting down.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "net/kl_net_man.h"
#include "net/socket_errors.h"
#include "net/tests/net_test_support.h"
#include "utils/system_info.h"

using namespace nettest;

namespace {

struct Received {
  ConnId connection;
  NetAddress source;
  uint32_t requestId, command, flag, arg1, arg2, arg3;
  bool hasData;
  int dataLength;
  std::string data;
};

// A manager that is its own callback and keeps what it receives.
class Recorder : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    Received r{m.connection,
               m.source.address,
               m.requestId,
               m.command,
               m.flag,
               m.arg1,
               m.arg2,
               m.arg3,
               m.data != nullptr,
               m.dataLength,
               m.data ? std::string(reinterpret_cast<char *>(m.data), size_t(m.dataLength)) : ""};
    std::lock_guard<std::mutex> hold(mutex);
    received.push_back(r);
    return 0;
  }
  int onConnect(ConnId id) override {
    std::lock_guard<std::mutex> hold(mutex);
    connected.push_back(id);
    return 0;
  }
  int onClose(ConnId id) override {
    std::lock_guard<std::mutex> hold(mutex);
    closed.push_back(id);
    return 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(mutex);
    return received.size();
  }
  Received at(size_t i) {
    std::lock_guard<std::mutex> hold(mutex);
    return received.at(i);
  }
  size_t closedCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return closed.size();
  }
  // Listens on loopback at a free port; returns the port.
  int listenLoopback() {
    ConnId id;
    EXPECT_EQ(TNet::listen(loopback(), 0, ConnectionRecord::kStream, nullptr, &id), 0);
    listenerId = id;
    return listenerPort(id);
  }

  std::mutex mutex;
  std::vector<Received> received;
  std::vector<ConnId> connected, closed;
  ConnId listenerId;
};

std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) & 255);
  return s;
}

// Starts both managers and connects the client to the server over loopback: the client's
// connection id, and the server's port in *port when asked.
ConnId connectOverLoopback(Recorder &server, Recorder &client, int *port = nullptr) {
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 5000, 0, 0, 0);
  const int listening = server.listenLoopback();
  if (port) *port = listening;
  int error = -1;
  const ConnId id = client.connect(loopback(), listening, false, &error);
  EXPECT_EQ(error, 0);
  return id;
}

} // namespace

TEST(Managers, ApplicationMessagesAndHostNames) {
  Recorder server, client;
  const ConnId id = connectOverLoopback(server, client);
  ASSERT_FALSE(isNoConnection(id));
  ASSERT_EQ(client.hostCount(), 1);
  EXPECT_EQ(client.hostAddress(id), 0x7F000001u);

  // The client asked for the server's name on connecting; the answer replaces the dotted address.
  char expected[256];
  unsigned size = sizeof expected;
  ASSERT_EQ(KUtils::getComputerName(expected, &size), 0);
  char name[64];
  EXPECT_TRUE(waitFor([&] {
    client.hostName(id, name, sizeof name);
    return std::string(name) == std::string(expected).substr(0, 63);
  })) << name;

  EXPECT_EQ(client.sendMessage(id, 9, 100, 1, 2, 3, "abc", 3), 0);
  EXPECT_EQ(client.sendCommand(id, 11, 101, 4, 5), 0);
  EXPECT_EQ(client.sendMessage(id, 12, 102, 0, 0, 0, nullptr, 0), 0);
  ASSERT_TRUE(waitFor([&] { return server.count() == 3; }));
  const Received a = server.at(0), b = server.at(1), c = server.at(2);
  EXPECT_EQ((std::vector<uint32_t>{a.requestId, a.command, a.arg1, a.arg2, a.arg3, a.flag}),
            (std::vector<uint32_t>{9, 100, 1, 2, 3, 0}));
  EXPECT_EQ(a.data, "abc");
  EXPECT_EQ(a.dataLength, 3);
  EXPECT_EQ((std::vector<uint32_t>{b.requestId, b.command, b.arg1, b.arg2, b.flag}),
            (std::vector<uint32_t>{11, 101, 4, 5, 1}));
  // 28 bytes of payload: no data.
  EXPECT_FALSE(c.hasData);
  EXPECT_EQ(c.dataLength, 0);
  EXPECT_TRUE(c.source.isZero());

  // The server answers over the connection it accepted.
  ASSERT_EQ(server.hostCount(), 1);
  const ConnId back = server.host(0).connection;
  EXPECT_EQ(server.sendCommand(allHosts(), 1, 200, 0, 0), 0);
  ASSERT_TRUE(waitFor([&] { return client.count() == 1; }));
  EXPECT_EQ(client.at(0).command, 200u);
  EXPECT_EQ(client.at(0).connection, id);
  EXPECT_EQ(server.sendMessageToHosts(back, 2, 201, 0, 0, 0, "xy", 2), 0);
  ASSERT_TRUE(waitFor([&] { return client.count() == 2; }));
  EXPECT_EQ(client.at(1).data, "xy");

  // Closing on one side ends the connection on both.
  EXPECT_EQ(client.closeConnection(id), 0);
  EXPECT_TRUE(waitFor([&] { return client.connectionCount() == 0 && server.connectionCount() == 0; }));
  EXPECT_EQ(client.hostCount(), 0);
  EXPECT_TRUE(waitFor([&] { return server.hostCount() == 0 && server.closedCount() == 1; }));
  client.shutdown();
  server.shutdown();
  EXPECT_EQ(server.listenerCount(), 0);
}

// Both ends of a connection name each other: the peer of the accepted connection is the
// client's local address and port, and the client's peer is the listener; an id in no
// table gives zeros.
TEST(Managers, PeerAddressesOfBothEnds) {
  Recorder server, client;
  int port = 0;
  const ConnId id = connectOverLoopback(server, client, &port);
  ASSERT_FALSE(isNoConnection(id));
  ASSERT_TRUE(waitFor([&] { return server.hostCount() == 1; }));
  const ConnId accepted = server.host(0).connection;

  int clientPort = 0;
  const NetAddress clientAddress = client.localAddress(id, &clientPort);
  ASSERT_NE(clientPort, 0);
  ASSERT_NE(clientPort, port);
  int seenPort = 0;
  EXPECT_TRUE(server.peerAddress(accepted, &seenPort) == clientAddress);
  EXPECT_EQ(seenPort, clientPort);
  EXPECT_TRUE(server.peerAddressOf(accepted) == clientAddress);
  EXPECT_EQ(server.peerPort(accepted), clientPort);
  EXPECT_TRUE(client.peerAddressOf(id) == loopback());
  EXPECT_EQ(client.peerPort(id), port);

  const ConnId unknown(42, 43);
  EXPECT_TRUE(client.peerAddressOf(unknown).isZero());
  EXPECT_EQ(client.peerPort(unknown), 0);
  client.shutdown();
  server.shutdown();
}

// The caller's own value, which the manager keeps and never reads, and the emptying of the
// host list (the connection itself stays).
TEST(Managers, UserValueAndClearingTheHostList) {
  Recorder server, client;
  EXPECT_EQ(client.getUserValue(), 0);
  EXPECT_EQ(client.setUserValue(17), 0);
  EXPECT_EQ(client.setUserValue(-3), 17);
  EXPECT_EQ(client.getUserValue(), -3);
  const ConnId id = connectOverLoopback(server, client);
  ASSERT_FALSE(isNoConnection(id));
  ASSERT_EQ(client.hostCount(), 1);
  client.clearHosts();
  EXPECT_EQ(client.hostCount(), 0);
  EXPECT_EQ(client.connectionCount(), 1);
  EXPECT_EQ(client.getUserValue(), -3);
  EXPECT_EQ(client.closeConnection(id), 0);
  client.shutdown();
  server.shutdown();
}

// One send of a socket: a long buffer goes out in a piece of at most 64000 bytes, whole
// when shorter, and a socket that is no socket answers -1.
TEST(Managers, SendOnceWritesOnePieceOfAtMostItsLimit) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int size = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  KLNetMan manager;
  const std::string data = pattern(100000);
  EXPECT_EQ(manager.sendOnce(pair[0], data.data(), int(data.size())), 64000);
  EXPECT_EQ(manager.sendOnce(pair[0], data.data() + 64000, 10), 10);
  std::string got(64010, '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = recv(pair[1], &got[have], got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += size_t(n);
  }
  EXPECT_EQ(got, data.substr(0, 64010));
  close(pair[1]);
  EXPECT_EQ(manager.sendOnce(pair[0], "x", 1), -1); // the other end is gone
  close(pair[0]);
  EXPECT_EQ(manager.sendOnce(-1, "x", 1), -1);
}

TEST(Managers, MessagesBeforeTheCallbackAreDropped) {
  Recorder server;
  server.init(nullptr, 5000, 0, 0, 0); // no callback yet
  const int port = server.listenLoopback();
  const int early = rawConnect(port);
  ASSERT_GE(early, 0);
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
  // A connection's frames and then its end are read in order by its one
  // thread: once the end is seen, the message before it has gone its way.
  sendAll(early, frameBytes(1002, appPayload(1, 77, "early")));
  close(early);
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
  EXPECT_EQ(server.count(), 0u);
  server.initWithCallback(&server, 5000, 0, 0, 0);
  const int s = rawConnect(port);
  ASSERT_GE(s, 0);
  sendAll(s, frameBytes(1002, appPayload(2, 78, "late")));
  ASSERT_TRUE(waitFor([&] { return server.count() == 1; }));
  EXPECT_EQ(server.at(0).data, "late");
  close(s);
  server.shutdown();
}

TEST(Managers, SendTargetsSequenceNumbersAndHostNameReplies) {
  Recorder client;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  EXPECT_EQ(client.sendCommand(allHosts(), 1, 2, 0, 0), -2);
  EXPECT_EQ(client.sendCommand(ConnId(123, 456), 1, 2, 0, 0), -1);
  EXPECT_EQ(client.nextSequence(), 7000u); // nothing was sent

  RawListener peer1, peer2;
  const ConnId first = client.connect(loopback(), peer1.port, false, nullptr);
  const int s1 = peer1.accept();
  ASSERT_GE(s1, 0);
  RawFrame f;
  ASSERT_TRUE(readFrame(s1, &f));
  EXPECT_EQ(f.header.type, 1008u);
  EXPECT_EQ(f.header.sequence, 7000u);
  EXPECT_EQ(f.header.protocol, 291u);
  EXPECT_EQ(client.sendCommand(first, 5, 6, 7, 8), 0);
  ASSERT_TRUE(readFrame(s1, &f));
  EXPECT_EQ(f.header.sequence, 7001u);
  std::vector<uint8_t> head(28);
  const uint32_t words[7] = {5, 6, 7, 8, 0, 0, 1};
  for (int i = 0; i < 7; ++i) writeLE32(head.data() + 4 * i, words[i]);
  EXPECT_EQ(f.payload, head);
  const ConnId second = client.connect(loopback(), peer2.port, false, nullptr);
  const int s2 = peer2.accept();
  ASSERT_TRUE(readFrame(s2, &f));
  EXPECT_EQ(f.header.type, 1008u);
  EXPECT_EQ(f.header.sequence, 7002u);
  EXPECT_NE(first, second);

  // A peer named render01 answers with ten bytes; the client then shows that name.
  sendAll(s2, frameBytes(1009, {'r', 'e', 'n', 'd', 'e', 'r', '0', '1', 0, 0}));
  char name[64];
  EXPECT_TRUE(waitFor([&] {
    client.hostName(second, name, sizeof name);
    return std::string(name) == "render01";
  }));
  // A reply that begins with NUL changes nothing.
  sendAll(s2, frameBytes(1009, {0, 'x'}));
  KUtils::sleepMs(100);
  client.hostName(second, name, sizeof name);
  EXPECT_STREQ(name, "render01");

  // A request for our own name: the name, its NUL and one more.
  sendAll(s1, frameBytes(1008, {}));
  ASSERT_TRUE(readFrame(s1, &f));
  EXPECT_EQ(f.header.type, 1009u);
  char own[256];
  unsigned size = sizeof own;
  ASSERT_EQ(KUtils::getComputerName(own, &size), 0);
  std::vector<uint8_t> expected(own, own + std::strlen(own));
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(f.payload, expected);

  close(s1);
  close(s2);
  client.shutdown();
  EXPECT_EQ(client.connectionCount(), 0);
}

TEST(Managers, AHostThatDoesNotReadDelaysNoOtherHostOfASendToAll) {
  // A send may wait ten minutes for its host.
  Recorder client;
  client.initWithCallback(&client, 600000, 0, 0, 0);
  RawListener stuck, reading;
  ASSERT_FALSE(isNoConnection(client.connect(loopback(), stuck.port, false, nullptr)));
  const int s1 = stuck.accept();
  ASSERT_GE(s1, 0);
  ASSERT_FALSE(isNoConnection(client.connect(loopback(), reading.port, false, nullptr)));
  const int s2 = reading.accept();
  ASSERT_GE(s2, 0);
  RawFrame f;
  ASSERT_TRUE(readFrame(s2, &f)); // the name request
  // Far more than the socket buffers of the host that does not read hold.
  const std::string data(size_t(32) << 20, 'd');
  int result = 0;
  std::thread sender(
      [&] { result = client.sendMessageToHosts(allHosts(), 1, 300, 0, 0, 0, data.data(), int(data.size())); });
  // The host that reads gets the message whole while the other is still
  // being sent to (the limit only ends a failing test).
  EXPECT_TRUE(readFrame(s2, &f, 120000));
  EXPECT_EQ(f.payload.size(), kAppHeadSize + data.size());
  // The host that does not read goes: the send to it fails, and so the call.
  close(s1);
  sender.join();
  EXPECT_EQ(result, -1);
  close(s2);
  client.shutdown();
}

TEST(Managers, FrameBuffersAtTheirLimits) {
  Recorder server, client;
  server.initWithCallback(&server, 20000, 0, 0, 0);
  client.initWithCallback(&client, 20000, 0, 0, 0);
  const ConnId id = client.connect(loopback(), server.listenLoopback(), false, nullptr);
  ASSERT_FALSE(isNoConnection(id));
  // Payloads of 475 (stack), 476 (the cached buffer) and 10485724 bytes (heap).
  const std::vector<size_t> payloads = {475, 476, 10485723, 10485724};
  for (size_t payload : payloads) {
    const std::string data = pattern(payload - 28);
    ASSERT_EQ(client.sendMessage(id, 1, uint32_t(payload), 0, 0, 0, data.data(), int(data.size())), 0);
  }
  ASSERT_TRUE(waitFor([&] { return server.count() == payloads.size(); }));
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Received r = server.at(i);
    EXPECT_EQ(r.command, payloads[i]);
    EXPECT_EQ(size_t(r.dataLength), payloads[i] - 28);
    EXPECT_TRUE(r.data == pattern(payloads[i] - 28)) << payloads[i];
  }
  client.shutdown();
  server.shutdown();
}

TEST(Managers, APeerThatStopsReadingMakesSendsTimeOut) {
  Recorder client;
  client.initWithCallback(&client, 300, 0, 0, 0);
  RawListener peer;
  const ConnId id = client.connect(loopback(), peer.port, false, nullptr);
  const int s = peer.accept();
  ASSERT_GE(s, 0);
  const std::string block(4 << 20, 'q');
  int rc = 0;
  int sends = 0;
  const uint32_t start = KUtils::getTickCount();
  while (rc == 0 && sends < 64) {
    rc = SendNetMessage(&client, id, 1002, 0, block.data(), int(block.size()));
    ++sends;
  }
  EXPECT_EQ(rc, -3);
  EXPECT_LT(KUtils::getTickCount() - start, 20000u);
  close(s);
  client.shutdown();
}

TEST(Managers, ClosingUnknownIdsAndListeners) {
  Recorder server;
  server.initWithCallback(&server, 1000, 0, 0, 0);
  EXPECT_EQ(server.closeConnection(ConnId(42, 43)), -1);
  EXPECT_EQ(server.removeHost(ConnId(42, 43)), -1);
  EXPECT_EQ(SendNetMessage(&server, ConnId(42, 43), 1002, 0, nullptr, 0), -1);
  EXPECT_EQ(server.sendRaw(ConnId(42, 43), "x", 1), -1);
  const int port = server.listenLoopback();
  EXPECT_EQ(server.listenerCount(), 1);
  EXPECT_EQ(server.closeConnection(server.listenerId), 0);
  EXPECT_TRUE(waitFor([&] { return server.listenerCount() == 0; }));
  EXPECT_LT(rawConnect(port), 0);
  server.shutdown();
}

TEST(Managers, ShutdownEndsEveryThread) {
  Recorder server, client;
  server.initWithCallback(&server, 1000, 0, 0, 0);
  client.initWithCallback(&client, 1000, 0, 0, 0);
  const int port = server.listenLoopback();
  std::vector<ConnId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(client.connect(loopback(), port, false, nullptr));
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 5; }));
  std::vector<int> raw;
  for (int i = 0; i < 3; ++i) raw.push_back(rawConnect(port));
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 8; }));
  EXPECT_EQ(server.shutdown(), 0);
  EXPECT_EQ(server.connectionCount(), 0);
  EXPECT_EQ(server.listenerCount(), 0);
  EXPECT_EQ(server.getThreadManager(), nullptr);
  // The raw peers see the end of their connections.
  for (int s : raw) {
    char c;
    EXPECT_EQ(recv(s, &c, 1, 0), 0);
    close(s);
  }
  EXPECT_TRUE(waitFor([&] { return client.connectionCount() == 0; }));
  client.shutdown();
}

TEST(Managers, ShutdownWhileConnectionsComeAndGo) {
  // Connections open and close while the manager shuts down; a socket closed
  // twice or shut down after its descriptor was reused would show up here
  // (under the sanitizers) as a broken unrelated socket or a crash.
  for (int round = 0; round < 8; ++round) {
    Recorder server;
    server.initWithCallback(&server, 1000, 0, 0, 0);
    const int port = server.listenLoopback();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          const int s = rawConnect(port);
          if (s < 0) continue;
          sendAll(s, frameBytes(1002, appPayload(1, 2, "x")));
          close(s);
        }
      });
    }
    KUtils::sleepMs(30 + round * 10);
    server.shutdown();
    stop.store(true);
    for (auto &t : clients) t.join();
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_EQ(server.listenerCount(), 0);
  }
}

TEST(Managers, PortsOutsideTheRangeAreRefusedNotWrappedRound) {
  Recorder manager;
  manager.initWithCallback(&manager, 5000, 0, 0, 0);
  for (int port : {65536, 70000, -5}) {
    int error = 0;
    EXPECT_TRUE(isNoConnection(manager.connect(loopback(), port, false, &error))) << port;
    EXPECT_EQ(error, kErrInvalidArgument) << port;
    ConnId id;
    EXPECT_EQ(manager.TNet::listen(loopback(), port, ConnectionRecord::kStream, nullptr, &id), kErrInvalidArgument);
  }
  EXPECT_EQ(manager.connectionCount(), 0);
  EXPECT_EQ(manager.listenerCount(), 0);
  manager.shutdown();
}

TEST(Managers, AHandlerThatThrowsEndsItsConnectionAndTheServerAnswersTheNext) {
  // Out of memory, or anything else a handler throws: its connection ends
  // (with the reason on standard error), never the process, and every other
  // connection, old or new, is served.
  class Throwing : public Recorder {
  public:
    int onMessage(const AppMessage &m) override {
      if (m.command == 1) throw std::bad_alloc();
      if (m.command == 2) throw 42;
      return Recorder::onMessage(m);
    }
  };
  Throwing server;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  const int port = server.listenLoopback();
  Recorder other;
  other.initWithCallback(&other, 5000, 0, 0, 0);
  int error = -1;
  const ConnId kept = other.connect(loopback(), port, false, &error);
  ASSERT_EQ(error, 0);
  for (uint32_t command : {1u, 2u}) {
    Recorder client;
    client.initWithCallback(&client, 5000, 0, 0, 0);
    const ConnId id = client.connect(loopback(), port, false, &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(client.sendCommand(id, 7, command, 0, 0), 0);
    EXPECT_TRUE(waitFor([&] { return client.closedCount() == 1; })) << command;
    client.shutdown();
  }
  ASSERT_EQ(other.sendCommand(kept, 8, 3, 0, 0), 0);
  EXPECT_TRUE(waitFor([&] { return server.count() == 1; }));
  EXPECT_EQ(server.at(0).command, 3u);
  other.shutdown();
  server.shutdown();
}

namespace {

// A server whose handler of one request (arg1 1) answers it at once and then takes its time
// over the rest of its work: until the test lets it go on, and a while after (long after the
// quick request of another peer was handled).
class SlowHandler : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    std::unique_lock<std::mutex> hold(mutex);
    if (m.arg1 == 1) {
      slowConnection = m.connection;
      slowEntered = true;
      changed.notify_all();
      changed.wait(hold, [&] { return goOn; });
      hold.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      return 0;
    }
    if (m.arg1 == 2) quickHandled = true;
    changed.notify_all();
    return 0;
  }
  int onConnect(ConnId) override { return 0; }
  int onClose(ConnId) override { return 0; }
  void waitUntil(bool SlowHandler::*flag) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return this->*flag; });
  }
  int listenLoopback() {
    ConnId id;
    EXPECT_EQ(TNet::listen(loopback(), 0, ConnectionRecord::kStream, nullptr, &id), 0);
    return listenerPort(id);
  }
  void letGoOn() {
    std::lock_guard<std::mutex> hold(mutex);
    goOn = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool slowEntered = false, quickHandled = false, goOn = false;
  ConnId slowConnection;
};

} // namespace

// Every place held, the peer that has waited longest gives way to a new one; a peer waits from
// the moment its request came, not from when its handler was done. The first peer's request
// came first and was handled slowly, the second's came later and was handled at once: the
// first has waited longest, and it is the one given up.
TEST(Managers, APeerWaitsFromItsRequestNotFromTheEndOfItsHandling) {
  SlowHandler server;
  Recorder client;
  server.maxConnections = 2;
  server.stallTimeout = 0;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 5000, 0, 0, 0);
  const int port = server.listenLoopback();
  int error = -1;
  const ConnId first = client.connect(loopback(), port, false, &error);
  ASSERT_EQ(error, 0);
  const ConnId second = client.connect(loopback(), port, false, &error);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(waitFor([&] { return server.acceptedCount() == 2; }));

  ASSERT_EQ(client.sendMessage(first, 1, 100, 1, 0, 0, nullptr, 0), 0);
  server.waitUntil(&SlowHandler::slowEntered);
  ASSERT_EQ(client.sendMessage(second, 2, 100, 2, 0, 0, nullptr, 0), 0);
  server.waitUntil(&SlowHandler::quickHandled);
  server.letGoOn();
  ASSERT_TRUE(waitFor([&] { return server.waitsBetweenFrames(server.slowConnection); }));

  // A third peer takes a place: the first one's.
  Recorder third;
  third.initWithCallback(&third, 5000, 0, 0, 0);
  const ConnId newcomer = third.connect(loopback(), port, false, &error);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(waitFor([&] { return client.closedCount() == 1; }));
  {
    std::lock_guard<std::mutex> hold(client.mutex);
    EXPECT_EQ(client.closed, std::vector<ConnId>{first});
  }
  EXPECT_EQ(third.sendMessage(newcomer, 3, 100, 3, 0, 0, nullptr, 0), 0);
  third.shutdown();
  client.shutdown();
  server.shutdown();
}

namespace {

// A server that notes, while it handles each request, whether the connection it
// came on shows its peer as waiting between frames.
class IdleWhileHandled : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    log.note(m.connection, waitsBetweenFrames(m.connection));
    return 0;
  }
  int onConnect(ConnId) override { return 0; }
  int onClose(ConnId) override { return 0; }

  nettest::IdleWhileHandledLog log;
};

} // namespace

// A peer whose next request has come is no longer waiting, already while the request is
// handled: the place of a peer being served must never be given to a newcomer as if it
// were idle. The second request comes after the server marked the peer idle.
TEST(Managers, APeerWhoseRequestCameIsNotIdleWhileItIsHandled) {
  IdleWhileHandled server;
  Recorder client;
  server.stallTimeout = 0;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 5000, 0, 0, 0);
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, nullptr, &listener), 0);
  int error = -1;
  const ConnId peer = client.connect(loopback(), server.listenerPort(listener), false, &error);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(client.sendMessage(peer, 1, 100, 1, 0, 0, nullptr, 0), 0);
  ASSERT_TRUE(waitFor([&] { return server.log.count() == 1; }));
  ASSERT_TRUE(waitFor([&] { return server.waitsBetweenFrames(server.log.lastConnection()); }));
  ASSERT_EQ(client.sendMessage(peer, 2, 100, 2, 0, 0, nullptr, 0), 0);
  ASSERT_TRUE(waitFor([&] { return server.log.count() == 2; }));
  EXPECT_EQ(server.log.seenWaiting(), (std::vector<bool>{false, false}));
  client.shutdown();
  server.shutdown();
}
