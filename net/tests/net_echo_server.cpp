// A listening manager for the Python tests: net_echo_server [seconds]
// listens on 127.0.0.1 at a port the system picks, prints "port N" and
// answers every application message with the same head and data (command
// + 1). It ends when standard input closes or after the given seconds (30).

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "net/kl_net_man.h"
#include "net/net_address.h"
#include "utils/system_info.h"
#include "utils/process_start.h"

namespace {

class EchoServer : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &m) override {
    messages.fetch_add(1);
    sendMessage(m.connection, m.requestId, m.command + 1, m.arg1, m.arg2, m.arg3, m.data, m.data ? m.dataLength : 0);
    return 0;
  }
  std::atomic<int> messages{0};
};

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  EchoServer server;
  server.initWithCallback(&server, 2000, 0, 0, 0);
  NetAddress loopback;
  parseAddress(&loopback, "127.0.0.1");
  ConnId id;
  if (server.TNet::listen(loopback, 0, 1, nullptr, &id) != 0) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("port %d\n", server.listenerPort(id));
  std::fflush(stdout);
  const uint32_t start = KUtils::getTickCount();
  while (KUtils::getTickCount() - start < uint32_t(seconds) * 1000u) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  server.shutdown();
  std::printf("messages %d connections %d\n", server.messages.load(), server.connectionCount());
  return 0;
}
