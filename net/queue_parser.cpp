/*
 * Checks a frame twice on its way to the queue: chop finds its bounds from both tags and the
 * length field, and onData rechecks the protocol and length before filling a QueueMessage on the
 * stack.
 */
#include "net/queue_parser.h"

#include <ctime>

#include "net/frame.h"

int PMsgQueue::processMessage(const QueueMessage &) { return -1; }

int PQueueChop::chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) {
  if (available < uint32_t(kFrameHeaderSize)) return kNeedMore;
  if (readLE32(start) != MSG_START_TAG) {
    // Slide forward one byte at a time until a start tag lines up.
    *consumed = 1;
    return kBadData;
  }
  // Held in 64 bits, so adding the overhead to a 32-bit length from the peer cannot overflow.
  const int64_t n = readLE32(start + 24);
  if (n > kMaxFramePayload) {
    // Not a frame this library would ever wait for: drop everything buffered.
    *consumed = available;
    return kBadData;
  }
  if (int64_t(available) < n + kFrameOverhead) return kNeedMore;
  // The end tag follows the payload; it is consumed but left out of msgLength, which is why onData
  // subtracts only the header.
  if (readLE32(start + kFrameHeaderSize + n) != MSG_END_TAG) {
    *consumed = available;
    return kBadData;
  }
  *msgLength = n + kFrameHeaderSize;
  *consumed = n + kFrameOverhead;
  return kMessage;
}

int PQueueParser::onData(const uint8_t *message, int length, ConnId id, PChop *, const NetAddress &source) {
  if (length < kFrameHeaderSize) return 0;
  const FrameHeader header = readFrameHeader(message);
  if (header.protocol != MSG_PROTOCOL) return 0;
  if (!queue || !owner) return -3;
  const int64_t now = int64_t(std::time(nullptr));
  if (int64_t(length) - kFrameHeaderSize != int64_t(header.length)) return 0;
  QueueMessage m;
  m.sequence = header.sequence;
  m.connection = id;
  m.source = source;
  m.received = now;
  m.type = header.type;
  m.param = header.param;
  m.payload = message + kFrameHeaderSize;
  m.length = header.length;
  return queue->processMessage(m) == 1 ? 1 : 0;
}
