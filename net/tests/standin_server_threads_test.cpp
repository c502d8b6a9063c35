// A network manager against the stand-in render server in another process,
// over the socket and through shared memory: a stream received into a stream
// whose writes are held, while application messages go to the server and
// their echoes come back. Both transports must deliver the same: every echo,
// in order, and the stream whole; and a send must not wait for this side's
// handlers (the server's echo would otherwise wait for them, and the
// server's receiving of the next message for its echo).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "net/frame.h"
#include "net/kl_net_man.h"
#include "net/tests/net_test_support.h"
#include "net/tests/standin_process.h"
#include "utils/mem_stream.h"

using namespace nettest;

namespace {

// Read once per process, before the first connection; the server inherits it.
const bool g_sharedMemory = setenv("KELO_RT_USE_IPC", "1", 1) == 0;

constexpr int kServicePort = 20207;
constexpr uint32_t kEchoed = 600; // the stand-in answers any command but its status one with command + 1
constexpr int kMessages = 30;
constexpr int kStreamBytes = 3000000;
constexpr int kChunks = 3; // of 1,000,000 bytes
constexpr auto kLimit = StandinProcess::kLimit;

// The stand-in's stream of kind 1.
std::string standinStream(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + (i >> 9)) & 255);
  return s;
}

struct Echo {
  uint32_t requestId, command, arg1;
  std::string data;
  bool operator==(const Echo &o) const {
    return requestId == o.requestId && command == o.command && arg1 == o.arg1 && data == o.data;
  }
};

// A client whose receiving stream holds each write until the test lets it
// through; meanwhile the connection's thread, which runs every handler of the
// connection, is held with it, as by a slow disk.
class Client : public KLNetMan, public NMCallback {
public:
  class GatedStream : public PMemStream {
  public:
    explicit GatedStream(Client *owner) : PMemStream(65536), owner(owner) {}
    int write(const void *data, int length, int *written) override {
      std::unique_lock<std::mutex> hold(owner->mutex);
      const int mine = ++owner->writesStarted;
      owner->changed.notify_all();
      owner->changed.wait(hold, [&] { return owner->writesAllowed >= mine; });
      hold.unlock();
      return PMemStream::write(data, length, written);
    }
    Client *owner;
  };

  int onMessage(const AppMessage &m) override {
    std::lock_guard<std::mutex> hold(mutex);
    echoes.push_back(Echo{m.requestId, m.command, m.arg1,
                          m.data ? std::string(reinterpret_cast<const char *>(m.data), size_t(m.dataLength)) : ""});
    changed.notify_all();
    return 0;
  }
  PStream *openStream(int kind, const void *, int) override { return kind == 1 ? new GatedStream(this) : nullptr; }
  void streamDone(const StreamEvent *, PStream *stream, bool failed) override {
    std::lock_guard<std::mutex> hold(mutex);
    streamFailed = failed;
    if (stream) {
      received.assign(size_t(stream->size()), 0);
      stream->seek(0);
      int got = 0;
      if (!received.empty()) stream->read(&received[0], int(received.size()), &got);
    }
    delete stream;
    streamEnded = true;
    changed.notify_all();
  }

  // False only when it never comes (the limit just ends a failing test).
  template <class Condition> bool waitUntil(Condition condition) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kLimit, condition);
  }
  void allowWrites(int n) {
    std::lock_guard<std::mutex> hold(mutex);
    writesAllowed = n;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int writesStarted = 0;
  int writesAllowed = 0;
  std::vector<Echo> echoes;
  bool streamEnded = false;
  bool streamFailed = false;
  std::string received;
};

} // namespace

TEST(StandinServer, MessagesAndTheirEchoesPassAStreamWhoseWritesAreHeldAndAllArriveOverEitherTransport) {
  ASSERT_TRUE(g_sharedMemory);
  ServicePortLock ports;
  ASSERT_TRUE(ports.held());
  struct Case {
    const char *name;
    int port; // 0: a free port, where the socket is used whatever the variable says
    bool sharedMemory;
  };
  for (const Case &c : {Case{"socket", 0, false}, Case{"shared memory", kServicePort, true}}) {
    SCOPED_TRACE(c.name);
    StandinProcess server;
    ASSERT_TRUE(server.start(c.port)) << "kelodr_standin_server did not start";
    Client client;
    client.initWithCallback(&client, 5000, 0, 0, 0);
    int error = -1;
    const ConnId id = client.connect(loopback(), server.port, false, &error);
    ASSERT_EQ(error, 0);
    ASSERT_EQ(client.usesSharedMemory(id), c.sharedMemory);
    const std::string connected = server.waitLine("connection ");
    EXPECT_NE(connected.find(c.sharedMemory ? "through shared memory" : "through the socket"), std::string::npos)
        << connected;

    uint8_t length[4];
    writeLE32(length, kStreamBytes);
    ASSERT_EQ(client.requestStream(id, 77, 1, length, sizeof length), 0);
    std::vector<Echo> expected;
    for (int chunk = 1; chunk <= kChunks; ++chunk) {
      ASSERT_TRUE(client.waitUntil([&] { return client.writesStarted == chunk; })) << "chunk " << chunk;
      // The connection's thread is held in this chunk's write until the
      // messages are sent: every send still returns, and succeeds.
      for (int i = 0; i < kMessages / kChunks; ++i) {
        const int n = int(expected.size());
        const std::string data = "message " + std::to_string(n);
        EXPECT_EQ(client.sendMessage(id, 1000 + n, kEchoed, n, 0, 0, data.data(), int(data.size())), 0) << n;
        expected.push_back(Echo{uint32_t(1000 + n), kEchoed + 1, uint32_t(n), data});
      }
      client.allowWrites(chunk);
    }
    EXPECT_TRUE(client.waitUntil([&] { return client.streamEnded && client.echoes.size() >= expected.size(); }));
    {
      std::lock_guard<std::mutex> hold(client.mutex);
      EXPECT_TRUE(client.streamEnded);
      EXPECT_FALSE(client.streamFailed);
      EXPECT_EQ(client.writesStarted, kChunks);
      EXPECT_EQ(client.received.size(), size_t(kStreamBytes));
      EXPECT_TRUE(client.received == standinStream(kStreamBytes));
      EXPECT_EQ(client.echoes.size(), expected.size());
      EXPECT_TRUE(client.echoes == expected);
    }
    // No failing test leaves a write held.
    client.allowWrites(1 << 30);
    client.shutdown();
  }
}

// A client of the shared memory, killed while connected to a server that speaks over the
// socket: nobody ever opened its channels, so the server removes them as the connection
// ends (and leaves those of a client still connected alone).
TEST(StandinServer, AServerOverTheSocketRemovesTheChannelsOfAKilledClient) {
  ASSERT_TRUE(g_sharedMemory);
  ServicePortLock ports;
  ASSERT_TRUE(ports.held());
  const auto channelEntries = [] { return channelObjectNames(kServicePort); };
  StandinProcess server;
  server.unsetVariables = {"KELO_RT_USE_IPC"};
  ASSERT_TRUE(server.start(kServicePort)) << "kelodr_standin_server did not start";
  // Two clients in processes of their own (the test's has started no thread yet); the
  // first is killed, the second stays connected.
  std::vector<pid_t> clients;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      Client client;
      client.initWithCallback(&client, 5000, 0, 0, 0);
      int error = -1;
      const ConnId id = client.connect(loopback(), kServicePort, false, &error);
      if (error != 0 || !client.usesSharedMemory(id)) _exit(1);
      pause();
      _exit(0);
    }
    ASSERT_GT(child, 0);
    clients.push_back(child);
    const std::string connected = server.waitLine("connection ");
    EXPECT_NE(connected.find("through the socket"), std::string::npos) << connected;
  }
  EXPECT_EQ(channelEntries().size(), 12u); // six objects a connection, none opened by the server
  kill(clients[0], SIGKILL);
  waitpid(clients[0], nullptr, 0);
  // The line comes after the connection's end, and the removal before it.
  EXPECT_FALSE(server.waitLine("closed ").empty());
  EXPECT_EQ(channelEntries().size(), 6u) << "the connected client's channels stay";
  kill(clients[1], SIGKILL);
  waitpid(clients[1], nullptr, 0);
  EXPECT_FALSE(server.waitLine("closed ").empty());
  EXPECT_EQ(channelEntries(), std::vector<std::string>{});
}

// Both ends killed while a client of the shared memory was connected to a server that
// speaks over the socket: its channels stay until the next server of the port starts,
// which removes them before it listens, whatever it speaks.
TEST(StandinServer, AServerOverTheSocketRemovesLeftChannelsAsItStarts) {
  ASSERT_TRUE(g_sharedMemory);
  ServicePortLock ports;
  ASSERT_TRUE(ports.held());
  // The local port of a connection that has ended: no socket holds it any more.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&local), &length), 0);
  close(probe);
  // The six objects such a client leaves, under the names the channels give them.
  const std::string tail =
      std::to_string(kServicePort) + "." + std::to_string(geteuid()) + "." + std::to_string(ntohs(local.sin_port));
  for (const char *channel : {"0_", "1_"})
    for (const std::string &stem : {std::string("TNetIPCBuffer"), std::string("sem.TNetDataReadyEvent"),
                                    std::string("sem.TNetBufferBusyEvent")}) {
      const int fd = open(("/dev/shm/" + stem + channel + tail).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << stem << channel << tail;
      close(fd);
    }
  ASSERT_EQ(channelObjectNames(kServicePort).size(), 6u);
  StandinProcess server;
  server.unsetVariables = {"KELO_RT_USE_IPC"};
  ASSERT_TRUE(server.start(kServicePort)) << "kelodr_standin_server did not start";
  EXPECT_EQ(channelObjectNames(kServicePort), std::vector<std::string>{});
}
