// Framed messages between two network managers over loopback, against a
// plain socket pump that moves the same bytes in the same block sizes, in
// the same run; and the time to feed blocks of garbage to a chopper, which
// must grow linearly with the amount.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "net/kl_net_man.h"
#include "net/net_address.h"
#include "utils/system_info.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Manager and callback in one object: managers() hands each Counter to its own initWithCallback,
// so what arrives at a Counter is counted in that same object. The counts are atomic because
// managers() polls them while messages are still coming in.
class Counter : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    bytes.fetch_add(uint64_t(m.dataLength));
    messages.fetch_add(1);
    return 0;
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> messages{0};
};

struct Result {
  double seconds;
  int messages;
  uint64_t bytes; // on the wire
};

// Sends count messages from client to server and stops the clock when the server's callback has
// seen the last one, so delivery is timed and not just the queueing of sends. The clock starts
// only once the server reports a host, which keeps connection setup out of the figure.
Result managers(int payload, int count) {
  Counter server, client;
  server.initWithCallback(&server, 20000, 0, 0, 0);
  client.initWithCallback(&client, 20000, 0, 0, 0);
  NetAddress loopback;
  parseAddress(&loopback, "127.0.0.1");
  ConnId listener;
  server.TNet::listen(loopback, 0, 1, nullptr, &listener);
  const ConnId id = client.connect(loopback, server.listenerPort(listener), false, nullptr);
  while (server.hostCount() == 0) KUtils::sleepMs(1);
  const std::string data(size_t(payload), 'd');
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) client.sendMessage(id, 1, 2, 0, 0, 0, data.data(), payload);
  while (server.messages.load() < count) std::this_thread::yield();
  const auto end = Clock::now();
  client.shutdown();
  server.shutdown();
  // The byte count is computed, not measured: payload plus application head plus frame overhead,
  // the same sum compare() passes to pump() as its block size.
  return {seconds(start, end), count, uint64_t(count) * uint64_t(payload + kAppHeadSize + kFrameOverhead)};
}

// The same bytes, block by block, through a loopback TCP connection with no
// framing and no manager: a writer thread and a reader.
Result pump(int block, int count) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port stays zero from the initialiser, so bind picks a free one; getsockname then writes it
  // into the same struct, which connect uses below.
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr *>(&in), sizeof in);
  socklen_t n = sizeof in;
  getsockname(listener, reinterpret_cast<sockaddr *>(&in), &n);
  ::listen(listener, 1);
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake from the
  // listen backlog.
  connect(writer, reinterpret_cast<sockaddr *>(&in), sizeof in);
  const int reader = accept(listener, nullptr, nullptr);
  const int one = 1;
  // Without this, Nagle's algorithm could hold back small blocks until earlier ones are
  // acknowledged.
  setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const uint64_t total = uint64_t(block) * uint64_t(count);
  std::vector<char> bytes(size_t(block), 'p');
  const auto start = Clock::now();
  // Writing needs its own thread: once the socket buffers are full, send blocks until the reader
  // drains them.
  std::thread sendThread([&] {
    for (int i = 0; i < count; ++i) {
      size_t off = 0;
      while (off < bytes.size()) {
        const size_t piece = std::min<size_t>(64000, bytes.size() - off);
        off += size_t(send(writer, bytes.data() + off, piece, MSG_NOSIGNAL));
      }
    }
  });
  std::vector<char> buffer(65000);
  uint64_t got = 0;
  // TCP keeps no block boundaries, so the end is found by counting bytes, not reads.
  while (got < total) {
    const ssize_t k = recv(reader, buffer.data(), buffer.size(), 0);
    if (k <= 0) break;
    got += uint64_t(k);
  }
  const auto end = Clock::now();
  sendThread.join();
  close(writer);
  close(reader);
  close(listener);
  return {seconds(start, end), count, total};
}

void compare(const char *name, int payload, int count) {
  const Result framed = managers(payload, count);
  const Result plain = pump(payload + kAppHeadSize + kFrameOverhead, count);
  const double fm = framed.messages / framed.seconds, pm = plain.messages / plain.seconds;
  const double fmb = framed.bytes / framed.seconds / 1e6, pmb = plain.bytes / plain.seconds / 1e6;
  // Both sides move equal bytes per message, so this ratio of message rates holds for MB/s too;
  // above 1 the managers are faster.
  std::printf("%-18s managers %10.0f msg/s %9.1f MB/s | plain pump %10.0f msg/s %9.1f MB/s | ratio %.2f\n", name, fm,
              fmb, pm, pmb, fm / pm);
}

double garbageSeconds(int blocks) {
  struct Quiet : PQueueParser {
    int onBadData(const uint8_t *, int, ConnId, PChop *) override { return -1; }
  } parser;
  // One chopper takes all the blocks, so any cost that builds up from feed to feed shows in the
  // total. It is declared after the parser it points to and is therefore destroyed first.
  PQueueChop chop;
  chop.parser = &parser;
  std::vector<uint8_t> block(65536, 0x5A);
  const auto start = Clock::now();
  for (int i = 0; i < blocks; ++i) chop.feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress());
  return seconds(start, Clock::now());
}

} // namespace

int main() {
  compare("64-byte payloads", 64, 100000);
  compare("1 MiB payloads", 1 << 20, 1000);
  // Eight times the data, 4 MiB against 32 MiB: linear cost gives a ratio near 8, quadratic cost
  // one near 64.
  const double small = garbageSeconds(64), large = garbageSeconds(512);
  std::printf("garbage: 64 blocks of 64 KiB %.4f s, 512 blocks %.4f s, ratio %.2f (linear: 8)\n", small, large,
              large / small);
  return 0;
}
