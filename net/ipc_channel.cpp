#include "net/ipc_channel.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/console.h"
#include "net/frame.h"

namespace {

int decisionValue() {
  static const int value = [] {
    const char *text = std::getenv("KELO_RT_USE_IPC");
    return text ? std::atoi(text) : 0;
  }();
  return value;
}

} // namespace

bool useSharedMemory(const NetAddress &address, int port) {
  if (decisionValue() == 0) return false;
  if (port != 20206 && port != 20207 && port != 20214) return false;
  const NetAddress loopback{{127, 0, 0, 1}};
  return address.isZero() || address == loopback;
}

IpcChannel::IpcChannel(int port, int channel, int clientPort, bool creator) {
  static const char *const stems[3] = {"TNetIPCBuffer", "TNetDataReadyEvent", "TNetBufferBusyEvent"};
  for (int i = 0; i < 3; ++i)
    std::snprintf(names[i], sizeof names[i], "%s%u_%u.%u.%u", stems[i], unsigned(channel), unsigned(port),
                  unsigned(geteuid()), unsigned(clientPort));
  const NameUse use = creator ? NameUse::CreateNew : NameUse::OpenExisting;
  if (memory.open(names[0], kBufferSize, use)) view = memory.view();
  dataReady.open(names[1], false, use);
  bufferFree.open(names[2], false, use);
  if (creator) {
    dataReady.reset();
    bufferFree.set();
  }
  if (!isValid()) netDebugConsole().printfln("IpcChannel - cannot use %s", names[0]);
}

IpcChannel::~IpcChannel() {
  memory.close();
  dataReady.close();
  bufferFree.close();
  SharedMemory::unlinkName(names[0]);
  NamedEvent::unlinkName(names[1]);
  NamedEvent::unlinkName(names[2]);
}

int IpcChannel::send(const uint8_t *frame, int64_t length, int waitMs) {
  int64_t sent = 0;
  while (sent < length) {
    // A channel without its buffer fails here like one whose reader is gone.
    if (!view || !bufferFree.wait(waitMs)) return -3;
    const uint32_t piece = uint32_t(length - sent > kMaxPiece ? kMaxPiece : length - sent);
    writeLE32(view, piece);
    std::memcpy(view + 4, frame + sent, piece);
    sent += piece;
    dataReady.set();
  }
  return 0;
}

bool IpcChannel::receive(int waitMs, const uint8_t **piece, uint32_t *length) {
  if (!view || !dataReady.wait(waitMs)) return false;
  uint32_t n = readLE32(view);
  if (n > kMaxPiece) n = kMaxPiece;
  *piece = view + 4;
  *length = n;
  return true;
}

void deleteIpcChannel(IpcChannel *channel) { delete channel; }
