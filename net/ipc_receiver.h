#pragma once

#include <cstddef>

#include "net/net_types.h"

class IpcChannel;
class PChop;
class ReceiveWatch;
class TNet;

// The receiving end of a shared-memory connection runs on two threads. A
// reader takes every piece out of the channel as soon as it comes and hands
// the buffer straight back; the connection's own thread feeds the pieces, in
// order, to the chopper and so runs the handlers. A handler or a stream's
// write that takes its time therefore never holds the peer's sends, just as
// a socket's buffers take what the peer sends while its receiver is busy.
// Only when kIpcBacklogBytes wait here, or the manager's receive budget
// (which the pieces count against) is spent, does the reader leave the next
// piece in the channel until the handlers catch up: then the peer waits for
// channel space, with its send time-out, as it would for a full socket.
inline constexpr size_t kIpcBacklogBytes = size_t(8) << 20;

// Receives until the TCP connection under the channel ends (once every piece
// taken before is handled), the manager stops, a message of a piece is
// answered with 1, a piece does not fit in the receive budget, or the watch
// gives the peer up. A missing or invalid channel only watches the socket.
//
// A peer of shared memory sends nothing over the socket. With peerMaySpeakOverSocket
// (the accepting side, which found the channels by the peer's port only:
// they may be those of an earlier client of that port, killed before anyone
// opened them), bytes on the socket before any piece came through the
// channel mean that the peer speaks over the socket: the loop ends and
// answers true, with those bytes still to be read there. Bytes on the socket
// after pieces came end the connection.
bool ipcReceiveLoop(TNet *manager, int socket, IpcChannel *channel, PChop *chopper, ConnId id, ReceiveWatch &watch,
                    bool peerMaySpeakOverSocket = false);
