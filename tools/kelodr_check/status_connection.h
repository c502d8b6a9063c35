#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "net/kl_net_man.h"

// The command word of the status request and of its reply.
inline constexpr uint32_t TM_SERVER_STATUS = 4112;
// The fixed part of a status reply's data: a word not read here, status (0
// error, 1 ready, 2 busy), processors, core version (bytes 2, 1, 0: major,
// minor, patch), the address of the client the server is busy with and its
// 20-byte text; an optional NUL-terminated revision text follows.
inline constexpr int kStatusReplySize = 52;

// kelodr_check's manager: it asks the server it connects to for its status
// and prints the one reply to that request on standard output.
class Connection : public KLNetMan, public NMCallback {
public:
  // Sends the status request on a new connection (the connecting thread,
  // before the connect call returns).
  int onConnect(ConnId id) override;
  int onClose(ConnId id) override;
  int onMessage(const AppMessage &message) override;

  bool isDone() const { return done.load(); }
  // When the (first) connection was made, on the steady clock.
  std::chrono::steady_clock::time_point connectedAt() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(connectedTicks.load()));
  }

private:
  // The flag word of a command sent to every client at once.
  static constexpr uint32_t kBroadcastFlag = 2;

  std::atomic<uint32_t> requestId{0};
  std::atomic<bool> answered{false};
  std::atomic<bool> done{false};
  std::atomic<std::chrono::steady_clock::rep> connectedTicks{0};
};

// The lines a status reply's data prints (without the trailing flush).
void printStatusReply(const uint8_t *data, int length, FILE *out);
