#include "net/ipc_channel.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/console.h"
#include "net/frame.h"
#include "utils/debug_output.h"
#include "utils/program_options.h"

namespace {

int decisionValue() {
  static const int value = [] {
    // A whole number: "1" turns the channel on; "yes" or "1x" is no setting (off).
    const char *text = std::getenv("KELO_RT_USE_IPC");
    long long v = 0;
    return text && KUtils::readIntegerValue(text, INT_MIN, INT_MAX, &v) == KUtils::ValueReading::Taken ? int(v) : 0;
  }();
  return value;
}

const char *const kStems[3] = {"TNetIPCBuffer", "TNetDataReadyEvent", "TNetBufferBusyEvent"};

// The local TCP ports of this machine's sockets on 127.0.0.1 (or any
// address), where a connecting side binds, as /proc/net/tcp lists them:
// true for a port with a socket that still stands for a connection or a
// listener, false for one with only sockets that no process holds any more:
// TIME_WAIT (6) or CLOSE (7) entries, and orphans (inode 0), which is what
// the connection of a process killed in the middle of it leaves for a while.
// A socket on another address says nothing of the loopback port: a new
// connecting side may hold that port while an old connection of another
// address waits out its TIME_WAIT there.
// One entry of /proc/net/tcp: "sl: local:port remote:port state tx:rx tr:when retr uid
// timeout inode ...", the addresses, ports and state in hexadecimal. False for a line of
// another form (a field cut short or not wholly a number), which then says nothing.
bool readTcpEntry(const char *line, unsigned *address, unsigned *port, unsigned *state, unsigned long long *inode) {
  std::vector<std::string_view> fields;
  for (const char *p = line; *p;) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    if (p != start) fields.emplace_back(start, size_t(p - start));
  }
  if (fields.size() < 10) return false;
  const std::string_view local = fields[1];
  const size_t colon = local.find(':');
  unsigned long long a = 0, lp = 0, st = 0, in = 0;
  using KUtils::ValueReading;
  if (colon == std::string_view::npos ||
      KUtils::readUnsignedField(local.substr(0, colon), 16, UINT32_MAX, &a) != ValueReading::Taken ||
      KUtils::readUnsignedField(local.substr(colon + 1), 16, 65535, &lp) != ValueReading::Taken ||
      KUtils::readUnsignedField(fields[3], 16, 255, &st) != ValueReading::Taken ||
      KUtils::readUnsignedField(fields[9], 10, ULLONG_MAX, &in) != ValueReading::Taken)
    return false;
  *address = unsigned(a);
  *port = unsigned(lp);
  *state = unsigned(st);
  *inode = in;
  return true;
}

std::map<unsigned, bool> listedPorts() {
  std::map<unsigned, bool> ports;
  FILE *f = std::fopen("/proc/net/tcp", "r");
  if (!f) return ports;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) line[0] = 0; // the heading
  while (std::fgets(line, sizeof line, f)) {
    unsigned address = 0, port = 0, state = 0;
    unsigned long long inode = 0;
    // The address as the kernel's word is written: 0100007F is 127.0.0.1.
    if (readTcpEntry(line, &address, &port, &state, &inode) && (address == htonl(INADDR_LOOPBACK) || address == 0))
      ports[port] = ports[port] || (state != 6 && state != 7 && inode != 0);
  }
  std::fclose(f);
  return ports;
}

// Whether the connection that used this local port has ended: no listed
// socket stands for it, and (when none is listed at all) no socket holds the
// port bound either, as a connecting side does between making its channels
// and connecting.
bool connectionEnded(unsigned port, const std::map<unsigned, bool> &listed) {
  const auto found = listed.find(port);
  if (found != listed.end()) return !found->second;
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(uint16_t(port));
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(probe, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
  ::close(probe);
  return free;
}

} // namespace

unsigned ipcClientPortOf(const char *entry, int port, unsigned uid, std::string *name) {
  if (std::strncmp(entry, "sem.", 4) == 0) entry += 4;
  for (const char *stem : kStems) {
    const size_t n = std::strlen(stem);
    if (std::strncmp(entry, stem, n) != 0) continue;
    // "<channel>_<service port>.<owner>.<client port>", each wholly a number.
    const std::string_view rest(entry + n);
    const size_t underscore = rest.find('_'), dot = rest.find('.', underscore), last = rest.find('.', dot + 1);
    if (underscore == std::string_view::npos || dot == std::string_view::npos || last == std::string_view::npos)
      continue;
    unsigned long long channel = 0, servicePort = 0, owner = 0, client = 0;
    using KUtils::ValueReading;
    if (KUtils::readUnsignedField(rest.substr(0, underscore), 10, 1, &channel) == ValueReading::Taken &&
        KUtils::readUnsignedField(rest.substr(underscore + 1, dot - underscore - 1), 10, 65535, &servicePort) ==
            ValueReading::Taken &&
        KUtils::readUnsignedField(rest.substr(dot + 1, last - dot - 1), 10, UINT_MAX, &owner) == ValueReading::Taken &&
        KUtils::readUnsignedField(rest.substr(last + 1), 10, 65535, &client) == ValueReading::Taken &&
        servicePort == unsigned(port) && owner == uid && client > 0) {
      if (name) *name = entry;
      return unsigned(client);
    }
  }
  return 0;
}

int removeStaleIpcObjects(int port) {
  DIR *dir = opendir("/dev/shm");
  if (!dir) return 0;
  const unsigned uid = unsigned(geteuid());
  const std::map<unsigned, bool> listed = listedPorts();
  std::set<unsigned> removed;
  while (dirent *entry = readdir(dir)) {
    std::string name;
    const unsigned client = ipcClientPortOf(entry->d_name, port, uid, &name);
    if (!client || (!removed.count(client) && !connectionEnded(client, listed))) continue;
    if (std::strncmp(name.c_str(), kStems[0], std::strlen(kStems[0])) == 0)
      SharedMemory::unlinkName(name.c_str());
    else
      NamedEvent::unlinkName(name.c_str());
    removed.insert(client);
  }
  closedir(dir);
  if (!removed.empty())
    netDebugConsole().printfln("IpcChannel - removed the channels of %d ended connection(s)", int(removed.size()));
  return int(removed.size());
}

bool useSharedMemory(const NetAddress &address, int port) {
  return decisionValue() != 0 && peerMayUseSharedMemory(address, port);
}

bool peerMayUseSharedMemory(const NetAddress &address, int port) {
  if (port != 20206 && port != 20207 && port != 20214) return false;
  const NetAddress loopback{{127, 0, 0, 1}};
  return address.isZero() || address == loopback;
}

IpcChannel::IpcChannel(int port, int channel, int clientPort, bool creator) {
  for (int i = 0; i < 3; ++i)
    std::snprintf(names[i], sizeof names[i], "%s%u_%u.%u.%u", kStems[i], unsigned(channel), unsigned(port),
                  unsigned(geteuid()), unsigned(clientPort));
  const NameUse use = creator ? NameUse::CreateNew : NameUse::OpenExisting;
  valid_ = memory.open(names[0], kBufferSize, use);
  dataReady.open(names[1], false, use);
  bufferFree.open(names[2], false, use);
  if (creator) {
    dataReady.reset();
    bufferFree.set();
  }
  if (!isValid()) netDebugConsole().printfln("IpcChannel - cannot use %s: %s", names[0], std::strerror(error()));
}

int IpcChannel::error() const {
  if (!valid_) return memory.error() ? memory.error() : EINVAL;
  if (!dataReady.isValid()) return dataReady.error() ? dataReady.error() : EINVAL;
  if (!bufferFree.isValid()) return bufferFree.error() ? bufferFree.error() : EINVAL;
  return 0;
}

IpcChannel::~IpcChannel() {
  memory.close();
  dataReady.close();
  bufferFree.close();
  unlinkNames();
}

void IpcChannel::unlinkNames() {
  // Once only: a later connection from the same port may have made new objects
  // under these names by the time this one ends.
  if (unlinked_) return;
  unlinked_ = true;
  SharedMemory::unlinkName(names[0]);
  NamedEvent::unlinkName(names[1]);
  NamedEvent::unlinkName(names[2]);
}

void IpcChannel::breakOff(int object) {
  if (!broken_) {
    if (object == 0)
      KUtils::debugPrintf("[IpcChannel] the buffer %s has shrunk (its peer cut it short): the connection ends\n",
                          names[0]);
    else
      KUtils::debugPrintf("[IpcChannel] the event %s has been cut short by its peer: the connection ends\n",
                          names[object]);
  }
  broken_ = true;
}

int IpcChannel::waitForBuffer(int waitMs, int socket) {
  auto timedOutOrBroken = [&] {
    if (!bufferFree.failed()) return -3;
    breakOff(2);
    return -1;
  };
  if (socket < 0) return bufferFree.wait(waitMs > 0 ? waitMs : kWaitForever) ? 0 : timedOutOrBroken();
  // In slices, so that a connection that ends while its peer reads nothing
  // (the peer died, or this side shuts down) does not hold the sender for
  // the whole time-out, or for ever without one.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitMs);
  // The connection is looked at before each slice too: once it has ended
  // (a shutdown of the manager shuts every socket down), each of the frames
  // a handler still answers fails at once instead of after a slice, or a
  // handler answering thousands of requests would hold the shutdown for as
  // many slices.
  for (;;) {
    if (!connectionAlive(socket)) return -1;
    int slice = kReceiveWaitMs;
    if (waitMs > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < slice) slice = left > 0 ? int(left) : 0;
    }
    if (bufferFree.wait(slice)) return 0;
    if (bufferFree.failed() || (waitMs > 0 && Clock::now() >= until)) return timedOutOrBroken();
  }
}

int IpcChannel::send(const uint8_t *frame, int64_t length, int waitMs, int socket, int64_t *written) {
  int64_t sent = 0;
  int result = 0;
  while (sent < length) {
    // A channel without its buffer fails here like one whose reader is gone.
    if (!valid_) {
      result = -3;
      break;
    }
    if (broken_) {
      result = -1;
      break;
    }
    result = waitForBuffer(waitMs, socket);
    if (result != 0) break;
    const uint32_t piece = uint32_t(length - sent > kMaxPiece ? kMaxPiece : length - sent);
    uint8_t head[4];
    writeLE32(head, piece);
    const iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t *>(frame + sent), piece}};
    if (!memory.write(0, parts, 2)) {
      breakOff(0);
      result = -1;
      break;
    }
    // A piece that cannot be announced never reaches the reader.
    if (!dataReady.set() && dataReady.failed()) {
      breakOff(1);
      result = -1;
      break;
    }
    sent += piece;
  }
  if (written) *written = sent;
  return result;
}

bool IpcChannel::receive(int waitMs, uint32_t *length) {
  if (!valid_ || broken_) return false;
  if (!dataReady.wait(waitMs)) {
    if (dataReady.failed()) breakOff(1);
    return false;
  }
  uint8_t head[4];
  if (!memory.read(0, head, sizeof head)) {
    breakOff(0);
    return false;
  }
  uint32_t n = readLE32(head);
  if (n > kMaxPiece) n = kMaxPiece;
  *length = n;
  return true;
}

bool IpcChannel::receive(int waitMs, std::vector<uint8_t> &piece) {
  uint32_t length = 0;
  if (!receive(waitMs, &length)) return false;
  piece.resize(length);
  return readPiece(piece.data(), length);
}

bool IpcChannel::readPiece(uint8_t *out, uint32_t length) {
  if (length > kMaxPiece || !memory.read(4, out, length)) {
    breakOff(0);
    return false;
  }
  return true;
}

void IpcChannel::pieceDone() {
  if (!bufferFree.set() && bufferFree.failed()) breakOff(2);
}

bool IpcChannel::madeByPeer() const {
  struct stat info;
  return ::stat((std::string("/dev/shm/") + names[0]).c_str(), &info) == 0;
}

void deleteIpcChannel(IpcChannel *channel) { delete channel; }

bool connectionAlive(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  pollfd p{socket, POLLRDHUP, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return errno == EINTR;
  return ready == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}
