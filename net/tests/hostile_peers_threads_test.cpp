// The stand-in render server (another process, on the network library)
// against peers that a server must survive, over the socket and through
// shared memory: a descriptor limit, idle peers past the connection bound,
// half frames that stop, peers that never read, connect and disconnect
// loops, a killed server, malformed messages, and the server ending while a
// peer talks. After each, a status request is answered and the server's
// threads and descriptors come back to what they were at its start.
//
// Every wait is for a condition; the limits only end a failing test.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "net/ipc_channel.h"
#include "net/kl_net_man.h"
#include "net/tests/net_test_support.h"
#include "net/tests/standin_process.h"

using namespace nettest;

namespace {

// Read once per process, before the first connection; the server inherits it.
const bool g_sharedMemory = setenv("KELO_RT_USE_IPC", "1", 1) == 0;

constexpr int kServicePort = 20214;
constexpr uint32_t kStatus = 4112;
constexpr uint32_t kEchoed = 600;
constexpr auto kLimit = StandinProcess::kLimit;

struct Transport {
  const char *name;
  bool sharedMemory;
  int port() const { return sharedMemory ? kServicePort : 0; }
};
const Transport kTransports[] = {{"socket", false}, {"shared memory", true}};

// This user's objects in /dev/shm of a server's port.
int channelObjects(int port) { return int(channelObjectNames(port).size()); }

// A manager that asks for the server's status, as kelodr_check does.
class StatusClient : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    if (m.command != kStatus || m.dataLength < 52 || !m.data || readLE32(m.data + 4) != 1) return 0;
    std::lock_guard<std::mutex> hold(mutex);
    answered = true;
    changed.notify_all();
    return 0;
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
};

// Whether a new connection's status request gets its "ready" reply (the
// limit only ends a failing test); milliseconds taken into *took.
bool statusAnswered(int port, double *took = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  StatusClient client;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  int error = -1;
  const ConnId id = client.connect(loopback(), port, false, &error);
  bool answered = false;
  if (error == 0 && client.sendCommand(id, 77, kStatus, 0, 0) == 0) {
    std::unique_lock<std::mutex> hold(client.mutex);
    answered = client.changed.wait_for(hold, kLimit, [&] { return client.answered; });
  }
  if (took) *took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  client.shutdown();
  return answered;
}

// A peer that speaks frames itself: over a plain socket, or through
// shared-memory channels it makes itself, as a connecting manager does.
class RawPeer {
public:
  // keepBuffers: the peer holds descriptors of its own on its channels' buffers, as one
  // that means to cut them short later does (their names go once the server has them).
  // Without connectNow the peer is made (socket bound, channels made) and
  // connects when connect() is called.
  RawPeer(int port, bool sharedMemory, bool keepBuffers = false, bool connectNow = true) : target(port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof in;
    if (bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&in), &n) != 0)
      return;
    if (sharedMemory) {
      const int clientPort = ntohs(in.sin_port);
      toServer = std::make_unique<IpcChannel>(port, 1, clientPort, true);
      fromServer = std::make_unique<IpcChannel>(port, 0, clientPort, true);
      if (keepBuffers)
        for (IpcChannel *channel : {toServer.get(), fromServer.get()})
          kept.push_back(open((std::string("/dev/shm/") + channel->bufferName()).c_str(), O_RDWR | O_CLOEXEC));
    }
    bound = true;
    if (connectNow) connect();
  }
  bool connect() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(uint16_t(target));
    connected = bound && ::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0;
    return connected;
  }
  ~RawPeer() {
    close(fd);
    for (int k : kept) close(k);
  }

  // Cuts both buffers to no bytes and announces a piece in the server's: what a hostile
  // peer of the same user can do to the server that has them mapped.
  bool cutShort() {
    bool cut = kept.size() == 2;
    for (int k : kept) cut = k >= 0 && ftruncate(k, 0) == 0 && cut;
    return cut && toServer->dataReady.set();
  }

  // Writes the bytes (through the channel within waitMs): 0, or the channel's error.
  int send(const std::vector<uint8_t> &bytes, int waitMs = 20000) {
    if (toServer) return toServer->send(bytes.data(), int64_t(bytes.size()), waitMs, fd);
    return sendAll(fd, bytes) ? 0 : -1;
  }
  // The next frame within ms; false on a close or time-out.
  bool read(RawFrame *f, int ms = 20000) {
    if (!fromServer) return readFrame(fd, f, ms);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (received.size() >= 36) {
        const uint32_t n = readLE32(received.data() + 24);
        if (received.size() >= n + 36u) {
          f->header = readFrameHeader(received.data());
          f->payload.assign(received.begin() + 32, received.begin() + 32 + n);
          received.erase(received.begin(), received.begin() + 36 + n);
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::vector<uint8_t> piece;
      if (fromServer->receive(50, piece)) {
        received.insert(received.end(), piece.begin(), piece.end());
        fromServer->pieceDone();
      } else if (!connectionAlive(fd)) {
        return false;
      }
    }
  }

  int fd = -1;
  bool connected = false;

private:
  int target = 0;
  bool bound = false;
  std::unique_ptr<IpcChannel> toServer;
  std::unique_ptr<IpcChannel> fromServer;
  std::vector<int> kept;
  std::vector<uint8_t> received;
};

// Whether the server ends every one of these peers' connections (within the limit).
bool allEndedByServer(const std::vector<std::unique_ptr<RawPeer>> &peers) {
  return waitFor(
      [&] {
        for (const auto &p : peers)
          if (connectionAlive(p->fd)) return false;
        return true;
      },
      60000);
}

std::vector<uint8_t> statusRequest(uint32_t requestId) {
  return frameBytes(NM_APP_MESSAGE, appPayload(requestId, kStatus, "", 1));
}

// Whether a status request on this peer's connection is answered. The
// request goes again each second without an answer: bytes that arrive in
// one block with a broken frame are dropped with it.
bool statusAnsweredOn(RawPeer &peer, uint32_t requestId) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (peer.send(statusRequest(requestId)) != 0) return false;
    RawFrame f;
    while (peer.read(&f, 1000)) {
      if (f.header.type == NM_APP_MESSAGE && f.payload.size() >= 8 && readLE32(f.payload.data()) == requestId &&
          readLE32(f.payload.data() + 4) == kStatus)
        return true;
    }
    if (!connectionAlive(peer.fd)) return false;
  }
  return false;
}

// The server of one case, with the counts it started with.
class Server {
public:
  bool start(const Transport &transport, const std::vector<std::string> &options = {}, int descriptorLimit = 0) {
    if (!process.start(transport.port(), options, descriptorLimit)) return false;
    threads = process.threads();
    descriptors = process.descriptors();
    residentKb = process.status("VmRSS");
    return threads > 0 && descriptors > 0;
  }
  // Started with its debug output in a file of the test's own (every peer
  // turned away, and the limits it meets, are named there).
  bool startWithDebugFile(const Transport &transport, const std::vector<std::string> &options = {},
                          int descriptorLimit = 0) {
    const char *tmp = std::getenv("TMPDIR");
    debugFile = std::string(tmp && *tmp ? tmp : "/tmp") + "/hostile-peers-debug-" + std::to_string(getpid()) +
                (transport.sharedMemory ? "-shm" : "-socket") + ".txt";
    unlink(debugFile.c_str());
    const char *was = std::getenv("KELO_DEBUG_OUTPUT");
    const std::string before = was ? was : "";
    setenv("KELO_DEBUG_OUTPUT", debugFile.c_str(), 1);
    const bool started = start(transport, options, descriptorLimit);
    if (was)
      setenv("KELO_DEBUG_OUTPUT", before.c_str(), 1);
    else
      unsetenv("KELO_DEBUG_OUTPUT");
    return started;
  }
  ~Server() {
    process.kill();
    if (!debugFile.empty()) unlink(debugFile.c_str());
  }
  // Threads and descriptors back to what they were at the start (thread
  // pools give idle threads up after a while).
  bool returnsToItsStart() {
    return waitFor([&] { return process.threads() == threads && process.descriptors() == descriptors; },
                   int(std::chrono::milliseconds(kLimit).count()));
  }
  std::string counts() const {
    return "threads " + std::to_string(process.threads()) + " (start " + std::to_string(threads) + "), descriptors " +
           std::to_string(process.descriptors()) + " (start " + std::to_string(descriptors) + ")";
  }

  StandinProcess process;
  std::string debugFile; // empty without one
  long threads = 0;
  long descriptors = 0;
  long residentKb = 0;
};

// The lines of a server's debug output (a file of the test's own).
std::vector<std::string> debugLines(const std::string &debugFile) {
  std::vector<std::string> lines;
  FILE *f = std::fopen(debugFile.c_str(), "r");
  char line[1024];
  while (f && std::fgets(line, sizeof line, f)) lines.emplace_back(line);
  if (f) std::fclose(f);
  return lines;
}

// Peers that connect all at once to a server started with a descriptor
// limit and a stall time far beyond the test's: made first (a peer's
// channels take a while on a loaded machine), then connected in one go.
// Whether the server ran into its limit. It stays there only for a moment
// (once it turns a peer away it drops the peers that have said nothing for
// a second), so what shows it is the server's own line of a descriptor it
// could not have: the listener's accept, or a connection's channels.
bool connectAtOnceIntoTheLimit(Server &server, std::vector<std::unique_ptr<RawPeer>> &peers, int count,
                               const std::string &debugFile, bool sharedMemory) {
  for (int i = 0; i < count; ++i)
    peers.push_back(std::make_unique<RawPeer>(server.process.port, sharedMemory, false, false));
  const std::string outOfDescriptors = std::string("(") + std::strerror(EMFILE) + ")";
  for (auto &peer : peers) peer->connect();
  const bool reached = waitFor(
      [&] {
        for (const std::string &line : debugLines(debugFile))
          if (line.find(outOfDescriptors) != std::string::npos) return true;
        return false;
      },
      int(std::chrono::milliseconds(StandinProcess::kLimit).count()));
  if (!reached) {
    // What the server did say tells where it stands.
    std::string said;
    for (const std::string &line : debugLines(debugFile))
      if (said.find(line) == std::string::npos) said += line;
    ADD_FAILURE() << "no line of the limit met, " << server.counts() << "; the server said:\n" << said;
  }
  return reached;
}

class HostilePeers : public testing::TestWithParam<Transport> {
protected:
  void SetUp() override {
    ASSERT_TRUE(g_sharedMemory);
    // The service port is one per machine; the socket cases use free ports.
    if (GetParam().sharedMemory) {
      ports = std::make_unique<ServicePortLock>();
      ASSERT_TRUE(ports->held());
    }
  }
  void TearDown() override {
    if (GetParam().sharedMemory) {
      EXPECT_EQ(channelObjects(kServicePort), 0);
    }
  }
  std::unique_ptr<ServicePortLock> ports;
};

std::string transportName(const testing::TestParamInfo<Transport> &info) {
  return info.param.sharedMemory ? "SharedMemory" : "Socket";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Transports, HostilePeers, testing::ValuesIn(kTransports), transportName);

TEST_P(HostilePeers, MorePeersThanDescriptorsLeaveTheListenerServingOnceTheyGo) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's builds check dynamic types too, and that check
  // needs a descriptor of its own: it fails the server's first std::thread
  // (a shared-memory connection's reader) once all are taken.
  if (GetParam().sharedMemory) GTEST_SKIP() << "the type check of the undefined-behaviour sanitizer needs descriptors";
#endif
  Server server;
  ASSERT_TRUE(server.startWithDebugFile(GetParam(), {"-stall=600000"}, 64));
  const std::string &debugFile = server.debugFile;
  std::vector<std::unique_ptr<RawPeer>> peers;
  // The server runs into its limit: as many descriptors as it may have.
  EXPECT_TRUE(connectAtOnceIntoTheLimit(server, peers, 80, debugFile, GetParam().sharedMemory));
  // Peers it could not take are turned away at once, not left in the
  // backlog: every peer is served or turned away. Then the listener meets
  // its limit with no peer waiting.
  int ended = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        ended = 0;
        for (auto &p : peers) ended += !connectionAlive(p->fd);
        return ended > 0 && ended + server.process.countLines("connection ") >= int(peers.size());
      },
      60000));
  // The peers the lines account for: one for each refused, given up or dropped, and the
  // count a line of the dispatch queue names for the waiting peers it closed at once. A
  // line may come after its peer's end, never missing.
  const auto turnedAway = [&] {
    int n = 0;
    for (const std::string &line : debugLines(debugFile)) {
      int tries = 0, closed = 0;
      if (std::sscanf(line.c_str(), "[DispatchQueue] no thread for %d tries: the %d waiting connection", &tries,
                      &closed) == 2)
        n += closed;
      else
        n += line.find("refused") != std::string::npos || line.find("given up") != std::string::npos ||
             line.find(" dropped: ") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return turnedAway() >= ended; }, 60000)) << turnedAway() << " lines, " << ended << " ended";
  peers.clear();
  // Asked only once the server has let the peers go: until then it may
  // still be at its limit and turn the status client away too (over shared
  // memory it cannot open the client's channels).
  EXPECT_TRUE(waitFor([&] { return server.process.descriptors() <= server.descriptors; }, 60000)) << server.counts();
  EXPECT_TRUE(statusAnswered(server.process.port));
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
  EXPECT_GT(server.process.threads(), 0); // still running
}

TEST_P(HostilePeers, IdlePeersPastTheBoundAreTurnedAwayAndTheRestDroppedAfterTheStallTime) {
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-connections=30", "-stall=1500"}));
  std::vector<std::unique_ptr<RawPeer>> peers;
  long most = 0;
  for (int i = 0; i < 90; ++i) {
    peers.push_back(std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory));
    most = std::max(most, server.process.threads());
  }
  // Thirty at a time are served, the others turned away; none is held for ever.
  EXPECT_TRUE(allEndedByServer(peers));
  EXPECT_TRUE(waitFor([&] { return server.process.countLines("closed ") == server.process.countLines("connection "); }))
      << server.counts();
  int open = 0, mostOpen = 0;
  for (const std::string &line : server.process.allLines()) {
    open += line.rfind("connection ", 0) == 0;
    open -= line.rfind("closed ", 0) == 0;
    mostOpen = std::max(mostOpen, open);
  }
  EXPECT_LE(mostOpen, 30);
  // A thread per connection (and its reader through shared memory) at the
  // most, and a few whose connections are just ending.
  EXPECT_LE(most, server.threads + 30 * (GetParam().sharedMemory ? 2 : 1) + 5);
  EXPECT_TRUE(statusAnswered(server.process.port));
  peers.clear();
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
}

// A client that asks, on new connections until one is answered; the
// number of connections it took.
int askUntilAnswered(int port, bool sharedMemory) {
  int attempts = 0;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    RawPeer asking(port, sharedMemory);
    ++attempts;
    if (asking.connected && statusAnsweredOn(asking, uint32_t(100 + attempts))) return attempts;
  }
  return 0;
}

TEST_P(HostilePeers, SilentPeersThatFillEveryPlaceMakeWayForAClientThatSpeaks) {
  // Thirty places and a stall time far beyond the test's limit: the silent
  // peers are not dropped for it, only because others are turned away.
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-connections=30", "-stall=600000"}));
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < 30; ++i)
    silent.push_back(std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory));
  ASSERT_TRUE(waitFor([&] { return server.process.countLines("connection ") == 30; }, 60000));
  // A client that asks is answered on its first connection: it takes the
  // place of the peer silent longest (turned away instead, it would lose to
  // silent peers that connect again as soon as they are dropped, for ever).
  EXPECT_EQ(askUntilAnswered(server.process.port, GetParam().sharedMemory), 1);
  EXPECT_TRUE(allEndedByServer(silent));
  silent.clear();
  EXPECT_TRUE(statusAnswered(server.process.port));
}

TEST_P(HostilePeers, PeersThatAskedOnceAndStayGiveThePlaceOfTheOneIdleLongestToANewClient) {
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-connections=8", "-stall=600000"}));
  std::vector<std::unique_ptr<RawPeer>> spoken;
  for (uint32_t i = 0; i < 8; ++i) {
    spoken.push_back(std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory));
    ASSERT_TRUE(statusAnsweredOn(*spoken.back(), 1 + i));
  }
  // Each new client is answered on its first connection, and stays: it
  // takes the place of the peer that has waited longest, one after the other.
  std::vector<std::unique_ptr<RawPeer>> asking;
  for (int round = 0; round < 3; ++round) {
    asking.push_back(std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory));
    ASSERT_TRUE(asking.back()->connected);
    EXPECT_TRUE(statusAnsweredOn(*asking.back(), uint32_t(50 + round))) << round;
    EXPECT_TRUE(waitFor([&] { return !connectionAlive(spoken[size_t(round)]->fd); }, 60000)) << round;
    for (size_t i = size_t(round) + 1; i < spoken.size(); ++i) EXPECT_TRUE(connectionAlive(spoken[i]->fd)) << i;
  }
  for (const auto &peer : asking) EXPECT_TRUE(connectionAlive(peer->fd));
  // The peers that kept their places are still served.
  EXPECT_TRUE(statusAnsweredOn(*spoken.back(), 99));
  spoken.clear();
  asking.clear();
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
}

TEST_P(HostilePeers, SilentPeersAtTheDescriptorLimitMakeWayForAClientThatSpeaks) {
#if defined(__SANITIZE_ADDRESS__)
  // The server stays at its very last descriptor while the peers given up
  // for new ones end: the type check of the undefined-behaviour sanitizer,
  // which reads memory through a pipe of its own, then reports a call on the
  // server's own objects as one on an invalid one.
  GTEST_SKIP() << "the type check of the undefined-behaviour sanitizer needs descriptors";
#endif
  // More silent peers than descriptors, and a stall time far beyond the
  // test's limit: only the one-second rule for a first frame lets a client in.
  Server server;
  ASSERT_TRUE(server.startWithDebugFile(GetParam(), {"-stall=600000"}, 64));
  std::vector<std::unique_ptr<RawPeer>> silent;
  EXPECT_TRUE(connectAtOnceIntoTheLimit(server, silent, 100, server.debugFile, GetParam().sharedMemory));
  EXPECT_GT(askUntilAnswered(server.process.port, GetParam().sharedMemory), 0);
  silent.clear();
  // The server ends the silent peers' connections one after the other; a
  // client that comes while it still holds its last descriptor may be turned
  // away, as at the limit above. Once they are gone it is served at once.
  EXPECT_TRUE(waitFor([&] { return server.process.descriptors() <= server.descriptors; },
                      int(std::chrono::milliseconds(kLimit).count())))
      << server.counts();
  EXPECT_TRUE(statusAnswered(server.process.port));
}

TEST_P(HostilePeers, HalfFramesStayWithinTheReceiveBudgetAndAreDroppedAfterTheStallTime) {
  constexpr long kBudget = 48l << 20;
  constexpr int kPeers = 6;
  constexpr size_t kSent = size_t(40) << 20;
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-budget=" + std::to_string(kBudget), "-stall=1500"}));
  // Each announces a frame of 256 MiB and sends 40 MiB of it.
  std::vector<uint8_t> start = frameBytes(NM_APP_MESSAGE, appPayload(5, kEchoed, std::string(kSent - 64, 'h')));
  start.resize(kSent);
  writeLE32(start.data() + 24, uint32_t(kMaxFramePayload));
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::thread> senders;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory));
    RawPeer *peer = peers.back().get();
    // A peer dropped for the budget has its send fail: that is the point.
    senders.emplace_back([peer, &start] { peer->send(start); });
  }
  for (auto &t : senders) t.join();
  EXPECT_TRUE(allEndedByServer(peers));
  const long peakKb = server.process.status("VmHWM");
  EXPECT_TRUE(statusAnswered(server.process.port));
  peers.clear();
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
  const long afterKb = server.process.status("VmRSS");
  std::printf("six half frames: peak %ld MiB above the start, %ld MiB after they went\n",
              (peakKb - server.residentKb) >> 10, (afterKb - server.residentKb) >> 10);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A server built with a sanitizer, as this test then is, keeps shadow
  // memory and freed blocks of its own.) The budget, what a buffer held
  // while it grew, the channels' mappings and a margin for the rest; the
  // peers sent five times the budget.
  EXPECT_LT(peakKb - server.residentKb, (2 * kBudget + kPeers * (2l << 20) + (32l << 20)) / 1024);
  EXPECT_LT(afterKb - server.residentKb, kBudget / 1024);
#endif
}

TEST_P(HostilePeers, APeerThatTricklesAFrameIsDroppedAfterTheStallTime) {
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-stall=1500"}));
  RawPeer peer(server.process.port, GetParam().sharedMemory);
  ASSERT_TRUE(peer.connected);
  // It has spoken (a peer that waits between its frames is kept), then
  // announces a frame of 1 MiB and sends it a byte at a time: it is never
  // silent for the stall time, but no link is that slow.
  ASSERT_TRUE(statusAnsweredOn(peer, 1));
  std::vector<uint8_t> start = statusRequest(2);
  start.resize(kFrameHeaderSize);
  writeLE32(start.data() + 24, 1u << 20);
  ASSERT_EQ(peer.send(start), 0);
  const std::vector<uint8_t> byte(1, 't');
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (connectionAlive(peer.fd) && std::chrono::steady_clock::now() < until) {
    peer.send(byte, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(connectionAlive(peer.fd));
  EXPECT_TRUE(waitFor([&] { return server.process.countLines("closed ") == 1; }, 60000));
  EXPECT_TRUE(statusAnswered(server.process.port));
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
}

TEST_P(HostilePeers, PeersThatWaitAfterALargeFrameHoldNoneOfTheBudget) {
  // A budget for two frames of 1.5 MiB at once; six peers send one each
  // (and have it echoed) and then wait. Each holds its buffer only while it
  // is busy: a peer dropped because the ones before still hold the budget is
  // followed by another, which finds it free.
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-budget=" + std::to_string(4 << 20)}));
  const std::vector<uint8_t> payload = appPayload(3, kEchoed, std::string(size_t(3) << 19, 'l'));
  const std::vector<uint8_t> request = frameBytes(NM_APP_MESSAGE, payload);
  std::vector<std::unique_ptr<RawPeer>> waiting;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  for (int i = 0; i < 6; ++i) {
    bool echoed = false;
    while (!echoed && std::chrono::steady_clock::now() < until) {
      auto peer = std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory);
      RawFrame f;
      echoed = peer->connected && peer->send(request) == 0 && peer->read(&f) && f.header.type == NM_APP_MESSAGE &&
               f.payload.size() == payload.size();
      if (echoed) waiting.push_back(std::move(peer));
      server.process.allLines(); // the server's output pipe must not fill
    }
    ASSERT_TRUE(echoed) << "peer " << i;
  }
  EXPECT_TRUE(statusAnswered(server.process.port));
  waiting.clear();
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
}

TEST_P(HostilePeers, APeerThatNeverReadsHoldsNoOtherPeersReplies) {
  // A reply may wait ten minutes for its peer: a status reply that waited
  // with it would never come within the test's limit.
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-sendtimeout=600000"}));
  const std::vector<uint8_t> request = frameBytes(NM_APP_MESSAGE, appPayload(9, kEchoed, std::string(256 << 10, 'r')));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<RawPeer>(server.process.port, GetParam().sharedMemory));
    RawPeer &peer = *peers.back();
    ASSERT_TRUE(peer.connected);
    if (GetParam().sharedMemory) {
      // Requests until the server takes no more: its echo waits for channel space.
      while (peer.send(request, 1000) == 0) {
      }
    } else {
      fcntl(peer.fd, F_SETFL, O_NONBLOCK);
      size_t at = 0;
      for (;;) {
        const ssize_t n = ::send(peer.fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
          at = (at + size_t(n)) % request.size();
          continue;
        }
        // Nothing drains for a second: the server is held in its echo.
        pollfd p{peer.fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0) break;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    double ms = 0;
    EXPECT_TRUE(statusAnswered(server.process.port, &ms));
    std::printf("status request: %.1f ms beside three peers that never read\n", ms);
  }
  peers.clear();
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
}

TEST_P(HostilePeers, ConnectAndDisconnectLoopsLeaveNothingBehind) {
  Server server;
  ASSERT_TRUE(server.start(GetParam()));
  for (int round = 0; round < 40; ++round) {
    // Peers that say nothing, half a frame, or a whole request, and go.
    RawPeer quiet(server.process.port, GetParam().sharedMemory);
    RawPeer half(server.process.port, GetParam().sharedMemory);
    std::vector<uint8_t> cut = statusRequest(1);
    cut.resize(20);
    half.send(cut);
    RawPeer asking(server.process.port, GetParam().sharedMemory);
    ASSERT_TRUE(statusAnsweredOn(asking, uint32_t(round + 1)));
  }
  for (int round = 0; round < 5; ++round) ASSERT_TRUE(statusAnswered(server.process.port));
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
}

TEST_P(HostilePeers, MalformedAndOutOfOrderMessagesChangeNothingElse) {
  Server server;
  ASSERT_TRUE(server.start(GetParam()));
  auto withEndTag = [](std::vector<uint8_t> frame, uint32_t tag) {
    writeLE32(frame.data() + frame.size() - 4, tag);
    return frame;
  };
  auto withLength = [](std::vector<uint8_t> frame, uint32_t length) {
    writeLE32(frame.data() + 24, length);
    return frame;
  };
  const std::vector<uint8_t> stream6 = {5, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> shortHead = {1, 2, 3};
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"garbage", std::vector<uint8_t>(5000, 0x5a)},
      {"wrong end tag", withEndTag(statusRequest(2), 0xdeadbeef)},
      {"absurd length", withLength(statusRequest(3), 0xfffffff0u)},
      {"longer than any frame", withLength(statusRequest(3), uint32_t(kMaxFramePayload) + 1)},
      {"application head cut short", frameBytes(NM_APP_MESSAGE, shortHead)},
      {"unknown type", frameBytes(4242, appPayload(4, kStatus))},
      {"chunk of no transfer", frameBytes(NM_STREAM_DATA, stream6)},
      {"next chunk of no transfer", frameBytes(NM_STREAM_NEXT, stream6)},
      {"end of no transfer", frameBytes(NM_STREAM_END, stream6)},
      {"stream request cut short", frameBytes(NM_STREAM_REQUEST, shortHead, 1, 1)},
      {"host name reply unasked", frameBytes(NM_HOSTNAME_REPLY, std::vector<uint8_t>(300, 'n'))},
  };
  RawPeer peer(server.process.port, GetParam().sharedMemory);
  ASSERT_TRUE(peer.connected);
  uint32_t request = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(peer.send(c.bytes), 0);
    // The connection goes on: the next whole frame is read and answered.
    EXPECT_TRUE(statusAnsweredOn(peer, ++request));
  }
  EXPECT_EQ(server.process.countLines("closed "), 0);
  EXPECT_TRUE(statusAnswered(server.process.port));
}

TEST_P(HostilePeers, AKilledServerLeavesItsPeersNothingToHoldOn) {
  Server server;
  ASSERT_TRUE(server.start(GetParam()));
  StatusClient client;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  int error = -1;
  const ConnId id = client.connect(loopback(), server.process.port, false, &error);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(client.usesSharedMemory(id), GetParam().sharedMemory);
  // Answered: the server has the channels open, and their names went as it opened them.
  ASSERT_EQ(client.sendCommand(id, 77, kStatus, 0, 0), 0);
  {
    std::unique_lock<std::mutex> hold(client.mutex);
    ASSERT_TRUE(client.changed.wait_for(hold, kLimit, [&] { return client.answered; }));
  }
  // (The socket case's server has a port of its own, the shared-memory
  // case the service port under its lock: no other test's objects count.)
  const int port = server.process.port;
  EXPECT_EQ(channelObjects(port), 0);
  ASSERT_TRUE(server.process.kill());
  // The client sees the connection end and removes the channels it made.
  EXPECT_TRUE(waitFor([&] { return client.connectionCount() == 0; }, 60000));
  EXPECT_TRUE(waitFor([&] { return channelObjects(port) == 0; }, 60000));
  EXPECT_NE(client.sendCommand(id, 1, kStatus, 0, 0), 0);
  client.shutdown();
  // The port serves again.
  Server again;
  ASSERT_TRUE(again.start(GetParam()));
  EXPECT_TRUE(statusAnswered(again.process.port));
}

TEST_P(HostilePeers, TheServerEndsCleanlyWhilePeersTalk) {
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-seconds=2"}));
  std::atomic<bool> stop{false};
  std::atomic<int> echoes{0};
  std::vector<std::thread> talkers;
  for (int t = 0; t < 3; ++t) {
    talkers.emplace_back([&, t] {
      RawPeer peer(server.process.port, GetParam().sharedMemory);
      const std::vector<uint8_t> request =
          frameBytes(NM_APP_MESSAGE, appPayload(uint32_t(t), kEchoed, std::string(size_t(40000) * (t + 1), 'e')));
      RawFrame f;
      while (!stop.load() && peer.send(request, 2000) == 0 && peer.read(&f, 5000)) echoes.fetch_add(1);
    });
  }
  const int status = server.process.wait();
  stop.store(true);
  for (auto &t : talkers) t.join();
  std::printf("%d echoes before the server ended\n", echoes.load());
  // Exit status 0: no sanitizer report, no crash on the way out.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(HostilePeers, RequestsOfAPeerThatNeverReadsHoldNoShutdown) {
  // One piece (over the socket, one block) of 29,000 host-name requests,
  // and not a reply read: each answer waits for room that never comes.
  Server server;
  ASSERT_TRUE(server.start(GetParam(), {"-seconds=3"}));
  RawPeer peer(server.process.port, GetParam().sharedMemory);
  ASSERT_TRUE(peer.connected);
  std::vector<uint8_t> flood;
  for (int i = 0; i < 29000; ++i) {
    const std::vector<uint8_t> request = frameBytes(NM_HOSTNAME_REQUEST, {}, uint32_t(i));
    flood.insert(flood.end(), request.begin(), request.end());
  }
  ASSERT_LE(flood.size(), size_t(IpcChannel::kMaxPiece));
  ASSERT_EQ(peer.send(flood), 0);
  // The server ends when its time is up, not once every answer has waited.
  int status = -1;
  EXPECT_TRUE(waitFor([&] { return waitpid(server.process.pid, &status, WNOHANG) == server.process.pid; }, 90000));
  if (WIFEXITED(status) || WIFSIGNALED(status)) server.process.pid = 0;
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A peer of the same user that cuts its shared-memory buffers short (ftruncate to no bytes)
// after one answer, and announces a piece: the server ends that connection (a touch of the
// mapping would have been a SIGBUS for the whole server) and serves the next client.
TEST(ChannelsCutShort, ThePeerOfAServerEndsOnlyItsConnection) {
  ServicePortLock ports;
  ASSERT_TRUE(ports.held());
  Server server;
  ASSERT_TRUE(server.start(kTransports[1]));
  {
    RawPeer peer(server.process.port, true, true);
    ASSERT_TRUE(peer.connected);
    ASSERT_TRUE(statusAnsweredOn(peer, 7));
    ASSERT_TRUE(peer.cutShort());
    EXPECT_TRUE(waitFor([&] { return !connectionAlive(peer.fd); }, int(std::chrono::milliseconds(kLimit).count())));
  }
  EXPECT_GT(server.process.threads(), 0);
  EXPECT_TRUE(statusAnswered(server.process.port));
  EXPECT_TRUE(server.returnsToItsStart()) << server.counts();
  EXPECT_EQ(channelObjects(kServicePort), 0);
}

// The other way round: a server that cuts the reply channel short once it has the client's
// request, as kelodr_check meets it. The client's connection ends without an answer; the
// client (this process) lives on.
TEST(ChannelsCutShort, TheServerOfAClientEndsOnlyItsConnection) {
  ServicePortLock ports;
  ASSERT_TRUE(ports.held());
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(kServicePort);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::atomic<bool> cut{false};
  std::thread hostileServer([&] {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int connection = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (connection < 0) return;
    const int clientPort = ntohs(peer.sin_port);
    IpcChannel toClient(kServicePort, 0, clientPort, false), fromClient(kServicePort, 1, clientPort, false);
    const int buffer = open((std::string("/dev/shm/") + toClient.bufferName()).c_str(), O_RDWR | O_CLOEXEC);
    std::vector<uint8_t> piece;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (buffer >= 0 && fromClient.isValid() && std::chrono::steady_clock::now() < until) {
      if (!fromClient.receive(50, piece)) continue;
      fromClient.pieceDone();
      cut = ftruncate(buffer, 0) == 0 && toClient.dataReady.set();
      break;
    }
    // Held open until the client ends it: only the client's reader decides.
    if (cut) waitFor([&] { return !connectionAlive(connection); }, int(std::chrono::milliseconds(kLimit).count()));
    if (buffer >= 0) close(buffer);
    close(connection);
  });
  StatusClient client;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  int error = -1;
  const ConnId id = client.connect(loopback(), kServicePort, false, &error);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(client.sendCommand(id, 77, kStatus, 0, 0), 0);
  hostileServer.join();
  EXPECT_TRUE(cut.load());
  EXPECT_FALSE(client.answered);
  client.shutdown();
  close(listener);
  EXPECT_EQ(channelObjects(kServicePort), 0);
}

} // namespace
