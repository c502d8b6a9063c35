#pragma once

#include "net/net_types.h"

// The shared-memory transport between two processes on one machine. It is not
// available yet: useSharedMemory answers false, so every connection runs over
// its socket and the channel fields of the records stay null.

// One direction of a shared-memory connection.
class IpcChannel;

// Whether a connection to or from address at port runs through shared memory.
bool useSharedMemory(const NetAddress &address, int port);

// Frees a channel (null is ignored).
void deleteIpcChannel(IpcChannel *channel);
