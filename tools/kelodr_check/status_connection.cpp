#include "tools/kelodr_check/status_connection.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "net/frame.h"
#include "utils/debug_output.h"
#include "utils/system_info.h"
#include "utils/console.h"

int Connection::onConnect(ConnId id) {
  std::chrono::steady_clock::rep none = 0;
  connectedTicks.compare_exchange_strong(none, std::chrono::steady_clock::now().time_since_epoch().count());
  uint32_t expected = 0;
  // Odd and never 0; every later request of this object uses the same id.
  requestId.compare_exchange_strong(expected, KUtils::getTickCount() | 1u);
  const int rc = sendCommand(id, requestId.load(), TM_SERVER_STATUS, 0, 0);
  if (rc != 0) KUtils::debugPrintf("[startDR] Error sending TM_SERVER_STATUS (%i)", rc);
  return 0;
}

int Connection::onClose(ConnId) { return 0; }

void printStatusReply(const uint8_t *data, int length, FILE *out) {
  if (!data || length < kStatusReplySize) {
    std::fputs("status:Protocol error\n", out);
    return;
  }
  const uint32_t status = readLE32(data + 4);
  const int processors = int(readLE32(data + 8));
  const uint32_t version = readLE32(data + 12);
  if (status == 0) {
    std::fputs("Status:error\n", out);
  } else if (status == 1) {
    std::fputs("Status:ready\n", out);
  } else if (status == 2) {
    std::fputs("Status:busy\n", out);
    std::fprintf(out, "Connected:%u.%u.%u.%u\n", readLE32(data + 16), readLE32(data + 20), readLE32(data + 24),
                 readLE32(data + 28));
  }
  std::fprintf(out, "Num processors:%d\n", processors);
  std::fprintf(out, "Kelo core version:%x.%02x.%02x\n", (version >> 16) & 255, (version >> 8) & 255, version & 255);
  if (length > kStatusReplySize) {
    // Up to the text's NUL, and never past the data. The text is the
    // server's: a control byte in it (a line break, a terminal's escape) is
    // shown as "?", so that it can neither add lines to the answer nor drive
    // the terminal that shows it.
    const char *revision = reinterpret_cast<const char *>(data + kStatusReplySize);
    const size_t n = strnlen(revision, size_t(length - kStatusReplySize));
    std::string shown(revision, n);
    for (char &c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    std::fprintf(out, "Kelo revision info: %s\n", shown.c_str());
  }
}

int Connection::onMessage(const AppMessage &message) {
  if (message.command != TM_SERVER_STATUS) return 0;
  // Only the server's answer to this program's own request counts: a reply
  // to another request, or a status broadcast to every client, is not it.
  if (message.requestId != requestId.load() || message.flag == kBroadcastFlag) return 0;
  // One answer is printed, however many the server sends.
  if (answered.exchange(true)) return 0;
  printStatusReply(message.data, message.dataLength, stdout);
  KUtils::flushStandardOutput();
  done.store(true);
  return 0;
}
