#include "net/ipc_channel.h"

class IpcChannel {};

bool useSharedMemory(const NetAddress &, int) { return false; }

void deleteIpcChannel(IpcChannel *channel) { delete channel; }
