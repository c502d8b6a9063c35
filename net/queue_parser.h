#pragma once

#include <cstdint>

#include "net/frame.h"
#include "net/parser.h"

class TNet;

// One frame as the message queue receives it. Lives on the caller's stack for
// the duration of PMsgQueue::processMessage; payload points into the
// chopper's buffer and is valid only during that call.
struct QueueMessage {
  uint32_t sequence = 0;
  ConnId connection;
  NetAddress source;    // the sender of a UDP datagram; zero otherwise
  int64_t received = 0; // the receiver's clock, seconds since 1970
  uint32_t type = 0;
  uint32_t param = 0;
  const uint8_t *payload = nullptr;
  uint32_t length = 0;
};

// Receives the framed messages of a PQueueParser.
class PMsgQueue {
public:
  virtual ~PMsgQueue() = default;
  virtual int processMessage(const QueueMessage &message);
};

// Cuts frames (see net/frame.h) out of a connection's byte stream.
class PQueueChop : public PChop {
public:
  // Small, so that the many connections a server may hold keep little each
  // (the buffer doubles for a large frame anyway).
  static constexpr int kGrowStep = 256 << 10;
  // The largest frame and one more received block (a socket block or a
  // shared-memory piece) that completes it: nothing a connection sends needs more.
  static constexpr int64_t kBudget = kMaxFramePayload + kFrameOverhead + (int64_t(1) << 20);
  PQueueChop() : PChop(kGrowStep, kBudget) {}
  int chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) override;
  // A frame the sender's close cut short (even by its end tag alone) is no
  // frame: its payload would pass for the whole message.
  bool endCompletesMessage() override { return false; }
};

// Hands every frame to a message queue.
class PQueueParser : public PParser {
public:
  void setQueue(PMsgQueue *q) { queue = q; }
  void setOwner(TNet *o) { owner = o; }

  // 1 when the queue answered 1, 0 otherwise (a short message, another
  // protocol, a length that does not match), -3 without queue or owner.
  int onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &source) override;
  PChop *newChopper() override { return new PQueueChop(); }
  void deleteChopper(PChop *chopper) override { delete chopper; }

protected:
  PMsgQueue *queue = nullptr;
  TNet *owner = nullptr;
};
