#pragma once

#include <sys/types.h>

#include <string>

// Who is at the other end of a TCP connection on this machine. The bridge listens on the
// loopback, which every local user can reach: it serves, and sends its own messages to,
// only processes of the user it runs as. Linux names the owner of each TCP socket in
// /proc/net/tcp and /proc/net/tcp6 (the user that made it, or the listener it was accepted
// from); the far end of a loopback connection is the entry whose local address is this
// socket's peer address and whose remote address is this socket's own. The kernel is asked
// for that one entry first (its socket diagnostics), and the tables read when it cannot be.
namespace KeloCef {

// The owner of the socket at the far end of the connected TCP socket fd. False, with the
// reason, when it cannot be placed: fd is no connected TCP socket, or no socket of this
// machine has the far end's address (it is elsewhere, or the connection is gone).
bool tcpPeerOwner(int fd, uid_t &owner, std::string &reason);

// The far end of a connected socket as "address:port" ("?" when it has none), for messages.
std::string tcpPeerAddress(int fd);

// Whether the far end of fd belongs to the user expected; false, with the reason (also
// when it cannot be placed), otherwise.
bool tcpPeerIsUser(int fd, uid_t expected, std::string &reason);

} // namespace KeloCef
