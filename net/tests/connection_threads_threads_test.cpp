// The threads that carry sockets: what the parser hears from connect jobs,
// the end of a stream, the dispatch queue that rotates accepted connections,
// and the UDP listener.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection_threads.h"
#include "net/ipc_channel.h"
#include "net/kl_net_man.h"
#include "net/queue_parser.h"
#include "net/socket_errors.h"
#include "net/tests/net_test_support.h"
#include "utils/system_info.h"
#include "utils/thread_manager.h"

using namespace nettest;

namespace {

// A parser that writes down, in order, what it is told.
class EventParser : public PQueueParser {
public:
  int onConnected(ConnId id, int, PChop *) override { return note("connected", id); }
  int onClosed(ConnId id, int, PChop *) override { return note("closed", id); }
  int onData(const uint8_t *m, int length, ConnId id, PChop *, const NetAddress &) override {
    note("data:" + std::to_string(length), id);
    if (length >= kFrameHeaderSize + kAppHeadSize) {
      std::lock_guard<std::mutex> hold(mutex);
      payloads.push_back(std::string(reinterpret_cast<const char *>(m) + 32 + 28, size_t(length - 60)));
    }
    return 0;
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
  size_t count(const std::string &what) {
    std::lock_guard<std::mutex> hold(mutex);
    size_t n = 0;
    for (auto &e : events) n += e == what;
    return n;
  }
  std::vector<std::string> data() {
    std::lock_guard<std::mutex> hold(mutex);
    return payloads;
  }
  std::vector<ConnId> ids() {
    std::lock_guard<std::mutex> hold(mutex);
    return idList;
  }

private:
  int note(const std::string &what, ConnId id) {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back(what);
    idList.push_back(id);
    return 0;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> payloads;
  std::vector<ConnId> idList;
};

struct Plain : KLNetMan {};

// The pool of the process, except that it can be told to have no thread to
// spare: then startAsync refuses, and runAsync runs the job on the caller,
// as the pool does when it cannot start a thread.
class RefusingPool : public KUtils::ThreadManager {
public:
  RefusingPool() : pool(KUtils::newThreadManager()) {}
  ~RefusingPool() override { KUtils::deleteThreadManager(pool); }
  void terminateThreads(bool force) override { pool->terminateThreads(force); }
  int run(int n, KUtils::MultiThreaded *job, KUtils::ProgressCallback *progress, bool count) override {
    return pool->run(n, job, progress, count);
  }
  void setLowPriority(bool low) override { pool->setLowPriority(low); }
  int runAsync(KUtils::ThreadProcedure *proc, void *data) override {
    if (!refusing.load()) return pool->runAsync(proc, data);
    proc->run(data);
    return 0;
  }
  int startAsync(KUtils::ThreadProcedure *proc, void *data) override {
    if (refusing.load()) {
      refusals.fetch_add(1);
      return -1;
    }
    if (cap.load() <= 0) return pool->startAsync(proc, data);
    // At most cap jobs at once, as under a limit on threads.
    if (running.fetch_add(1) >= cap.load()) {
      running.fetch_sub(1);
      refusals.fetch_add(1);
      return -1;
    }
    Job *job = new Job{proc, data, this};
    if (pool->startAsync(&counted, job) == 0) return 0;
    running.fetch_sub(1);
    delete job;
    return -1;
  }
  void setStackSize(int bytes) override { pool->setStackSize(bytes); }
  void setIdleLifetime(int ms) override { pool->setIdleLifetime(ms); }
  int getThreadIndex() override { return pool->getThreadIndex(); }

  std::atomic<bool> refusing{false};
  std::atomic<int> refusals{0};
  // Set before the first job: 0 for no limit.
  std::atomic<int> cap{0};

private:
  struct Job {
    KUtils::ThreadProcedure *proc;
    void *data;
    RefusingPool *owner;
  };
  struct Counted : KUtils::ThreadProcedure {
    int run(void *data) override {
      Job *job = static_cast<Job *>(data);
      const int rc = job->proc->run(job->data);
      job->owner->running.fetch_sub(1);
      delete job;
      return rc;
    }
  };
  KUtils::ThreadManager *pool;
  Counted counted;
  std::atomic<int> running{0};
};

} // namespace

TEST(Listener, AConnectionWithoutAThreadIsClosedAndTheListenerServesOn) {
  RefusingPool *pool = new RefusingPool();
  Plain server;
  server.init(pool, 1000, 0, 0, 0);
  EventParser *parser = new EventParser();
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, parser, &listener), 0);
  const int port = server.listenerPort(listener);
  // No thread to spare: the peer is turned away (it does not stay with the
  // listener, which would then serve nobody while the peer says nothing).
  pool->refusing.store(true);
  const int idle = rawConnect(port);
  ASSERT_GE(idle, 0);
  pollfd p{idle, POLLIN, 0};
  char c;
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  EXPECT_EQ(recv(idle, &c, 1, 0), 0);
  EXPECT_EQ(parser->count("connected"), 0u);
  // Nor can a connect or a listen run its job on the caller.
  ConnId id;
  EXPECT_EQ(server.connectTo(loopback(), port, ConnectionRecord::kStream, nullptr, &id, 5000),
            kErrCouldNotCreateThread);
  EXPECT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, nullptr, &id), kErrCouldNotCreateThread);
  // Threads again: the listener serves the next peer.
  pool->refusing.store(false);
  const int next = rawConnect(port);
  ASSERT_GE(next, 0);
  sendAll(next, frameBytes(1002, appPayload(1, 2, "served")));
  EXPECT_TRUE(waitFor([&] { return parser->data().size() == 1; }, 60000));
  close(idle);
  close(next);
  server.shutdown();
  KUtils::deleteThreadManager(pool);
  parser->decRefCount();
}

TEST(Listener, AtTheThreadLimitANewPeerTakesTheThreadOfThePeerIdleLongest) {
  RefusingPool *pool = new RefusingPool();
  // The listener and two connections: a third has no thread of its own.
  pool->cap.store(3);
  Plain server;
  server.init(pool, 1000, 0, 0, 0);
  EventParser *parser = new EventParser();
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, parser, &listener), 0);
  const int port = server.listenerPort(listener);
  // Two peers that asked once and wait.
  const int first = rawConnect(port);
  ASSERT_GE(first, 0);
  sendAll(first, frameBytes(1002, appPayload(1, 2, "first")));
  ASSERT_TRUE(waitFor([&] { return parser->data().size() == 1; }, 60000));
  const int second = rawConnect(port);
  ASSERT_GE(second, 0);
  sendAll(second, frameBytes(1002, appPayload(2, 2, "second")));
  ASSERT_TRUE(waitFor([&] { return parser->data().size() == 2; }, 60000));
  // A new peer is served on its first connection: the one idle longest
  // gives its thread up for it (turned away instead, every new client would
  // find the threads held by peers that only wait).
  const int third = rawConnect(port);
  ASSERT_GE(third, 0);
  sendAll(third, frameBytes(1002, appPayload(3, 2, "third")));
  EXPECT_TRUE(waitFor([&] { return parser->data().size() == 3; }, 60000)) << pool->refusals.load();
  pollfd p{first, POLLIN, 0};
  char c;
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  EXPECT_EQ(recv(first, &c, 1, 0), 0);
  EXPECT_TRUE(connectionAlive(second));
  EXPECT_TRUE(connectionAlive(third));
  close(first);
  close(second);
  close(third);
  server.shutdown();
  KUtils::deleteThreadManager(pool);
  parser->decRefCount();
}

TEST(DispatchQueue, APoolWithoutThreadsMakesConnectionsWaitAndTheListenerServesOn) {
  RefusingPool *pool = new RefusingPool();
  Plain server;
  server.init(pool, 1000, 100, 0, 2);
  EventParser *parser = new EventParser();
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, parser, &listener), 0);
  const int port = server.listenerPort(listener);
  // While the pool has no thread, peers wait in the queue (each refusal is
  // asked again later), and the listener keeps taking them.
  pool->refusing.store(true);
  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(rawConnect(port));
  ASSERT_TRUE(waitFor([&] { return server.getDispatchQueue()->waitingCount() == 3; }, 60000));
  ASSERT_TRUE(waitFor([&] { return pool->refusals.load() > 10; }, 60000));
  EXPECT_EQ(server.getDispatchQueue()->state(), DispatchQueue::kRunning);
  EXPECT_EQ(server.connectionCount(), 0);
  pool->refusing.store(false);
  for (int s : peers) sendAll(s, frameBytes(1002, appPayload(1, 2, "waited")));
  EXPECT_TRUE(waitFor([&] { return parser->data().size() == 2; }, 60000)); // two at a time
  const int late = rawConnect(port);
  ASSERT_GE(late, 0);
  for (int s : peers) close(s);
  sendAll(late, frameBytes(1002, appPayload(1, 2, "late")));
  EXPECT_TRUE(waitFor([&] { return parser->data().size() == 4; }, 60000));
  close(late);
  server.shutdown();
  KUtils::deleteThreadManager(pool);
  parser->decRefCount();
}

TEST(ConnectJobs, RefusedConnectRegistersNothing) {
  Plain manager;
  manager.init(nullptr, 1000, 0, 0, 0);
  EventParser *parser = new EventParser();
  RawListener notListening(false);
  ConnId id(9, 9);
  EXPECT_EQ(manager.connectTo(loopback(), notListening.port, ConnectionRecord::kStream, parser, &id, 5000),
            kErrConnectionRefused);
  EXPECT_TRUE(isNoConnection(id));
  EXPECT_EQ(manager.connectionCount(), 0);
  EXPECT_TRUE(parser->list().empty());
  manager.shutdown();
  parser->decRefCount();
}

TEST(ConnectJobs, ParserHearsTheConnectionFirstAndTheCloseLast) {
  Plain manager;
  manager.init(nullptr, 1000, 0, 0, 0);
  EventParser *parser = new EventParser();
  RawListener peer;
  ConnId id;
  ASSERT_EQ(manager.connectTo(loopback(), peer.port, ConnectionRecord::kStream, parser, &id, 5000), 0);
  // Told before connectTo returned.
  EXPECT_EQ(parser->list(), std::vector<std::string>{"connected"});
  EXPECT_EQ(manager.connectionCount(), 1);
  int port = 0;
  EXPECT_EQ(manager.peerPort(id), peer.port);
  EXPECT_EQ(manager.localAddress(id, &port).octet[0], 127u);
  EXPECT_GT(port, 0);
  const int s = peer.accept();
  sendAll(s, frameBytes(1002, appPayload(1, 2, "whole")));
  const auto frame = frameBytes(1002, appPayload(1, 2, "cut short"));
  sendAll(s, frame.data(), 20);
  KUtils::sleepMs(100);
  close(s); // the peer closes: the 20 bytes of a cut frame are no message; then the close
  ASSERT_TRUE(waitFor([&] { return parser->count("closed") == 1; }));
  EXPECT_EQ(parser->list(), (std::vector<std::string>{"connected", "data:" + std::to_string(32 + 28 + 5), "closed"}));
  EXPECT_TRUE(waitFor([&] { return manager.connectionCount() == 0; }));
  manager.shutdown();
  parser->decRefCount();
}

TEST(DispatchQueue, ServesAtMostMaxActiveAndRotatesIdleConnections) {
  Plain server;
  // A receive time-out and a queue size: accepted connections go through the queue.
  server.init(nullptr, 1000, 100, 0, 2);
  EventParser *parser = new EventParser();
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, parser, &listener), 0);
  ASSERT_NE(server.getDispatchQueue(), nullptr);
  const int port = server.listenerPort(listener);
  const int a = rawConnect(port);
  const int b = rawConnect(port);
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 2; }));
  // The first message of a tells the parser its id.
  sendAll(a, frameBytes(1002, appPayload(1, 2, "a1")));
  ASSERT_TRUE(waitFor([&] { return parser->data().size() == 1; }));
  const ConnId idA = parser->ids().back();
  // Half a frame from a, then a third connection that must wait.
  const auto frame = frameBytes(1002, appPayload(1, 2, "a2 in two halves"));
  sendAll(a, frame.data(), 30);
  const int c = rawConnect(port);
  // (Queued at once; the first connection is parked only after three idle passes.)
  ASSERT_TRUE(waitFor([&] { return server.getDispatchQueue()->waitingCount() == 1; }));
  EXPECT_EQ(server.connectionCount(), 2);
  // a and b stay idle: after more than three idle passes one is parked and c is served.
  ASSERT_TRUE(waitFor([&] { return server.connectionCount() == 3; }));
  sendAll(c, frameBytes(1002, appPayload(1, 2, "c1")));
  ASSERT_TRUE(waitFor([&] { return parser->data().size() == 2; }));
  // The rest of a's frame: a keeps its id and its buffered half, whenever it is served again.
  sendAll(a, frame.data() + 30, frame.size() - 30);
  ASSERT_TRUE(waitFor([&] { return parser->data().size() == 3; }));
  EXPECT_EQ(parser->data()[2], "a2 in two halves");
  EXPECT_EQ(parser->ids().back(), idA);
  EXPECT_LE(server.getDispatchQueue()->activeCount(), 2);
  close(a);
  close(b);
  close(c);
  EXPECT_TRUE(waitFor([&] { return server.connectionCount() == 0; }));
  server.shutdown();
  parser->decRefCount();
}

TEST(DispatchQueue, StopClosesTheWaitingConnections) {
  Plain server;
  server.init(nullptr, 1000, 5000, 0, 1);
  ConnId listener;
  ASSERT_EQ(server.TNet::listen(loopback(), 0, ConnectionRecord::kStream, nullptr, &listener), 0);
  const int port = server.listenerPort(listener);
  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(rawConnect(port));
  ASSERT_TRUE(waitFor([&] { return server.getDispatchQueue()->waitingCount() == 2 && server.connectionCount() == 1; }));
  server.closeConnection(listener);
  server.getDispatchQueue()->stop(true);
  EXPECT_EQ(server.getDispatchQueue()->state(), DispatchQueue::kNotRunning);
  EXPECT_TRUE(server.getDispatchQueue()->isEmpty());
  // The two that waited were closed; the served one is still there.
  int ended = 0;
  for (int s : peers) {
    pollfd p{s, POLLIN, 0};
    char ch;
    if (poll(&p, 1, 500) > 0 && recv(s, &ch, 1, MSG_DONTWAIT) == 0) ++ended;
  }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(server.connectionCount(), 1);
  for (int s : peers) close(s);
  server.shutdown();
}

TEST(UdpListener, TakesDatagramsUpTo512BytesAndSurvivesOthers) {
  // All traffic stays on loopback: the broadcast channel goes to KELO_DR_SUBNET.
  setenv("KELO_DR_SUBNET", "127.0.0.1", 1);
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in;
  makeSockAddr(127, 0, 0, 1, 0, &in);
  bind(probe, reinterpret_cast<sockaddr *>(&in), sizeof in);
  socklen_t n = sizeof in;
  getsockname(probe, reinterpret_cast<sockaddr *>(&in), &n);
  const int udpPort = ntohs(in.sin_port);
  close(probe);

  struct Collector : KLNetMan, NMCallback {
    int onMessage(const AppMessage &m) override {
      // The port was free a moment ago and other programs may be using the loopback too: only
      // this test's commands are counted.
      if (m.command < 300 || m.command > 303) return 0;
      std::lock_guard<std::mutex> hold(mutex);
      got.push_back(m);
      got.back().data = nullptr;
      return 0;
    }
    size_t count() {
      std::lock_guard<std::mutex> hold(mutex);
      return got.size();
    }
    // A copy, taken under the lock: the listener thread may be adding to the list.
    AppMessage message(size_t i) {
      std::lock_guard<std::mutex> hold(mutex);
      return got.at(i);
    }
    std::mutex mutex;
    std::vector<AppMessage> got;
  } receiver, sender;
  receiver.initWithCallback(&receiver, 1000, 0, 0, udpPort);
  sender.initWithCallback(&sender, 1000, 0, 0, udpPort);
  int error = -1;
  EXPECT_EQ(receiver.listenUdp(&error), broadcastConnection());
  EXPECT_EQ(error, 0);

  EXPECT_EQ(sender.broadcastCommand(5, 300, 1, 2, 3), 0);
  ASSERT_TRUE(waitFor([&] { return receiver.count() == 1; }));
  EXPECT_EQ(receiver.message(0).command, 300u);
  EXPECT_EQ(receiver.message(0).flag, 2u);
  EXPECT_EQ(receiver.message(0).connection, broadcastConnection());
  EXPECT_EQ(receiver.message(0).source.address.octet[0], 127u);

  // A datagram over 512 bytes and an empty one are dropped; the listener goes on.
  const int raw = socket(AF_INET, SOCK_DGRAM, 0);
  makeSockAddr(127, 0, 0, 1, udpPort, &in);
  const auto big = frameBytes(1002, appPayload(1, 301, std::string(600, 'b')));
  sendto(raw, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
  sendto(raw, "", 0, 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
  const auto exact = frameBytes(1002, appPayload(1, 302, std::string(512 - 36 - 28, 'e')));
  ASSERT_EQ(exact.size(), 512u);
  sendto(raw, exact.data(), exact.size(), 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
  ASSERT_TRUE(waitFor([&] { return receiver.count() == 2; }));
  EXPECT_EQ(receiver.message(1).command, 302u);
  EXPECT_EQ(receiver.message(1).dataLength, 512 - 36 - 28);
  // A frame in two datagrams (here from two senders) is not put together:
  // each datagram is read on its own, and its unfinished rest dropped.
  const auto split = frameBytes(1002, appPayload(1, 301, "spliced"));
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(raw, split.data(), 40, 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
  sendto(other, split.data() + 40, split.size() - 40, 0, reinterpret_cast<sockaddr *>(&in), sizeof in);
  close(other);
  EXPECT_EQ(sender.broadcastCommand(6, 303, 0, 0, 0), 0);
  ASSERT_TRUE(waitFor([&] { return receiver.count() >= 3; }));
  EXPECT_EQ(receiver.count(), 3u);
  EXPECT_EQ(receiver.message(2).command, 303u);
  close(raw);
  EXPECT_EQ(receiver.listenerCount(), 1);
  receiver.shutdown();
  sender.shutdown();
  EXPECT_EQ(receiver.listenerCount(), 0);
  unsetenv("KELO_DR_SUBNET");
}
