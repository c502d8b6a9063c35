#pragma once

#include <netinet/in.h>

#include "net/net_types.h"

// IPv4 address helpers of the library.

// A dotted IPv4 text ("a.b.c.d", each 0..255) into its octets; false, address
// untouched, for anything else.
bool parseDottedAddress(const char *text, NetAddress *out);

// A dotted text is converted without a lookup; any other text goes to the
// system resolver (IPv4), which gives its first address. 0 on success; on
// failure the address is zeroed and the socket error code is returned (11001
// for a name nobody knows), or 1 when there is none.
int resolveHost(const char *text, NetAddress *out);

// Stores the address of a dotted text; leaves it unchanged otherwise.
void parseAddress(NetAddress *address, const char *text);

// An IPv4 socket address with the port in network byte order.
void makeSockAddr(uint32_t a, uint32_t b, uint32_t c, uint32_t d, int port, sockaddr_in *out);
void addressToSockAddr(const NetAddress &address, int port, sockaddr_in *out);
// From a dotted text, or the wildcard address when text is null: 0, or 10022
// (invalid argument) when the text is not a dotted IPv4 address.
int makeSockAddrFromText(const char *text, int port, sockaddr_in *out);
void addressFromSockAddr(const sockaddr_in &in, NetAddress *out);

// Writes "%u.%u.%u.%u" into the record's text area and returns that text.
const char *formatAddress(NetAddressText *record);
// The same text into a buffer of `size` bytes.
const char *formatAddressInto(const NetAddress &address, char *buffer, int size);

// The socket's bound address: 0, or -1 when the query fails.
int localSocketAddress(int socket, NetAddress *out, int *port = nullptr);
