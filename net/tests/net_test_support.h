#pragma once

// Plain sockets and frames for the network tests: a peer that is not a
// manager, so that what a manager sends and accepts is seen byte for byte;
// and the lock of the service ports.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "net/net_address.h"
#include "net/net_types.h"
#include "utils/debug_output.h"

namespace nettest {

// What a handler saw, message by message, of whether the connection a message
// came on showed its peer as waiting between frames (TNet::waitsBetweenFrames,
// passed in as asked at the time).
class IdleWhileHandledLog {
public:
  void note(ConnId id, bool waits) {
    std::lock_guard<std::mutex> hold(mutex);
    connection = id;
    seen.push_back(waits);
  }
  size_t count() {
    std::lock_guard<std::mutex> hold(mutex);
    return seen.size();
  }
  std::vector<bool> seenWaiting() {
    std::lock_guard<std::mutex> hold(mutex);
    return seen;
  }
  ConnId lastConnection() {
    std::lock_guard<std::mutex> hold(mutex);
    return connection;
  }

private:
  std::mutex mutex;
  ConnId connection;
  std::vector<bool> seen;
};

// How long a wait for something that must come may take. It only ends a
// failing test, so it is far beyond what a loaded two-core machine, or a
// sanitizer's build, ever needs; a test never waits it out when all is well.
constexpr int kWaitLimitMs = 120000;

// This user's channel objects in /dev/shm of a service port. The port is the machine's
// one: only a test that holds its lock may count its objects.
inline std::vector<std::string> channelObjectNames(int port) {
  const std::string marker = "_" + std::to_string(port) + "." + std::to_string(geteuid()) + ".";
  std::vector<std::string> names;
  DIR *dir = opendir("/dev/shm");
  while (dirent *e = dir ? readdir(dir) : nullptr)
    if (std::string(e->d_name).find(marker) != std::string::npos) names.push_back(e->d_name);
  if (dir) closedir(dir);
  return names;
}

inline NetAddress loopback() {
  NetAddress a;
  parseAddress(&a, "127.0.0.1");
  return a;
}

// A TCP socket on 127.0.0.1 at a port the system picks; listening unless asked not to.
struct RawListener {
  explicit RawListener(bool listening = true) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in);
    socklen_t n = sizeof in;
    getsockname(fd, reinterpret_cast<sockaddr *>(&in), &n);
    port = ntohs(in.sin_port);
    if (listening) ::listen(fd, 16);
  }
  ~RawListener() { close(fd); }
  // An accepted socket within ms, or -1.
  int accept(int ms = kWaitLimitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd;
  int port;
};

inline int rawConnect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(uint16_t(port));
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&in), sizeof in) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline std::vector<uint8_t> frameBytes(uint32_t type, const std::vector<uint8_t> &payload, uint32_t sequence = 1,
                                       uint32_t param = 0) {
  std::vector<uint8_t> out(payload.size() + kFrameOverhead);
  FrameHeader h;
  h.type = type;
  h.param = param;
  h.sequence = sequence;
  writeFrame(out.data(), h, payload.data(), uint32_t(payload.size()));
  return out;
}

inline std::vector<uint8_t> appPayload(uint32_t requestId, uint32_t command, const std::string &data = "",
                                       uint32_t flag = 0) {
  std::vector<uint8_t> p(28 + data.size());
  const uint32_t words[7] = {requestId, command, 0, 0, 0, 0, flag};
  for (int i = 0; i < 7; ++i) writeLE32(p.data() + 4 * i, words[i]);
  std::memcpy(p.data() + 28, data.data(), data.size());
  return p;
}

inline bool sendAll(int s, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

inline bool sendAll(int s, const std::vector<uint8_t> &bytes) { return sendAll(s, bytes.data(), bytes.size()); }

// Reads one whole frame within ms: header words and payload. False on a close or time-out.
struct RawFrame {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

inline bool readExactly(int s, void *out, size_t n, int ms) {
  char *p = static_cast<char *>(out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (n > 0) {
    const int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd pf{s, POLLIN, 0};
    if (poll(&pf, 1, left) <= 0) return false;
    const ssize_t k = recv(s, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

inline bool readFrame(int s, RawFrame *f, int ms = kWaitLimitMs) {
  uint8_t head[32];
  if (!readExactly(s, head, 32, ms)) return false;
  if (readLE32(head) != MSG_START_TAG) return false;
  f->header = readFrameHeader(head);
  f->payload.resize(f->header.length);
  if (f->header.length && !readExactly(s, f->payload.data(), f->header.length, ms)) return false;
  uint8_t end[4];
  return readExactly(s, end, 4, ms) && readLE32(end) == MSG_END_TAG;
}

// The service ports (20206, 20207, 20214) are one per machine: a test that
// listens on one holds this lock, which the tests of other checkouts (and the
// Python tests) take too, so that their runs wait for each other.
class ServicePortLock {
public:
  ServicePortLock() {
    const std::string path = "/tmp/kelo-dr-service-ports-" + std::to_string(geteuid()) + ".lock";
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~ServicePortLock() {
    if (fd >= 0) close(fd);
  }
  ServicePortLock(const ServicePortLock &) = delete;
  ServicePortLock &operator=(const ServicePortLock &) = delete;
  bool held() const { return fd >= 0; }

private:
  int fd = -1;
};

// Waits until the condition holds, up to ms; its last value.
inline bool waitFor(const std::function<bool()> &condition, int ms = kWaitLimitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every debug line of the process while it lives (where the library writes
// why a connection ended).
class DebugLines {
public:
  DebugLines() { KUtils::setDebugOutputHook(&DebugLines::take, this); }
  ~DebugLines() { KUtils::setDebugOutputHook(nullptr, nullptr); }
  DebugLines(const DebugLines &) = delete;
  DebugLines &operator=(const DebugLines &) = delete;
  std::string all() {
    std::lock_guard<std::mutex> hold(mutex);
    return text;
  }

private:
  static void take(const char *line, void *user) {
    auto *self = static_cast<DebugLines *>(user);
    std::lock_guard<std::mutex> hold(self->mutex);
    self->text += line;
  }
  std::mutex mutex;
  std::string text;
};

} // namespace nettest
