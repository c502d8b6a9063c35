#include "kelocef/kelocefapi/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "utils/program_options.h"

namespace KeloCef {

namespace {

// What the kernel says of one socket address.
struct Socket {
  unsigned state = 0; // TCP_ESTABLISHED and so on
  uid_t owner = 0;
  unsigned long inode = 0;
};

// A socket that is still connected: held by a process (it has an inode), or accepted by a
// listener and not yet taken from its backlog (no inode yet; its owner is the listener's).
// One that its process has closed is kept by the kernel for a while in another state
// (TIME-WAIT, or orphaned while it closes), listed with no inode and, in TIME-WAIT, with the
// user 0, whoever made it: it is no process's any more.
bool isLive(const Socket &socket) { return socket.state == TCP_ESTABLISHED; }

std::string addressText(const sockaddr_storage &address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(address);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  return "?";
}

// ---- the kernel's socket diagnostics ----

enum class Asked { Found, Absent, Unavailable };

// Asks the kernel for the TCP socket whose local end is (local, localPort) and whose remote
// end is (remote, remotePort): a look-up in its table of connections by that address alone.
// Unavailable, with the error, when the diagnostics cannot be asked.
Asked askKernel(int family, const void *local, uint16_t localPort, const void *remote, uint16_t remotePort,
                Socket &found, std::string &error) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    error = strerror(errno);
    return Asked::Unavailable;
  }
  timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u; // a TIME-WAIT entry is found too, and then refused
  message.request.id.idiag_sport = htons(localPort);
  message.request.id.idiag_dport = htons(remotePort);
  const size_t size = family == AF_INET ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, local, size);
  std::memcpy(message.request.id.idiag_dst, remote, size);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Asked result = Asked::Unavailable;
  error = "no answer";
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    error = strerror(errno);
  } else {
    alignas(nlmsghdr) char answer[8192];
    ssize_t got;
    while ((got = recv(fd, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) error = strerror(errno);
    int left = static_cast<int>(got);
    for (auto *h = reinterpret_cast<nlmsghdr *>(answer); got > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const int code = -static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
        // ENOENT: no such socket, or no diagnostics for TCP at all (the caller tells them
        // apart).
        result = code == ENOENT ? Asked::Absent : Asked::Unavailable;
        error = strerror(code);
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto *entry = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
      found.state = entry->idiag_state;
      found.owner = static_cast<uid_t>(entry->idiag_uid);
      found.inode = entry->idiag_inode;
      result = Asked::Found;
      break;
    }
  }
  close(fd);
  return result;
}

// The socket at (from -> to) of one family, asked of the kernel.
Asked askKernel(const sockaddr_storage &from, const sockaddr_storage &to, Socket &found, std::string &error) {
  if (from.ss_family == AF_INET) {
    const auto &f = reinterpret_cast<const sockaddr_in &>(from);
    const auto &t = reinterpret_cast<const sockaddr_in &>(to);
    return askKernel(AF_INET, &f.sin_addr, ntohs(f.sin_port), &t.sin_addr, ntohs(t.sin_port), found, error);
  }
  const auto &f = reinterpret_cast<const sockaddr_in6 &>(from);
  const auto &t = reinterpret_cast<const sockaddr_in6 &>(to);
  return askKernel(AF_INET6, &f.sin6_addr, ntohs(f.sin6_port), &t.sin6_addr, ntohs(t.sin6_port), found, error);
}

// The far end of the placement asked of the kernel. Unavailable (with the error) also when
// the kernel does not even know the connection's own end: it has no diagnostics for TCP.
Asked askKernelForPeer(const PeerPlacement &p, Socket &found, std::string &error) {
  const Asked far = askKernel(p.peer, p.own, found, error);
  if (far != Asked::Absent) return far;
  Socket own;
  std::string ownError;
  if (askKernel(p.own, p.peer, own, ownError) == Asked::Found) return Asked::Absent;
  error = "it does not know this connection's own end";
  return Asked::Unavailable;
}

// ---- /proc/net/tcp and /proc/net/tcp6 ----

// An address as the tables write it: the address's words as they lie in memory, each as
// eight upper-case hexadecimal digits, then ":" and the port as four.
std::string hexWords(const uint32_t *words, int count, uint16_t port) {
  std::string out;
  char buffer[16];
  for (int i = 0; i < count; ++i) {
    snprintf(buffer, sizeof buffer, "%08X", words[i]);
    out += buffer;
  }
  snprintf(buffer, sizeof buffer, ":%04X", port);
  return out + buffer;
}

struct TableAddress {
  std::string v4; // for /proc/net/tcp; empty when the address has no IPv4 form
  std::string v6; // for /proc/net/tcp6
};

TableAddress tableAddress(const sockaddr_storage &address) {
  TableAddress out;
  if (address.ss_family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(address);
    const uint32_t word = a.sin_addr.s_addr;
    const uint16_t port = ntohs(a.sin_port);
    out.v4 = hexWords(&word, 1, port);
    // The same address as an IPv6 socket sees it (::ffff:a.b.c.d).
    const uint32_t mapped[4] = {0, 0, htonl(0xffff), word};
    out.v6 = hexWords(mapped, 4, port);
  } else if (address.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
    uint32_t words[4];
    std::memcpy(words, &a.sin6_addr, sizeof words);
    const uint16_t port = ntohs(a.sin6_port);
    out.v6 = hexWords(words, 4, port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) out.v4 = hexWords(&words[3], 1, port);
  }
  return out;
}

// The next whitespace-separated field of a line.
std::string_view nextField(std::string_view &line) {
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  size_t end = at;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  const std::string_view field = line.substr(at, end - at);
  line.remove_prefix(end);
  return field;
}

bool parseNumber(std::string_view text, int base, unsigned long &value) {
  unsigned long long read = 0;
  if (KUtils::readUnsignedField(text, base, ULONG_MAX, &read) != KUtils::ValueReading::Taken) return false;
  value = static_cast<unsigned long>(read);
  return true;
}

// The wanted entries of one table: local address -> remote address and where to put it.
struct Wanted {
  std::string remote;
  size_t index;
};

// Looked up by the text of a line, without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using WantedTable = std::unordered_map<std::string, std::vector<Wanted>, TextHash, std::equal_to<>>;

// Reads one table once and fills found for each wanted entry it lists; false, with the
// error, when the table cannot be read. Stops as soon as every wanted entry is found.
bool readTable(const char *table, const WantedTable &wanted, std::vector<Socket> &found, std::vector<bool> &seen,
               std::string &error) {
  if (wanted.empty()) return true;
  const int fd = open(table, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return false;
  }
  size_t left = 0;
  for (const auto &entry : wanted) left += entry.second.size();
  std::string buffer;
  std::vector<char> chunk(1 << 16);
  bool heading = true, ok = true;
  while (left > 0) {
    ssize_t got;
    while ((got = read(fd, chunk.data(), chunk.size())) < 0 && errno == EINTR) {
    }
    if (got < 0) {
      error = strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    buffer.append(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; left > 0 && (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(buffer.data() + start, end - start);
      if (heading) {
        heading = false;
        continue;
      }
      nextField(line); // the slot
      const std::string_view local = nextField(line), remote = nextField(line), state = nextField(line);
      const auto it = wanted.find(local);
      if (it == wanted.end()) continue;
      for (const Wanted &w : it->second) {
        if (seen[w.index] || remote.size() != w.remote.size() ||
            strncasecmp(remote.data(), w.remote.data(), remote.size()) != 0)
          continue;
        std::string_view rest = line;
        nextField(rest); // queues
        nextField(rest); // timer
        nextField(rest); // retransmits
        const std::string_view uid = nextField(rest);
        nextField(rest); // timeout
        const std::string_view inode = nextField(rest);
        unsigned long stateValue = 0, uidValue = 0, inodeValue = 0;
        if (!parseNumber(state, 16, stateValue) || !parseNumber(uid, 10, uidValue) ||
            !parseNumber(inode, 10, inodeValue))
          continue;
        found[w.index] = Socket{static_cast<unsigned>(stateValue), static_cast<uid_t>(uidValue), inodeValue};
        seen[w.index] = true;
        --left;
      }
    }
    buffer.erase(0, start);
  }
  close(fd);
  return ok;
}

bool readEnds(PeerPlacement &p) {
  socklen_t ownLength = sizeof p.own, peerLength = sizeof p.peer;
  if (getsockname(p.fd, reinterpret_cast<sockaddr *>(&p.own), &ownLength) != 0 ||
      getpeername(p.fd, reinterpret_cast<sockaddr *>(&p.peer), &peerLength) != 0) {
    p.reason = "the connection is gone";
    return false;
  }
  if ((p.own.ss_family != AF_INET && p.own.ss_family != AF_INET6) || p.own.ss_family != p.peer.ss_family) {
    p.reason = "the connection is not a TCP connection";
    return false;
  }
  return true;
}

const char *stateName(unsigned state) {
  static const char *const names[] = {"?",         "ESTABLISHED", "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",
                                      "TIME-WAIT", "CLOSE",       "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
  return state < sizeof names / sizeof names[0] ? names[state] : "?";
}

void settle(PeerPlacement &p, const Socket &socket) {
  if (isLive(socket)) {
    p.placed = true;
    p.owner = socket.owner;
    return;
  }
  p.reason = "the peer at " + addressText(p.peer) + " has already closed its end of the connection (" +
             stateName(socket.state) + "), which no process holds any more";
}

} // namespace

std::string tcpPeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return "?";
  return addressText(peer);
}

void placeTcpPeers(std::vector<PeerPlacement> &batch, const PeerLookup &lookup) {
  std::vector<size_t> unasked;
  std::string diagnosticsError = "not asked";
  bool diagnostics = lookup.diagnostics;
  for (size_t i = 0; i < batch.size(); ++i) {
    PeerPlacement &p = batch[i];
    p.placed = false;
    p.reason.clear();
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (p.fd < 0 || getsockopt(p.fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
      p.reason = "the connection is not a TCP connection";
      continue;
    }
    if (!readEnds(p)) continue;
    if (diagnostics) {
      Socket socket;
      const Asked asked = askKernelForPeer(p, socket, diagnosticsError);
      if (asked == Asked::Found) {
        settle(p, socket);
        continue;
      }
      if (asked == Asked::Absent) {
        p.reason = "no process of this machine can be found at " + addressText(p.peer);
        continue;
      }
      // One failure is enough to know: the rest of the batch goes to the tables at once.
      diagnostics = false;
    }
    unasked.push_back(i);
  }
  if (unasked.empty()) return;

  // The far end is listed as local = its address, remote = ours; an IPv4 connection may
  // have an IPv6 socket at its other end, and the other way round.
  WantedTable wanted4, wanted6;
  for (size_t k = 0; k < unasked.size(); ++k) {
    const PeerPlacement &p = batch[unasked[k]];
    const TableAddress own = tableAddress(p.own), peer = tableAddress(p.peer);
    if (!peer.v4.empty() && !own.v4.empty()) wanted4[peer.v4].push_back(Wanted{own.v4, k});
    if (!peer.v6.empty() && !own.v6.empty()) wanted6[peer.v6].push_back(Wanted{own.v6, k});
  }
  std::vector<Socket> found(unasked.size());
  std::vector<bool> seen(unasked.size(), false);
  std::string error4, error6;
  const bool read4 = readTable(lookup.tcpTable.c_str(), wanted4, found, seen, error4);
  // Only those not found in the first table are looked for in the second.
  for (auto &entry : wanted6) {
    auto &list = entry.second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Wanted &w) { return seen[w.index]; }), list.end());
  }
  for (auto it = wanted6.begin(); it != wanted6.end();) it = it->second.empty() ? wanted6.erase(it) : std::next(it);
  const bool read6 = readTable(lookup.tcp6Table.c_str(), wanted6, found, seen, error6);
  for (size_t k = 0; k < unasked.size(); ++k) {
    PeerPlacement &p = batch[unasked[k]];
    if (seen[k]) {
      settle(p, found[k]);
    } else if (read4 && read6) {
      p.reason = "no process of this machine can be found at " + addressText(p.peer);
    } else {
      // The peer is there (its connection is): what failed is the look-up.
      p.reason = "the owner of the peer at " + addressText(p.peer) + " cannot be looked up (the kernel's socket " +
                 "diagnostics: " + diagnosticsError + "; " + lookup.tcpTable + ": " + (read4 ? "read" : error4) + "; " +
                 lookup.tcp6Table + ": " + (read6 ? "read" : error6) + ")";
    }
  }
}

bool tcpPeerOwner(int fd, uid_t &owner, std::string &reason) {
  if (fd < 0) {
    reason = "the connection is not known";
    return false;
  }
  std::vector<PeerPlacement> one(1);
  one[0].fd = fd;
  placeTcpPeers(one);
  if (!one[0].placed) {
    reason = one[0].reason;
    return false;
  }
  owner = one[0].owner;
  return true;
}

bool peerIsUser(const PeerPlacement &placement, uid_t expected, std::string &reason) {
  if (!placement.placed) {
    reason = placement.reason;
    return false;
  }
  if (placement.owner == expected) return true;
  reason = "the peer is a process of user " + std::to_string(placement.owner) +
           ", and the bridge serves only processes of its own user (" + std::to_string(expected) + ")";
  return false;
}

bool tcpPeerIsUser(int fd, uid_t expected, std::string &reason) {
  uid_t owner = 0;
  if (!tcpPeerOwner(fd, owner, reason)) return false;
  PeerPlacement placed;
  placed.placed = true;
  placed.owner = owner;
  return peerIsUser(placed, expected, reason);
}

} // namespace KeloCef
