/*
 * Converts IPv4 addresses between dotted text, four separate octets and the socket structures, and
 * asks the system resolver about other host names. One strict parser decides what counts as dotted
 * text for all the text conversions. The octets stay in reading order, and the change to or from
 * network byte order happens only where a sockaddr_in is filled or read.
 */
#include "net/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "net/socket_errors.h"

bool parseDottedAddress(const char *text, NetAddress *out) {
  if (!text) return false;
  uint32_t octets[4];
  const char *p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + uint32_t(*p - '0');
      // Checked per digit, so value cannot overflow however long the text is. "001" passes as
      // decimal 1, "0001" fails on its fourth digit.
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    octets[i] = value;
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p != 0) return false;
  // Stored only once the whole text has passed; resolveHost relies on this to keep its zeroed
  // address after a failed parse.
  for (int i = 0; i < 4; ++i) out->octet[i] = octets[i];
  return true;
}

int resolveHost(const char *text, NetAddress *out) {
  *out = NetAddress();
  if (!text) return 1;
  if (parseDottedAddress(text, out)) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  const int rc = getaddrinfo(text, nullptr, &hints, &list);
  if (rc != 0) return resolverErrorCode(rc);
  int result = 1;
  for (addrinfo *a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      addressFromSockAddr(*reinterpret_cast<const sockaddr_in *>(a->ai_addr), out);
      result = 0;
      break;
    }
  }
  freeaddrinfo(list);
  return result;
}

void parseAddress(NetAddress *address, const char *text) {
  NetAddress parsed;
  if (parseDottedAddress(text, &parsed)) *address = parsed;
}

void makeSockAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int port, sockaddr_in *out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(uint16_t(port));
  out->sin_addr.s_addr = htonl(((a & 255) << 24) | ((b & 255) << 16) | ((c & 255) << 8) | (d & 255));
}

void addressToSockAddr(const NetAddress &address, int port, sockaddr_in *out) {
  makeSockAddr(address.octet[0], address.octet[1], address.octet[2], address.octet[3], port, out);
}

int makeSockAddrFromText(const char *text, int port, sockaddr_in *out) {
  if (!text) {
    makeSockAddr(0, 0, 0, 0, port, out);
    return 0;
  }
  NetAddress address;
  if (!parseDottedAddress(text, &address)) return kErrInvalidArgument;
  addressToSockAddr(address, port, out);
  return 0;
}

void addressFromSockAddr(const sockaddr_in &in, NetAddress *out) {
  const uint32_t host = ntohl(in.sin_addr.s_addr);
  out->octet[0] = host >> 24;
  out->octet[1] = (host >> 16) & 255;
  out->octet[2] = (host >> 8) & 255;
  out->octet[3] = host & 255;
}

const char *formatAddress(NetAddressText *record) {
  return formatAddressInto(record->address, record->text, int(sizeof record->text));
}

const char *formatAddressInto(const NetAddress &address, char *buffer, int size) {
  if (size < 1) return buffer;
  std::snprintf(buffer, size_t(size), "%u.%u.%u.%u", address.octet[0], address.octet[1], address.octet[2],
                address.octet[3]);
  return buffer;
}

int localSocketAddress(int socket, NetAddress *out, int *port) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  // A socket of another family also answers getsockname, but its bytes would be misread as IPv4.
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&in), &length) != 0 || in.sin_family != AF_INET) {
    *out = NetAddress();
    if (port) *port = 0;
    return -1;
  }
  addressFromSockAddr(in, out);
  if (port) *port = ntohs(in.sin_port);
  return 0;
}
