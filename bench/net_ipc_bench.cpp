// Between two processes, in the same run: frames of 3 MB through the shared
// memory against the same frames over the loopback socket, and a 256 MiB
// stream transfer against a plain socket pump of the same bytes. Prints the
// figures and their ratios. Then, over both transports, messages echoed
// while a stream is received into writes of 500 ms each: the time the sends
// took, the echoes that came back and how the stream ended. Last, small
// messages echoed one at a time over both transports: the round trip.
//
// The shared-memory case listens on 127.0.0.1:20207 (one of the service
// ports that may use it): run one instance at a time. With the argument
// "round-trip" only the round trip is measured.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "net/kl_net_man.h"
#include "net/net_address.h"
#include "utils/mem_stream.h"
#include "utils/system_info.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrameBytes = 3000000;
constexpr int kFrames = 200;
constexpr int64_t kStreamBytes = int64_t(256) << 20;
constexpr uint32_t kDataCommand = 10;
constexpr uint32_t kAckCommand = 11;
constexpr uint32_t kEchoCommand = 12; // answered with kEchoCommand + 1
constexpr int kEchoMessages = 30;
constexpr int kSlowStreamBytes = 3000000;
constexpr unsigned kSlowWriteMs = 500;
constexpr int kRoundTrips = 5000;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A stream of zeros that is never stored.
class ZeroStream : public PStream {
public:
  explicit ZeroStream(int64_t length) : length(length) {}
  int open() override { return 0; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int write(const void *, int n, int *written) override {
    position += n;
    if (written) *written = n;
    return 0;
  }
  int read(void *data, int n, int *read) override {
    const int64_t left = length - position;
    const int take = int(left < n ? left : n);
    std::memset(data, 0, size_t(take));
    position += take;
    if (read) *read = take;
    return 0;
  }
  int seek(int64_t p) override {
    position = p;
    return 0;
  }
  int seekCurrent(int64_t o) override { return seek(position + o); }
  int seekFromEnd(int64_t o) override { return seek(length + o); }
  int64_t size() override { return length; }
  int64_t tell() override { return position; }
  int eof() override { return position >= length; }
  int isOpen() override { return 1; }

  int64_t length;
  int64_t position = 0;
};

// A receiving stream that takes its time with every write, as a slow disk.
class SlowZeroStream : public ZeroStream {
public:
  SlowZeroStream() : ZeroStream(0) {}
  int write(const void *data, int n, int *written) override {
    KUtils::sleepMs(kSlowWriteMs);
    return ZeroStream::write(data, n, written);
  }
};

class Peer : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    if (m.command == kDataCommand && messages.fetch_add(1) + 1 == kFrames)
      sendMessage(m.connection, 0, kAckCommand, 0, 0, 0, nullptr, 0);
    if (m.command == kAckCommand) acked.store(true);
    if (m.command == kEchoCommand) sendMessage(m.connection, m.requestId, kEchoCommand + 1, 0, 0, 0, nullptr, 0);
    if (m.command == kEchoCommand + 1) echoes.fetch_add(1);
    return 0;
  }
  // A request's data, when it has any, is the stream's length.
  PStream *openStream(int, const void *data, int length) override {
    if (!serving && slowWrites) return new SlowZeroStream();
    const int64_t size = length >= 4 ? int64_t(readLE32(data)) : kStreamBytes;
    return new ZeroStream(serving ? size : 0);
  }
  void streamDone(const StreamEvent *, PStream *stream, bool failed) override {
    if (!serving) received.store(failed ? -1 : stream->tell());
    delete stream;
  }
  std::atomic<int> messages{0};
  std::atomic<bool> acked{false};
  std::atomic<int64_t> received{0};
  std::atomic<int> echoes{0};
  bool serving = false;
  bool slowWrites = false;
};

// A child process serving on 127.0.0.1:port until its stdin-like pipe closes;
// the port it listens on comes back through the pipe.
pid_t startServer(int port, int *actualPort, int *keepAlive) {
  int ready[2], hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    Peer server;
    server.serving = true;
    server.initWithCallback(&server, 20000, 0, 0, 0);
    const NetAddress loopback{{127, 0, 0, 1}};
    ConnId id;
    int listening = 0;
    if (server.TNet::listen(loopback, port, 1, nullptr, &id) == 0) listening = server.listenerPort(id);
    (void)!write(ready[1], &listening, sizeof listening);
    char byte;
    while (read(hold[0], &byte, 1) > 0) {
    }
    server.shutdown();
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  *actualPort = 0;
  (void)!read(ready[0], actualPort, sizeof *actualPort);
  close(ready[0]);
  *keepAlive = hold[1];
  return child;
}

void stopServer(pid_t child, int keepAlive) {
  close(keepAlive);
  waitpid(child, nullptr, 0);
}

// Seconds for kFrames frames of 3 MB to a server in another process.
double frames(int port, bool *viaSharedMemory) {
  int actual = 0, keep = -1;
  const pid_t child = startServer(port, &actual, &keep);
  if (child < 0 || actual == 0) return -1;
  Peer client;
  client.initWithCallback(&client, 20000, 0, 0, 0);
  const ConnId id = client.connect(NetAddress{{127, 0, 0, 1}}, actual, false, nullptr);
  *viaSharedMemory = client.usesSharedMemory(id);
  const std::string data(size_t(kFrameBytes - 36 - kAppHeadSize), 'f');
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) client.sendMessage(id, 1, kDataCommand, 0, 0, 0, data.data(), int(data.size()));
  while (!client.acked.load()) std::this_thread::yield();
  const double s = seconds(start, Clock::now());
  client.shutdown();
  stopServer(child, keep);
  return s;
}

// Seconds for one 256 MiB stream from a server in another process.
double streamTransfer() {
  int actual = 0, keep = -1;
  const pid_t child = startServer(0, &actual, &keep);
  if (child < 0 || actual == 0) return -1;
  Peer client;
  client.initWithCallback(&client, 20000, 0, 0, 0);
  const ConnId id = client.connect(NetAddress{{127, 0, 0, 1}}, actual, false, nullptr);
  while (client.hostCount() == 0) KUtils::sleepMs(1);
  const auto start = Clock::now();
  client.requestStream(id, 1, 1, nullptr, 0);
  while (client.received.load() == 0) std::this_thread::yield();
  const double s = seconds(start, Clock::now());
  if (client.received.load() != kStreamBytes)
    std::fprintf(stderr, "stream ended at %lld\n", (long long)client.received.load());
  client.shutdown();
  stopServer(child, keep);
  return s;
}

// Messages echoed while a stream is received slowly, through a server in
// another process on port (0: a free one, and so the socket).
void slowStreamWithEchoes(int port) {
  int actual = 0, keep = -1;
  const pid_t child = startServer(port, &actual, &keep);
  if (child < 0 || actual == 0) return;
  Peer client;
  client.slowWrites = true;
  client.initWithCallback(&client, 5000, 0, 0, 0);
  const ConnId id = client.connect(NetAddress{{127, 0, 0, 1}}, actual, false, nullptr);
  const bool viaSharedMemory = client.usesSharedMemory(id);
  while (client.hostCount() == 0) KUtils::sleepMs(1);
  uint8_t length[4];
  writeLE32(length, kSlowStreamBytes);
  client.requestStream(id, 1, 1, length, sizeof length);
  int failedSends = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kEchoMessages; ++i) {
    failedSends += client.sendMessage(id, uint32_t(i), kEchoCommand, 0, 0, 0, nullptr, 0) != 0;
    KUtils::sleepMs(5);
  }
  const double sending = seconds(start, Clock::now());
  // The stream needs a write of 500 ms per chunk; the echoes get 30 s more.
  for (int waited = 0; client.received.load() == 0 && waited < 60000; waited += 10) KUtils::sleepMs(10);
  for (int waited = 0; client.echoes.load() < kEchoMessages && waited < 30000; waited += 10) KUtils::sleepMs(10);
  const int64_t received = client.received.load();
  std::printf("slow stream, %s: %d sends %.3f s (%d failed), %d of %d echoes, stream %s\n",
              viaSharedMemory ? "shared memory" : "socket", kEchoMessages, sending, failedSends, client.echoes.load(),
              kEchoMessages,
              received == kSlowStreamBytes ? "whole"
              : received < 0               ? "failed"
              : received == 0              ? "not ended"
                                           : "short");
  client.shutdown();
  stopServer(child, keep);
}

// Microseconds per round trip of a small message echoed by a server in
// another process, one message at a time (the median of kRoundTrips).
double roundTrip(int port, bool *viaSharedMemory) {
  int actual = 0, keep = -1;
  const pid_t child = startServer(port, &actual, &keep);
  if (child < 0 || actual == 0) return -1;
  Peer client;
  client.initWithCallback(&client, 20000, 0, 0, 0);
  const ConnId id = client.connect(NetAddress{{127, 0, 0, 1}}, actual, false, nullptr);
  *viaSharedMemory = client.usesSharedMemory(id);
  std::vector<double> took;
  took.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips + 100; ++i) {
    const int before = client.echoes.load();
    const auto start = Clock::now();
    if (client.sendMessage(id, uint32_t(i), kEchoCommand, 0, 0, 0, "ping", 4) != 0) break;
    while (client.echoes.load() == before) std::this_thread::yield();
    if (i >= 100) took.push_back(seconds(start, Clock::now()) * 1e6); // the first ones warm up
  }
  client.shutdown();
  stopServer(child, keep);
  if (took.empty()) return -1;
  std::nth_element(took.begin(), took.begin() + long(took.size() / 2), took.end());
  return took[took.size() / 2];
}

// Seconds for the same bytes written by another process into a plain socket.
double socketPump(int64_t total, int block) {
  int pair[2];
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
  (void)pair;
  const pid_t child = fork();
  if (child == 0) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
    std::vector<char> buffer(size_t(block), 'p');
    for (int64_t sent = 0; sent < total;) {
      const ssize_t n = send(s, buffer.data(), size_t(std::min<int64_t>(block, total - sent)), MSG_NOSIGNAL);
      if (n <= 0) _exit(2);
      sent += n;
    }
    close(s);
    _exit(0);
  }
  const int s = accept(listener, nullptr, nullptr);
  std::vector<char> buffer(65000);
  const auto start = Clock::now();
  int64_t got = 0;
  for (ssize_t n; (n = recv(s, buffer.data(), buffer.size(), 0)) > 0;) got += n;
  const double seconds_ = seconds(start, Clock::now());
  close(s);
  close(listener);
  waitpid(child, nullptr, 0);
  return got == total ? seconds_ : -1;
}

} // namespace

int main(int argc, char **argv) {
  setenv("KELO_RT_USE_IPC", "1", 1); // read once per process, before the first connection
  // "round-trip": only the last measurement.
  const bool roundTripOnly = argc > 1 && std::strcmp(argv[1], "round-trip") == 0;
  if (!roundTripOnly) {
    const double mb = double(kFrameBytes) * kFrames / 1e6;
    bool shm = false, tcp = true;
    const double viaShm = frames(20207, &shm);
    const double viaSocket = frames(0, &tcp);
    std::printf("3 MB frames x %d: shared memory %.3f s (%.0f MB/s, %s), socket %.3f s (%.0f MB/s, %s), ratio %.2f\n",
                kFrames, viaShm, mb / viaShm, shm ? "channel" : "NOT the channel", viaSocket, mb / viaSocket,
                tcp ? "NOT the socket" : "socket", viaSocket / viaShm);
    const double stream = streamTransfer();
    const double pump = socketPump(kStreamBytes, 1000000);
    const double mib = double(kStreamBytes) / 1e6;
    std::printf("256 MiB: stream transfer %.3f s (%.0f MB/s), socket pump %.3f s (%.0f MB/s), ratio %.2f\n", stream,
                mib / stream, pump, mib / pump, stream / pump);
    slowStreamWithEchoes(0);
    slowStreamWithEchoes(20207);
  }
  bool shmTrip = false, tcpTrip = true;
  const double tripShm = roundTrip(20207, &shmTrip);
  const double tripSocket = roundTrip(0, &tcpTrip);
  std::printf("round trip of a small message (median of %d): shared memory %.1f us (%s), socket %.1f us (%s)\n",
              kRoundTrips, tripShm, shmTrip ? "channel" : "NOT the channel", tripSocket,
              tcpTrip ? "NOT the socket" : "socket");
  return 0;
}
