// Placing the far end of a loopback connection: by the kernel's socket diagnostics and by
// the tables alone, a live peer, one that has closed its end (which the kernel keeps for a
// while under no process, and in TIME-WAIT under the user 0), a batch of many at once, and
// the reasons when no peer is found or the look-up itself cannot be made. Tables of the
// test's own carry the kernel's lines for the connection, with the fields a case changes.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/peer_owner.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using KeloCef::PeerLookup;
using KeloCef::PeerPlacement;

// A listener on 127.0.0.1 and connections to it: the accepted end is what is placed.
struct Loopback {
  Loopback() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 128), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~Loopback() {
    for (int fd : fds) close(fd);
    close(listener);
  }
  // A client (IPv4, or IPv6 to the mapped address) and the end accepted for it.
  std::pair<int, int> connect(bool ipv6 = false) {
    const int client = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int made;
    if (ipv6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      to.sin6_port = htons(static_cast<uint16_t>(port));
      made = ::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port));
      made = ::connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    EXPECT_EQ(made, 0);
    const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    fds.push_back(client);
    fds.push_back(accepted);
    return {client, accepted};
  }
  int listener = -1;
  int port = 0;
  std::vector<int> fds;
};

PeerPlacement place(int fd, const PeerLookup &lookup) {
  std::vector<PeerPlacement> one(1);
  one[0].fd = fd;
  KeloCef::placeTcpPeers(one, lookup);
  return one[0];
}

PeerLookup tablesOnly(const std::string &tcp = "/proc/net/tcp", const std::string &tcp6 = "/proc/net/tcp6") {
  PeerLookup lookup;
  lookup.diagnostics = false;
  lookup.tcpTable = tcp;
  lookup.tcp6Table = tcp6;
  return lookup;
}

// The kernel's own line for the socket from port to remotePort, from the table (a port may
// have older lines too, of connections now in TIME-WAIT).
std::string kernelLine(const char *table, int port, int remotePort) {
  char local[8], remote[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::snprintf(remote, sizeof remote, ":%04X", remotePort);
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to;
    fields >> slot >> from >> to;
    if (from.size() > 5 && from.substr(from.size() - 5) == local && to.size() > 5 && to.substr(to.size() - 5) == remote)
      return line;
  }
  return std::string();
}

// The line with one of its whitespace-separated fields replaced.
std::string withField(const std::string &line, size_t field, const std::string &value) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (field < fields.size()) fields[field] = value;
  std::string out;
  for (const std::string &f : fields) out += (out.empty() ? "" : " ") + f;
  return out;
}

int clientPort(int client) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  getsockname(client, reinterpret_cast<sockaddr *>(&own), &length);
  return own.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in &>(own).sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6 &>(own).sin6_port);
}

TEST(PeerOwner, ALivePeerIsPlacedByEitherLookUp) {
  Loopback loopback;
  for (bool ipv6 : {false, true}) {
    const auto ends = loopback.connect(ipv6);
    for (const PeerLookup &lookup : {PeerLookup(), tablesOnly()}) {
      const PeerPlacement p = place(ends.second, lookup);
      EXPECT_TRUE(p.placed) << p.reason << (ipv6 ? " (IPv6)" : "") << (lookup.diagnostics ? "" : " (tables)");
      EXPECT_EQ(p.owner, geteuid());
    }
  }
}

// A peer that has closed its end cannot be tied to any process: not placed, whoever the
// kernel still lists as its owner (in TIME-WAIT the user 0, which a host running as root
// would take for itself).
TEST(PeerOwner, APeerThatHasClosedItsEndIsNotPlaced) {
  Loopback loopback;
  for (bool ipv6 : {false, true}) {
    const auto ends = loopback.connect(ipv6);
    close(ends.first);
    loopback.fds.erase(loopback.fds.begin() + static_cast<long>(loopback.fds.size()) - 2);
    // The close has reached this end.
    pollfd item{ends.second, POLLRDHUP, 0};
    ASSERT_EQ(poll(&item, 1, 20000), 1);
    for (const PeerLookup &lookup : {PeerLookup(), tablesOnly()}) {
      const PeerPlacement p = place(ends.second, lookup);
      EXPECT_FALSE(p.placed) << "placed as user " << p.owner << (lookup.diagnostics ? "" : " (tables)");
      EXPECT_THAT(p.reason, testing::HasSubstr("has already closed its end of the connection"));
    }
  }
}

// The tables as the kernel writes them: the far end's own line decides, by its state (only
// an established socket is placed) and its user.
TEST(PeerOwner, TheTablesLineOfTheFarEndDecides) {
  Loopback loopback;
  kelocef_test::TempDir dir;
  const auto ends = loopback.connect();
  const std::string line = kernelLine("/proc/net/tcp", clientPort(ends.first), loopback.port);
  ASSERT_FALSE(line.empty());
  const std::string heading =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
  const struct {
    const char *what;
    std::string lines;
    bool placed;
    uid_t owner;
    const char *reason;
  } cases[] = {
      {"the kernel's line", line, true, geteuid(), ""},
      {"another user's", withField(line, 7, "4321"), true, 4321, ""},
      {"in TIME-WAIT as user 0", withField(withField(withField(line, 3, "06"), 7, "0"), 9, "0"), false, 0,
       "has already closed its end"},
      {"closing, orphaned", withField(withField(line, 3, "05"), 9, "0"), false, 0, "has already closed its end"},
      {"not listed", "", false, 0, "no process of this machine can be found at 127.0.0.1:"},
      {"a line cut short", line.substr(0, 40), false, 0, "no process of this machine can be found"},
  };
  const std::string empty6 = dir / "tcp6";
  kelocef_test::writeFile(empty6, heading + "\n");
  for (const auto &c : cases) {
    const std::string table = dir / "tcp";
    kelocef_test::writeFile(table, heading + "\n" + c.lines + "\n");
    const PeerPlacement p = place(ends.second, tablesOnly(table, empty6));
    EXPECT_EQ(p.placed, c.placed) << c.what << ": " << p.reason;
    if (c.placed) EXPECT_EQ(p.owner, c.owner) << c.what;
    if (!c.placed) EXPECT_THAT(p.reason, testing::HasSubstr(c.reason)) << c.what;
  }
}

// When no look-up can be made, the refusal says so and names each one with its error: the
// peer is there, only its owner is unknown.
TEST(PeerOwner, AFailedLookUpNamesEachSourceAndItsError) {
  Loopback loopback;
  const auto ends = loopback.connect();
  const PeerPlacement p = place(ends.second, tablesOnly("/nonexistent/tcp", "/nonexistent/tcp6"));
  EXPECT_FALSE(p.placed);
  EXPECT_THAT(p.reason, testing::HasSubstr("cannot be looked up (the kernel's socket diagnostics: not asked; "
                                           "/nonexistent/tcp: No such file or directory; /nonexistent/tcp6: No "
                                           "such file or directory)"));
  EXPECT_THAT(p.reason, testing::Not(testing::HasSubstr("no process of this machine")));
}

// Many connections are placed by one reading of each table, every one right.
TEST(PeerOwner, ABatchIsPlacedWithOneReadingOfTheTables) {
  Loopback loopback;
  std::vector<PeerPlacement> batch;
  for (int i = 0; i < 100; ++i) {
    batch.emplace_back();
    batch.back().fd = loopback.connect(i % 2 == 1).second;
  }
  KeloCef::placeTcpPeers(batch, tablesOnly());
  for (const PeerPlacement &p : batch) {
    EXPECT_TRUE(p.placed) << p.reason;
    EXPECT_EQ(p.owner, geteuid());
  }
}

} // namespace
