// Managers of one process connected through shared memory on a service port:
// slow handlers on either side, peers that make no channels, and channels
// left behind by connections whose processes are gone.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ipc_channel.h"
#include "net/ipc_receiver.h"
#include "net/kl_net_man.h"
#include "net/named_objects.h"
#include "net/tests/net_test_support.h"
#include "utils/system_info.h"

using namespace nettest;

namespace {

// Read once per process, before the first connection.
const bool g_sharedMemory = setenv("KELO_RT_USE_IPC", "1", 1) == 0;

constexpr int kServicePort = 20207;
constexpr uint32_t kHold = 500; // a command whose handler waits until released

// This user's objects in /dev/shm of the service port.
std::vector<std::string> channelEntries() { return channelObjectNames(kServicePort); }

// A manager whose handler of kHold waits until the test releases it.
class Peer : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    std::unique_lock<std::mutex> hold(mutex);
    commands.push_back(m.command);
    args.push_back(m.arg1);
    changed.notify_all();
    if (m.command == kHold) changed.wait(hold, [this] { return released; });
    return 0;
  }
  // False only when they never come (the bound just ends a failing test).
  bool waitForCommands(size_t n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(20), [&] { return commands.size() >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
    changed.notify_all();
  }
  std::vector<uint32_t> received() {
    std::lock_guard<std::mutex> hold(mutex);
    return commands;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> commands;
  std::vector<uint32_t> args;
  bool released = false;
};

class SharedMemoryConnections : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(g_sharedMemory);
    ASSERT_TRUE(ports.held());
  }
  ServicePortLock ports;
};

} // namespace

// Connects the client to the server through shared memory and waits until
// the name exchange of the new connection is over, so that only a test's own
// messages use the channels from then on.
void connectThroughSharedMemory(Peer &server, Peer &client, ConnId *id, ConnId *back) {
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), kServicePort, ConnectionRecord::kStream, nullptr, &listener), 0);
  int error = -1;
  *id = client.connect(loopback(), kServicePort, false, &error);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(client.usesSharedMemory(*id));
  ASSERT_TRUE(waitFor([&] { return server.hostCount() == 1; }));
  // The server has the channels open: their names went as it opened them.
  ASSERT_EQ(channelEntries().size(), 0u);
  char expected[256];
  unsigned size = sizeof expected;
  ASSERT_EQ(KUtils::getComputerName(expected, &size), 0);
  ASSERT_TRUE(waitFor([&] {
    char name[64];
    client.hostName(*id, name, sizeof name);
    return std::string(name) == std::string(expected).substr(0, 63);
  }));
  *back = server.host(0).connection;
}

TEST_F(SharedMemoryConnections, ASlowHandlerDoesNotMakeTheOtherSidesSendsFail) {
  for (bool serverHolds : {true, false}) {
    SCOPED_TRACE(serverHolds ? "slow server" : "slow client");
    Peer server, client;
    server.initWithCallback(&server, 5000, 0, 0, 0);
    client.initWithCallback(&client, 5000, 0, 0, 0);
    ConnId id, back;
    ASSERT_NO_FATAL_FAILURE(connectThroughSharedMemory(server, client, &id, &back));

    Peer &slow = serverHolds ? server : client;
    Peer &sender = serverHolds ? client : server;
    const ConnId to = serverHolds ? id : back;
    ASSERT_EQ(sender.sendMessage(to, 1, kHold, 0, 0, 0, nullptr, 0), 0);
    ASSERT_TRUE(slow.waitForCommands(1));
    // The handler holds its thread; the next message still goes into the
    // channel at once instead of timing out behind it.
    const int sent = sender.sendMessage(to, 2, kHold + 1, 0, 0, 0, "data", 4);
    slow.release();
    EXPECT_EQ(sent, 0);
    if (sent == 0) {
      EXPECT_TRUE(slow.waitForCommands(2));
    }
    EXPECT_EQ(slow.received(), (std::vector<uint32_t>{kHold, kHold + 1}));
    client.shutdown();
    server.shutdown();
  }
}

TEST_F(SharedMemoryConnections, AHeldHandlerTakesSendsUntilItsBacklogIsFullThenTheSenderTimesOutAndNothingIsLost) {
  Peer server, client;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 300, 0, 0, 0); // the send time-out, as a socket's
  ConnId id, back;
  ASSERT_NO_FATAL_FAILURE(connectThroughSharedMemory(server, client, &id, &back));
  ASSERT_EQ(client.sendMessage(id, 1, kHold, 0, 0, 0, nullptr, 0), 0);
  ASSERT_TRUE(server.waitForCommands(1));

  // Frames of one piece each: a send that times out has written nothing.
  const std::string data(1000000, 'd');
  const int64_t frameBytes = kFrameOverhead + kAppHeadSize + int64_t(data.size());
  uint8_t head[kAppHeadSize];
  int sent = 0;
  int rc = 0;
  while (sent < 100) {
    writeAppHead(head, uint32_t(2 + sent), kHold + 1, uint32_t(sent), 0, 0, 0);
    rc = client.sendFrame(id, NM_APP_MESSAGE, 0, head, kAppHeadSize, data.data(), int(data.size()));
    if (rc != 0) break;
    ++sent;
  }
  // The server's handler holds its connection: the sends went on until the
  // waiting pieces filled the backlog, and then the channel, and only then
  // did one wait, for the client's send time-out.
  EXPECT_EQ(rc, -3);
  EXPECT_GE(sent * frameBytes, int64_t(kIpcBacklogBytes));
  server.release();
  // Every frame that was sent arrives, in order, and the connection goes on.
  ASSERT_EQ(client.sendMessage(id, 200, kHold + 2, 0, 0, 0, nullptr, 0), 0);
  EXPECT_TRUE(server.waitForCommands(size_t(sent) + 2));
  std::vector<uint32_t> commands{kHold}, args{0};
  for (int i = 0; i < sent; ++i) {
    commands.push_back(kHold + 1);
    args.push_back(uint32_t(i));
  }
  commands.push_back(kHold + 2);
  args.push_back(0);
  {
    std::lock_guard<std::mutex> hold(server.mutex);
    EXPECT_EQ(server.commands, commands);
    EXPECT_EQ(server.args, args);
  }
  client.shutdown();
  server.shutdown();
}

TEST_F(SharedMemoryConnections, AManagerThatStopsAnswersNoneOfThePiecesStillWaiting) {
  Peer server, client;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 300, 0, 0, 0);
  ConnId id, back;
  ASSERT_NO_FATAL_FAILURE(connectThroughSharedMemory(server, client, &id, &back));
  ASSERT_EQ(client.sendMessage(id, 1, kHold, 0, 0, 0, nullptr, 0), 0);
  ASSERT_TRUE(server.waitForCommands(1));
  // Requests of a piece each, until the backlog and the channel are full.
  const std::string data(1000000, 'd');
  uint8_t head[kAppHeadSize];
  int sent = 0;
  while (sent < 100) {
    writeAppHead(head, uint32_t(2 + sent), kHold + 1, uint32_t(sent), 0, 0, 0);
    if (client.sendFrame(id, NM_APP_MESSAGE, 0, head, kAppHeadSize, data.data(), int(data.size())) != 0) break;
    ++sent;
  }
  ASSERT_GT(sent, 1);
  // The server stops while its handler holds the connection: what waits is
  // not handled any more (each answer would go into a connection that has
  // ended, thousands of them for a peer that floods, and hold the shutdown up).
  std::thread stopping([&] { server.shutdown(); });
  ASSERT_TRUE(waitFor([&] { return server.isStopping(); }));
  server.release();
  stopping.join();
  EXPECT_EQ(server.received(), (std::vector<uint32_t>{kHold}));
  client.shutdown();
}

TEST_F(SharedMemoryConnections, APeerWithoutChannelsIsServedOverTheSocketAndEndsWithItsClose) {
  Peer server;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), kServicePort, ConnectionRecord::kStream, nullptr, &listener), 0);

  // A frame over the plain socket reaches the application.
  int s = rawConnect(kServicePort);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, frameBytes(NM_APP_MESSAGE, appPayload(3, 77))));
  EXPECT_TRUE(server.waitForCommands(1));
  EXPECT_EQ(server.received(), std::vector<uint32_t>{77});
  close(s);
  EXPECT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));

  // A peer that sends a byte nobody reads and closes takes its connection
  // (thread and descriptor) with it.
  s = rawConnect(kServicePort);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 1; }));
  ASSERT_TRUE(sendAll(s, "x", 1));
  close(s);
  EXPECT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
  server.shutdown();
}

TEST_F(SharedMemoryConnections, ListeningAndConnectingRemoveTheChannelsOfEndedConnectionsOnly) {
  // Channels named after a connecting port nobody holds any more, as two
  // killed processes leave them, and channels of a port still held.
  RawListener held(false);
  int freePort;
  {
    RawListener gone(false);
    freePort = gone.port;
  }
  auto leave = [](int clientPort) {
    const std::string suffix =
        "_" + std::to_string(kServicePort) + "." + std::to_string(geteuid()) + "." + std::to_string(clientPort);
    for (int channel = 0; channel < 2; ++channel) {
      ::SharedMemory memory;
      ASSERT_TRUE(memory.open(("TNetIPCBuffer" + std::to_string(channel) + suffix).c_str(), IpcChannel::kBufferSize,
                              NameUse::CreateNew));
      NamedEvent ready, busy;
      ASSERT_TRUE(
          ready.open(("TNetDataReadyEvent" + std::to_string(channel) + suffix).c_str(), false, NameUse::CreateNew));
      ASSERT_TRUE(
          busy.open(("TNetBufferBusyEvent" + std::to_string(channel) + suffix).c_str(), false, NameUse::CreateNew));
    }
  };
  leave(freePort);
  leave(held.port);
  ASSERT_EQ(channelEntries().size(), 12u);

  Peer server;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), kServicePort, ConnectionRecord::kStream, nullptr, &listener), 0);
  std::vector<std::string> left = channelEntries();
  EXPECT_EQ(left.size(), 6u);
  for (const std::string &name : left) EXPECT_NE(name.find("." + std::to_string(held.port)), std::string::npos) << name;
  // Left again once the server listens (a client killed against a server
  // that never opened its channels): the next client to connect clears them.
  leave(freePort);
  ASSERT_EQ(channelEntries().size(), 12u);
  Peer client;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  int error = -1;
  const ConnId id = client.connect(loopback(), kServicePort, false, &error);
  ASSERT_EQ(error, 0);
  ASSERT_TRUE(client.usesSharedMemory(id));
  int ended = 0;
  for (const std::string &name : channelEntries())
    ended += name.find("." + std::to_string(freePort)) != std::string::npos;
  EXPECT_EQ(ended, 0);
  // The held port's stay; the new connection's go once the server has opened them.
  EXPECT_TRUE(waitFor([&] { return channelEntries().size() == 6u; }));
  client.shutdown();
  server.shutdown();
  left = channelEntries();
  EXPECT_EQ(left.size(), 6u);
  for (const std::string &name : left) {
    if (name.rfind("sem.", 0) == 0)
      NamedEvent::unlinkName(name.c_str() + 4);
    else
      ::SharedMemory::unlinkName(name.c_str());
  }
}

namespace {

const char *const kObjectStems[3] = {"TNetIPCBuffer", "TNetDataReadyEvent", "TNetBufferBusyEvent"};

// The six objects of one connection's channels as a peer of the user holds
// them: a descriptor of each, taken while the names are there.
struct HeldObjects {
  HeldObjects(int clientPort) {
    const std::string suffix =
        "_" + std::to_string(kServicePort) + "." + std::to_string(geteuid()) + "." + std::to_string(clientPort);
    for (int channel = 0; channel < 2; ++channel)
      for (int object = 0; object < 3; ++object) {
        names[channel][object] = kObjectStems[object] + std::to_string(channel) + suffix;
        const std::string posix = (object == 0 ? "/" : "/sem.") + names[channel][object];
        fds[channel][object] = shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, 0);
      }
  }
  ~HeldObjects() {
    for (auto &row : fds)
      for (int fd : row)
        if (fd >= 0) close(fd);
  }
  bool whole() const {
    for (auto &row : fds)
      for (int fd : row)
        if (fd < 0) return false;
    return true;
  }
  // What the peer does to one of them: cuts it to no bytes.
  bool cutShort(int channel, int object) const { return ftruncate(fds[channel][object], 0) == 0; }
  std::string names[2][3];
  int fds[2][3];
};

// One object of the connection cut short by its peer, and what makes the
// attacked side use it next.
struct CutCase {
  bool attackedReceives; // the channel the attacked side reads, else the one it writes
  int object;            // 0 the buffer, 1 data ready, 2 buffer free
};

const CutCase kCutCases[] = {{true, 0}, {true, 1}, {true, 2}, {false, 0}, {false, 1}, {false, 2}};

std::string describe(const CutCase &c) {
  return std::string(c.attackedReceives ? "the channel it reads: " : "the channel it writes: ") +
         kObjectStems[c.object];
}

// Cuts the case's object short under the live connection and makes the
// attacked side use it: toAttacked is the peer's end of the channel the
// attacked side reads; send makes the attacked side write a message.
void cutAndUse(const CutCase &c, const HeldObjects &held, int readChannel, IpcChannel &toAttacked,
               const std::function<int()> &send) {
  const int channel = c.attackedReceives ? readChannel : 1 - readChannel;
  ASSERT_TRUE(held.cutShort(channel, c.object));
  if (c.attackedReceives) {
    // A whole frame announced: the attacked side reads it from the buffer, or
    // hands the buffer back through the event that is gone. With the data
    // ready event gone its wait fails by itself.
    if (c.object == 2) {
      const std::vector<uint8_t> frame = frameBytes(1002, appPayload(1, 77));
      std::vector<uint8_t> piece(4 + frame.size());
      writeLE32(piece.data(), uint32_t(frame.size()));
      std::memcpy(piece.data() + 4, frame.data(), frame.size());
      ASSERT_TRUE(toAttacked.memory.write(0, piece.data(), uint32_t(piece.size())));
    }
    if (c.object != 1) ASSERT_TRUE(toAttacked.dataReady.set());
  } else {
    EXPECT_NE(send(), 0);
  }
}

// Whether the peer's socket is closed by the other side within ms (what it
// reads until then is dropped).
bool closedWithin(int socket, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t n = recv(socket, sink, sizeof sink, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

} // namespace

// A peer of the user connects through shared memory and, once the server has
// the objects open (their names gone), cuts one of the six short: the server
// ends that connection with the reason and goes on serving; the process lives.
TEST_F(SharedMemoryConnections, AServerEndsAConnectionWhosePeerCutsAChannelObjectShort) {
  Peer server;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), kServicePort, ConnectionRecord::kStream, nullptr, &listener), 0);
  for (const CutCase &c : kCutCases) {
    SCOPED_TRACE(describe(c));
    DebugLines lines;
    // The connecting side, as a connecting manager makes it: the socket
    // bound, the channels made, then the connection.
    RawListener socket(false);
    IpcChannel fromServer(kServicePort, 0, socket.port, true), toServer(kServicePort, 1, socket.port, true);
    ASSERT_TRUE(fromServer.isValid() && toServer.isValid());
    HeldObjects held(socket.port);
    ASSERT_TRUE(held.whole());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(kServicePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(waitFor([&] { return server.hostCount() == 1 && channelEntries().empty(); }));
    const ConnId back = server.host(0).connection;
    ASSERT_TRUE(server.usesSharedMemory(back));
    cutAndUse(c, held, 1, toServer, [&] { return server.sendMessage(back, 1, 77, 0, 0, 0, "x", 1); });
    EXPECT_TRUE(closedWithin(socket.fd, 10000));
    EXPECT_TRUE(waitFor([&] { return server.hostCount() == 0; }));
    const std::string said = lines.all();
    EXPECT_NE(said.find(held.names[c.attackedReceives ? 1 : 0][c.object]), std::string::npos) << said;
    EXPECT_TRUE(said.find("has shrunk") != std::string::npos || said.find("cut short") != std::string::npos) << said;
  }
  // Still serving: a manager's connection gets its answer.
  Peer client;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  int error = -1;
  const ConnId id = client.connect(loopback(), kServicePort, false, &error);
  ASSERT_EQ(error, 0);
  EXPECT_TRUE(client.usesSharedMemory(id));
  EXPECT_EQ(client.sendMessage(id, 1, 78, 0, 0, 0, "y", 1), 0);
  EXPECT_TRUE(waitFor(
      [&] {
        const std::vector<uint32_t> got = server.received();
        return std::find(got.begin(), got.end(), 78u) != got.end();
      },
      10000));
  client.shutdown();
  server.shutdown();
}

// The other way: a listening peer of the user accepts a manager's
// connection, opens its channels, and cuts one object short. The connecting
// manager ends the connection with the reason; the process lives.
TEST_F(SharedMemoryConnections, AClientEndsAConnectionWhosePeerCutsAChannelObjectShort) {
  for (const CutCase &c : kCutCases) {
    SCOPED_TRACE(describe(c));
    DebugLines lines;
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(kServicePort));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    Peer client;
    client.initWithCallback(&client, 5000, 0, 0, 0);
    int error = -1;
    const ConnId id = client.connect(loopback(), kServicePort, false, &error);
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(client.usesSharedMemory(id));
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int accepted = ::accept4(listening, reinterpret_cast<sockaddr *>(&from), &length, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    close(listening);
    const int clientPort = ntohs(from.sin_port);
    HeldObjects held(clientPort);
    ASSERT_TRUE(held.whole());
    IpcChannel toClient(kServicePort, 0, clientPort, false), fromClient(kServicePort, 1, clientPort, false);
    ASSERT_TRUE(toClient.isValid() && fromClient.isValid());
    toClient.unlinkNames();
    fromClient.unlinkNames();
    // The client's first message (it asks for the host name) is taken, so
    // that its channel is free again.
    std::vector<uint8_t> piece;
    ASSERT_TRUE(fromClient.receive(5000, piece));
    fromClient.pieceDone();
    cutAndUse(c, held, 0, toClient, [&] { return client.sendMessage(id, 1, 77, 0, 0, 0, "x", 1); });
    EXPECT_TRUE(closedWithin(accepted, 10000));
    close(accepted);
    const std::string said = lines.all();
    EXPECT_NE(said.find(held.names[c.attackedReceives ? 0 : 1][c.object]), std::string::npos) << said;
    EXPECT_TRUE(said.find("has shrunk") != std::string::npos || said.find("cut short") != std::string::npos) << said;
    client.shutdown();
  }
}

// A client killed after it made its channels and before a server opened them
// leaves them under its port. A later peer that speaks over the socket and
// happens to connect from that port is served over the socket, answers
// included; when the killed client had already announced a piece there, the
// connection ends instead (the two streams could not be told apart), and is
// never left waiting.
TEST_F(SharedMemoryConnections, APeerOverTheSocketFromThePortOfLeftChannelsIsServedOrEndedNeverLeftWaiting) {
  Peer server;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), kServicePort, ConnectionRecord::kStream, nullptr, &listener), 0);
  for (const bool pieceLeft : {false, true}) {
    SCOPED_TRACE(pieceLeft ? "a piece left in the channel" : "empty channels left");
    DebugLines lines;
    RawListener socket(false);
    {
      // As the killed client made them (in the second case with its first
      // message written); a killed process removes nothing.
      const std::string suffix =
          "_" + std::to_string(kServicePort) + "." + std::to_string(geteuid()) + "." + std::to_string(socket.port);
      for (int channel = 0; channel < 2; ++channel) {
        ::SharedMemory memory;
        ASSERT_TRUE(memory.open(("TNetIPCBuffer" + std::to_string(channel) + suffix).c_str(), IpcChannel::kBufferSize,
                                NameUse::CreateNew));
        NamedEvent ready, free;
        ASSERT_TRUE(
            ready.open(("TNetDataReadyEvent" + std::to_string(channel) + suffix).c_str(), false, NameUse::CreateNew));
        ASSERT_TRUE(
            free.open(("TNetBufferBusyEvent" + std::to_string(channel) + suffix).c_str(), false, NameUse::CreateNew));
        if (channel == 1 && pieceLeft) {
          const std::vector<uint8_t> frame = frameBytes(NM_APP_MESSAGE, appPayload(1, 76));
          std::vector<uint8_t> piece(4 + frame.size());
          writeLE32(piece.data(), uint32_t(frame.size()));
          std::memcpy(piece.data() + 4, frame.data(), frame.size());
          ASSERT_TRUE(memory.write(0, piece.data(), uint32_t(piece.size())));
          ASSERT_TRUE(ready.set());
        } else {
          ASSERT_TRUE(free.set());
        }
      }
    }
    ASSERT_EQ(channelEntries().size(), 6u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(kServicePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket.fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_TRUE(sendAll(socket.fd, frameBytes(NM_HOSTNAME_REQUEST, {})));
    ASSERT_TRUE(sendAll(socket.fd, frameBytes(NM_APP_MESSAGE, appPayload(3, 77))));
    if (!pieceLeft) {
      // The request went to the handler and its answer came over the socket.
      EXPECT_TRUE(server.waitForCommands(1));
      EXPECT_EQ(server.received(), std::vector<uint32_t>{77});
      RawFrame reply;
      ASSERT_TRUE(readFrame(socket.fd, &reply));
      EXPECT_EQ(reply.header.type, uint32_t(NM_HOSTNAME_REPLY));
      EXPECT_FALSE(server.usesSharedMemory(server.host(0).connection));
      EXPECT_NE(lines.all().find("served over the socket"), std::string::npos) << lines.all();
    } else {
      EXPECT_TRUE(closedWithin(socket.fd, 10000));
      EXPECT_NE(lines.all().find("bytes came over the socket"), std::string::npos) << lines.all();
    }
    close(socket.fd);
    socket.fd = -1;
    EXPECT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
    EXPECT_EQ(channelEntries().size(), 0u);
  }
  server.shutdown();
}

// The port of a connecting side that has made its channels and not yet
// connected may be the port of an old connection on another local address
// that waits out its TIME_WAIT there: the channels are the live side's, and
// a cleanup meanwhile (another client or a listener starting) leaves them.
TEST_F(SharedMemoryConnections, ChannelsOfABoundPortStayWhileAnOldConnectionOfAnotherAddressWaitsOutItsEnd) {
  RawListener peer;
  // The new connecting side's port first, one the system picks on 127.0.0.1 (a port picked for
  // another address may be held on this one by any process); then the old connection on
  // 127.0.0.2 at that port, which another process may hold there too: then another port.
  int bound = -1, old = -1, port = 0;
  for (int attempt = 0; attempt < 100 && old < 0; ++attempt) {
    if (bound >= 0) close(bound);
    bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr *>(&here), sizeof here), 0);
    socklen_t length = sizeof here;
    ASSERT_EQ(getsockname(bound, reinterpret_cast<sockaddr *>(&here), &length), 0);
    port = ntohs(here.sin_port);
    old = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = here.sin_port;
    at.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2
    if (::bind(old, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0) break;
    ASSERT_EQ(errno, EADDRINUSE);
    close(old);
    old = -1;
  }
  ASSERT_GE(old, 0) << "no port free on both addresses";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(peer.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(old, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  const int accepted = peer.accept();
  ASSERT_GE(accepted, 0);
  // Closed first on the side of the port: it waits out its TIME_WAIT.
  close(old);
  char byte;
  ASSERT_EQ(recv(accepted, &byte, 1, 0), 0);
  close(accepted);
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", unsigned(port));
  ASSERT_TRUE(waitFor([&] {
    FILE *f = std::fopen("/proc/net/tcp", "r");
    char line[512];
    bool waiting = false;
    while (f && std::fgets(line, sizeof line, f))
      waiting =
          waiting || (std::strstr(line, (std::string("0200007F") + hex + " ").c_str()) && std::strstr(line, " 06 "));
    if (f) std::fclose(f);
    return waiting;
  }));
  // The new connecting side, bound to 127.0.0.1 on that port, makes its channels.
  {
    IpcChannel fromServer(kServicePort, 0, port, true), toServer(kServicePort, 1, port, true);
    ASSERT_TRUE(fromServer.isValid() && toServer.isValid());
    EXPECT_EQ(removeStaleIpcObjects(kServicePort), 0);
    EXPECT_EQ(channelEntries().size(), 6u);
  }
  close(bound);
  EXPECT_EQ(channelEntries().size(), 0u);
}

namespace {

// A peer that notes, while it handles each message, whether the connection it
// came on shows the other side as waiting between frames.
class IdleNotingPeer : public Peer {
public:
  int onMessage(const AppMessage &m) override {
    log.note(m.connection, waitsBetweenFrames(m.connection));
    return Peer::onMessage(m);
  }
  IdleWhileHandledLog log;
};

} // namespace

// A message that came through the channel ends the peer's wait before it is
// handled: a peer being served is never shown idle (and so never given up to
// make room) while its request is handled.
TEST_F(SharedMemoryConnections, APeerWhoseMessageCameIsNotIdleWhileItIsHandled) {
  IdleNotingPeer server;
  Peer client;
  server.stallTimeout = 0;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 5000, 0, 0, 0);
  ConnId id, back;
  ASSERT_NO_FATAL_FAILURE(connectThroughSharedMemory(server, client, &id, &back));
  for (uint32_t n = 1; n <= 2; ++n) {
    // The server marked the client idle after its frame before.
    ASSERT_TRUE(waitFor([&] { return server.waitsBetweenFrames(back); }));
    ASSERT_EQ(client.sendMessage(id, n, kHold + n, 0, 0, 0, "data", 4), 0);
    ASSERT_TRUE(server.waitForCommands(n));
  }
  EXPECT_EQ(server.log.seenWaiting(), (std::vector<bool>{false, false}));
  client.shutdown();
  server.shutdown();
}
