// Connection tables, address helpers, error texts and the host list.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net/connection_table.h"
#include "net/host_list.h"
#include "net/net_address.h"
#include "net/socket_errors.h"

// Checks the network layer's small bookkeeping helpers by value: what goes in, what comes out, and
// what an absent, malformed or oversized input leaves behind. The tests share no objects, so each
// can run alone and in any order. Only the local address test opens a real socket; the others work
// on memory.
TEST(ConnectionTable, IdsAreDrawnAndDatagramsShareOneId) {
  ConnectionTable table;
  ConnectionRecord a;
  a.kind = ConnectionRecord::kStream;
  a.socket = 11;
  ConnectionRecord b = a;
  b.socket = 12;
  const ConnId ia = table.insert(a);
  const ConnId ib = table.insert(b);
  EXPECT_NE(ia, ib);
  for (ConnId id : {ia, ib}) {
    EXPECT_FALSE(isNoConnection(id));
    EXPECT_FALSE(isBroadcastConnection(id));
  }
  EXPECT_EQ(table.find(ia).socket, 11);
  EXPECT_EQ(table.find(ib).id, ib);

  ConnectionRecord d1;
  d1.kind = ConnectionRecord::kDatagram;
  d1.socket = 21;
  ConnectionRecord d2 = d1;
  d2.socket = 22;
  // Both datagram records get the broadcast id, so the second insert replaces the first: socket 22
  // is found, and the count is 3 (two streams and one datagram entry).
  EXPECT_EQ(table.insert(d1), broadcastConnection());
  EXPECT_EQ(table.insert(d2), broadcastConnection());
  EXPECT_EQ(table.find(broadcastConnection()).socket, 22);
  EXPECT_EQ(table.count(), 3);

  // A lookup that misses still returns a record, with socket and kind 0, so callers tell a miss by
  // its contents.
  const ConnectionRecord absent = table.find(ConnId(77, 78));
  EXPECT_EQ(absent.socket, 0);
  EXPECT_EQ(absent.kind, 0);
  table.erase(ia);
  // Erasing an id that is not there changes nothing: of 3 entries only ia goes, leaving sockets 12
  // and 22.
  table.erase(ConnId(77, 78));
  EXPECT_EQ(table.count(), 2);
  KUtils::Table<int> sockets(10);
  // The caller holds the write lock around collectSockets, while insert, find and erase above are
  // called without it.
  table.lockWrite();
  table.collectSockets(sockets);
  table.unlockWrite();
  EXPECT_EQ(sockets.count(), 2);
}

TEST(Addresses, DottedTextAndFormatting) {
  NetAddress a;
  EXPECT_EQ(resolveHost("127.1.2.3", &a), 0);
  EXPECT_EQ(a.octet[0], 127u);
  EXPECT_EQ(a.octet[1], 1u);
  EXPECT_EQ(a.octet[2], 2u);
  EXPECT_EQ(a.octet[3], 3u);
  // Each text breaks one rule, such as a part over 255, a wrong number of parts or a trailing
  // space. The 9 set beforehand shows that a failed parse leaves the target as it was.
  for (const char *bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1..2.3", "a.b.c.d", "1.2.3.4 ", ""}) {
    NetAddress kept;
    kept.octet[0] = 9;
    EXPECT_FALSE(parseDottedAddress(bad, &kept)) << bad;
    parseAddress(&kept, bad);
    EXPECT_EQ(kept.octet[0], 9u) << bad;
  }
  NetAddressText record;
  record.address.octet[0] = 127;
  record.address.octet[1] = 168;
  record.address.octet[2] = 0;
  record.address.octet[3] = 7;
  EXPECT_STREQ(formatAddress(&record), "127.168.0.7");
  EXPECT_STREQ(record.text, "127.168.0.7");

  sockaddr_in in;
  EXPECT_EQ(makeSockAddrFromText("10.0.0.1", 20204, &in), 0);
  EXPECT_EQ(ntohs(in.sin_port), 20204);
  EXPECT_EQ(ntohl(in.sin_addr.s_addr), 0x0A000001u);
  EXPECT_EQ(makeSockAddrFromText("not an address", 1, &in), kErrInvalidArgument);
  // A null text is accepted and gives address 0, unlike text that cannot be parsed.
  EXPECT_EQ(makeSockAddrFromText(nullptr, 5, &in), 0);
  EXPECT_EQ(in.sin_addr.s_addr, 0u);
  NetAddress back;
  makeSockAddr(192, 168, 1, 255, 80, &in);
  addressFromSockAddr(in, &back);
  EXPECT_EQ(back.octet[3], 255u);
}

TEST(Addresses, LocalSocketAddress) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in;
  // Port 0 lets the system pick a free port, so the test can only expect a number above 0.
  makeSockAddr(127, 0, 0, 1, 0, &in);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
  NetAddress a;
  int port = 0;
  EXPECT_EQ(localSocketAddress(s, &a, &port), 0);
  EXPECT_EQ(a.octet[0], 127u);
  EXPECT_GT(port, 0);
  close(s);
  EXPECT_EQ(localSocketAddress(s, &a, &port), -1);
}

TEST(ErrorTexts, OwnCodesSystemCodesAndSizes) {
  char text[64];
  EXPECT_EQ(socketErrorText(kErrConnectionTimeout, text, sizeof text), 1);
  EXPECT_STREQ(text, "Connection timeout");
  EXPECT_EQ(socketErrorText(0, text, sizeof text), 1);
  EXPECT_STREQ(text, "No error");
  EXPECT_EQ(socketErrorText(kErrCouldNotCreateThread, text, sizeof text), 1);
  EXPECT_STREQ(text, "Could not create thread");
  std::memset(text, 'x', sizeof text);
  // With size 1 there is room for the terminating NUL alone; the 'x' after it shows that nothing
  // is written past the given size.
  EXPECT_EQ(socketErrorText(kErrInvalidSocket, text, 1), 1);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(text[1], 'x');
  EXPECT_EQ(socketErrorText(kErrInvalidSocket, text, 0), 1);

  EXPECT_EQ(socketErrorFromErrno(ECONNREFUSED), 10061);
  EXPECT_EQ(socketErrorFromErrno(ETIMEDOUT), 10060);
  EXPECT_EQ(socketErrorFromErrno(EADDRINUSE), 10048);
  // An errno without a number of its own is shifted by 20000, which lets socketErrorText recover
  // it and use the system's text.
  EXPECT_EQ(socketErrorFromErrno(ENOENT), ENOENT + 20000);
  const int n = socketErrorText(10061, text, sizeof text);
  EXPECT_STREQ(text, strerror(ECONNREFUSED));
  EXPECT_EQ(n, int(strlen(strerror(ECONNREFUSED))));
  socketErrorText(ENOENT + 20000, text, sizeof text);
  EXPECT_STREQ(text, strerror(ENOENT));
  socketErrorText(kErrHostNotFound, text, sizeof text);
  EXPECT_STREQ(text, "Host not found");
}

TEST(HostList, NamesAndRemoval) {
  HostList hosts;
  HostInfo h{};
  h.connection = ConnId(3, 4);
  std::strcpy(h.name, "10.0.0.1");
  hosts.add(h);
  h.connection = ConnId(5, 6);
  std::strcpy(h.name, "10.0.0.2");
  hosts.add(h);
  const std::string longName(100, 'n');
  EXPECT_TRUE(hosts.setName(ConnId(3, 4), longName.c_str(), 100));
  char name[80];
  // The buffer has room for 80, yet 63 of the 100 characters come back, so the cut does not come
  // from the reader's buffer.
  EXPECT_EQ(hosts.getName(ConnId(3, 4), name, sizeof name), 0);
  EXPECT_EQ(std::string(name), std::string(63, 'n'));
  EXPECT_EQ(hosts.getName(ConnId(9, 9), name, sizeof name), -1);
  // Even on failure the buffer is filled, so it holds printable text.
  EXPECT_STREQ(name, "unknown");
  hosts.remove(ConnId(3, 4));
  EXPECT_EQ(hosts.count(), 1);
  EXPECT_EQ(hosts.get(0).connection, ConnId(5, 6));
  // An index past the end yields an entry with connection (0, 0).
  EXPECT_EQ(hosts.get(5).connection, ConnId(0, 0));
  hosts.clear();
  EXPECT_EQ(hosts.count(), 0);
}
