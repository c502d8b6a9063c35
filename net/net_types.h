#pragma once

#include <cstdint>

#include "utils/int_pair.h"

// The ids and addresses every part of the network library passes around.

// A connection id: two words compared as a pair. (0,0) is no connection (the
// result of every failed connect or listen), (1,1) the UDP broadcast channel,
// (-1,-1) all hosts in the send calls; other ids are drawn when a socket is
// registered.
using ConnId = KUtils::IntPair;

inline ConnId noConnection() { return ConnId(0, 0); }
inline ConnId broadcastConnection() { return ConnId(1, 1); }
inline ConnId allHosts() { return ConnId(-1, -1); }
inline bool isNoConnection(const ConnId &id) { return id.first == 0 && id.second == 0; }
inline bool isBroadcastConnection(const ConnId &id) { return id.first == 1 && id.second == 1; }

// An IPv4 address as one word per octet, in the order a.b.c.d.
struct NetAddress {
  uint32_t octet[4] = {0, 0, 0, 0};

  bool isZero() const { return (octet[0] | octet[1] | octet[2] | octet[3]) == 0; }
  bool operator==(const NetAddress &o) const {
    return octet[0] == o.octet[0] && octet[1] == o.octet[1] && octet[2] == o.octet[2] && octet[3] == o.octet[3];
  }
};

// An address followed by the 20-byte text area that the records which print
// an address carry ("%u.%u.%u.%u", filled by formatAddress).
struct NetAddressText {
  NetAddress address;
  char text[20] = {};
};
