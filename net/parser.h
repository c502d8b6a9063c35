#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "net/net_types.h"

class PChop;

// Handles the messages that choppers cut out of the byte streams of its
// owner's connections. One parser serves every connection of its owner, so
// onData runs on several receive threads at once and keeps no per-message
// state. Reference counted: the holder that drops the last reference deletes it.
class PParser {
public:
  PParser() = default;
  PParser(const PParser &) = delete;
  PParser &operator=(const PParser &) = delete;
  virtual ~PParser() = default;

  // A connection (or UDP listening socket) now uses the chopper. The library
  // passes 0 as flag.
  virtual int onConnected(ConnId id, int flag, PChop *chopper);
  // The connection has ended.
  virtual int onClosed(ConnId id, int flag, PChop *chopper);
  // Never called by the library.
  virtual int onNotify(ConnId id, int flag, PChop *chopper);
  // One whole message. 1: handled, and a receiver may stop.
  virtual int onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &source);
  // The chopper found bytes that do not start a message.
  virtual int onBadData(const uint8_t *bytes, int length, ConnId id, PChop *chopper);
  virtual PChop *newChopper() = 0;
  virtual void deleteChopper(PChop *chopper) = 0;

  void addRef() { refCount.fetch_add(1); }
  void decRefCount();
  int references() const { return refCount.load(); }

private:
  std::atomic<int> refCount{1};
};

// Cuts the received bytes of one connection into whole messages and hands
// them to its parser. Used by exactly one thread, the connection's own.
class PChop {
public:
  // What chop reports.
  enum : int { kNeedMore = 0, kMessage = 1, kBadData = -1, kSkip = 2 };

  // The buffer grows by at least growStep bytes and at least doubles, up to
  // budget bytes in all: a block that would need more is refused.
  static constexpr int64_t kNoBudget = INT64_MAX / 4;
  explicit PChop(int growStep, int64_t budget = kNoBudget) : growStep(growStep), budget(budget) {}
  PChop(const PChop &) = delete;
  PChop &operator=(const PChop &) = delete;
  virtual ~PChop();

  // Looks at the available bytes at start: kMessage sets msgLength (delivered)
  // and consumed (removed); kBadData drops consumed bytes with a notification;
  // kSkip drops them silently; kNeedMore waits for more.
  virtual int chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) = 0;

  // Appends a received block and delivers every whole message in it; length 0
  // means the sender has closed the stream (whatever is buffered is delivered
  // once). True when a parser answered 1 for a message. False without
  // delivering anything when the buffer cannot grow (no memory, or past the
  // budget).
  bool feed(const uint8_t *data, int length, ConnId id, const NetAddress &source);

  // Drops everything buffered.
  void reset() {
    used = 0;
    readPos = 0;
  }
  int64_t buffered() const { return used - readPos; }
  // The bytes buffered but not yet delivered (buffered() of them).
  const uint8_t *bufferedBytes() const { return buffer ? buffer + readPos : nullptr; }
  int64_t bufferCapacity() const { return capacity; }

  PParser *parser = nullptr;

private:
  bool makeRoom(int64_t extra);

  uint8_t *buffer = nullptr;
  int64_t capacity = 0;
  int64_t used = 0;    // bytes in buffer, from its start
  int64_t readPos = 0; // bytes at the front already consumed
  const int growStep;
  const int64_t budget;
};

// Every byte is bad data.
int discardAllChop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed);
