#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Who is at the other end of a TCP connection on this machine. The bridge listens on the
// loopback, which every local user can reach: it serves, and sends its own messages to,
// only processes of the user it runs as. Linux names the owner of each TCP socket (the user
// that made it, or the listener it was accepted from) in its socket diagnostics and in
// /proc/net/tcp and /proc/net/tcp6; the far end of a loopback connection is the socket
// whose local address is this socket's peer address and whose remote address is this
// socket's own. The kernel is asked for that one socket first, and the tables read when its
// diagnostics cannot be asked.
//
// A far end is placed only on a live socket: an established one, held by a process or still
// waiting in the backlog of a process's listener. A peer that has already closed its end
// leaves a TIME-WAIT or orphaned entry there, which no process holds and which the kernel
// lists with no inode and, in TIME-WAIT, the user 0: such a connection cannot be tied to any
// process, and is not placed.
namespace KeloCef {

// One connection to place. The caller sets fd; the look-up fills the rest.
struct PeerPlacement {
  int fd = -1;
  bool placed = false; // owner holds the far end's owner
  uid_t owner = 0;
  std::string reason; // why it was not placed
  // The connection's two ends, as the look-up read them.
  sockaddr_storage own{}, peer{};
};

// Where a look-up asks: the kernel's socket diagnostics, then the tables (tests leave the
// diagnostics out, or name tables that cannot be read).
struct PeerLookup {
  bool diagnostics = true;
  std::string tcpTable = "/proc/net/tcp";
  std::string tcp6Table = "/proc/net/tcp6";
};

// Places the far end of every connection of the batch: by the kernel's socket diagnostics
// one by one, or, when those cannot be asked, by one read of the tables for the whole batch
// (a table holds thousands of lines while a peer floods the port).
void placeTcpPeers(std::vector<PeerPlacement> &batch, const PeerLookup &lookup = PeerLookup());

// The owner of the socket at the far end of the connected TCP socket fd. False, with the
// reason, when it cannot be placed: fd is no connected TCP socket; no live socket of this
// machine has the far end's address (it is elsewhere, or the peer has closed it); or the
// owner could not be looked up at all (the reason names each look-up and its error).
bool tcpPeerOwner(int fd, uid_t &owner, std::string &reason);

// The far end of a connected socket as "address:port" ("?" when it has none), for messages.
std::string tcpPeerAddress(int fd);

// Whether a placed far end belongs to the user expected; false, with the reason (also when
// it was not placed), otherwise.
bool peerIsUser(const PeerPlacement &placement, uid_t expected, std::string &reason);

// tcpPeerOwner and peerIsUser in one.
bool tcpPeerIsUser(int fd, uid_t expected, std::string &reason);

} // namespace KeloCef
