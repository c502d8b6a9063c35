#include "kelocef/kelocefapi/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace KeloCef {

namespace {

// An address as the tables write it: the address's words as they lie in memory, each as
// eight upper-case hexadecimal digits, then ":" and the port as four.
struct TableAddress {
  std::string v4; // for /proc/net/tcp; empty when the address has no IPv4 form
  std::string v6; // for /proc/net/tcp6
};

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

bool tableAddress(const sockaddr_storage &address, TableAddress &out) {
  if (address.ss_family == AF_INET) {
    const auto &a = reinterpret_cast<const sockaddr_in &>(address);
    const uint32_t word = a.sin_addr.s_addr;
    const uint16_t port = ntohs(a.sin_port);
    out.v4 = hexWords(&word, 1, port);
    // The same address as an IPv6 socket sees it (::ffff:a.b.c.d).
    const uint32_t mapped[4] = {0, 0, htonl(0xffff), word};
    out.v6 = hexWords(mapped, 4, port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto &a = reinterpret_cast<const sockaddr_in6 &>(address);
    uint32_t words[4];
    std::memcpy(words, &a.sin6_addr, sizeof words);
    const uint16_t port = ntohs(a.sin6_port);
    out.v6 = hexWords(words, 4, port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) out.v4 = hexWords(&words[3], 1, port);
    return true;
  }
  return false;
}

// The owner of the entry of the table whose local address is local and whose remote
// address is remote.
bool findOwner(const char *table, const std::string &local, const std::string &remote, uid_t &owner) {
  if (local.empty() || remote.empty()) return false;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line); // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (strcasecmp(l.c_str(), local.c_str()) != 0 || strcasecmp(r.c_str(), remote.c_str()) != 0) continue;
    char *end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (end == uid.c_str() || *end != '\0') return false;
    owner = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

// The owner of the TCP socket whose local end is (local, localPort) and whose remote end is
// (remote, remotePort), asked of the kernel by that address alone: a look-up in its table of
// connections, where reading /proc/net/tcp costs the whole table (thousands of lines while
// a peer floods the port). False when the kernel has no such socket or cannot be asked.
bool askKernelOwner(int family, const void *local, uint16_t localPort, const void *remote, uint16_t remotePort,
                    uid_t &owner) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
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
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(localPort);
  message.request.id.idiag_dport = htons(remotePort);
  const size_t size = family == AF_INET ? 4 : 16;
  std::memcpy(message.request.id.idiag_src, local, size);
  std::memcpy(message.request.id.idiag_dst, remote, size);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    const ssize_t got = recv(fd, answer, sizeof answer, 0);
    int left = static_cast<int>(got);
    for (auto *h = reinterpret_cast<nlmsghdr *>(answer); got > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto *entry = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
      owner = static_cast<uid_t>(entry->idiag_uid);
      found = true;
      break;
    }
  }
  close(fd);
  return found;
}

// The far end's owner, asked of the kernel (the far end is the socket whose local end is
// this socket's peer).
bool kernelPeerOwner(const sockaddr_storage &own, const sockaddr_storage &peer, uid_t &owner) {
  if (own.ss_family != peer.ss_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto &o = reinterpret_cast<const sockaddr_in &>(own);
    const auto &p = reinterpret_cast<const sockaddr_in &>(peer);
    return askKernelOwner(AF_INET, &p.sin_addr, ntohs(p.sin_port), &o.sin_addr, ntohs(o.sin_port), owner);
  }
  if (peer.ss_family == AF_INET6) {
    const auto &o = reinterpret_cast<const sockaddr_in6 &>(own);
    const auto &p = reinterpret_cast<const sockaddr_in6 &>(peer);
    return askKernelOwner(AF_INET6, &p.sin6_addr, ntohs(p.sin6_port), &o.sin6_addr, ntohs(o.sin6_port), owner);
  }
  return false;
}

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

} // namespace

std::string tcpPeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0) return "?";
  return addressText(peer);
}

bool tcpPeerOwner(int fd, uid_t &owner, std::string &reason) {
  if (fd < 0) {
    reason = "the connection is not known";
    return false;
  }
  int type = 0;
  socklen_t typeLength = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
    reason = "the connection is not a TCP connection";
    return false;
  }
  sockaddr_storage own{}, peer{};
  socklen_t ownLength = sizeof own, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0) {
    reason = "the connection is gone";
    return false;
  }
  if (kernelPeerOwner(own, peer, owner)) return true;
  TableAddress ownText, peerText;
  if (!tableAddress(own, ownText) || !tableAddress(peer, peerText)) {
    reason = "the connection is not a TCP connection";
    return false;
  }
  // The far end is listed as local = its address, remote = ours; an IPv4 connection may
  // have an IPv6 socket at its other end, and the other way round.
  if (findOwner("/proc/net/tcp", peerText.v4, ownText.v4, owner) ||
      findOwner("/proc/net/tcp6", peerText.v6, ownText.v6, owner))
    return true;
  reason = "no process of this machine can be found at " + addressText(peer);
  return false;
}

bool tcpPeerIsUser(int fd, uid_t expected, std::string &reason) {
  uid_t owner = 0;
  if (!tcpPeerOwner(fd, owner, reason)) return false;
  if (owner == expected) return true;
  reason = "the peer is a process of user " + std::to_string(owner) +
           ", and the bridge serves only processes of its own user (" + std::to_string(expected) + ")";
  return false;
}

} // namespace KeloCef
