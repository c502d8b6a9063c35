#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "net/net_types.h"
#include "utils/page_block.h"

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
  // One whole message. 1: handled, and a receiver may stop.
  virtual int onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &source);
  // The chopper found bytes that do not start a message.
  virtual int onBadData(const uint8_t *bytes, int length, ConnId id, PChop *chopper);
  virtual PChop *newChopper() = 0;
  virtual void deleteChopper(PChop *chopper) = 0;

  void addRef() { refCount.fetch_add(1); }
  void decRefCount();

private:
  std::atomic<int> refCount{1};
};

// Bytes that the choppers of several connections may hold together beyond
// the few that each has of its own (BudgetShare). Each chopper takes what its
// buffer grows by and gives it back when the buffer goes, so that peers which
// announce large frames and send part of them cannot make their owner hold
// more than this between them.
class ReceiveBudget {
public:
  explicit ReceiveBudget(int64_t bytes) : limit(bytes) {}
  ReceiveBudget(const ReceiveBudget &) = delete;
  ReceiveBudget &operator=(const ReceiveBudget &) = delete;

  // Takes at least least and at most most bytes, as many as are left: what
  // was taken, or 0 (nothing taken) when fewer than least are left.
  int64_t take(int64_t least, int64_t most) {
    int64_t now = held.load();
    int64_t taken;
    do {
      const int64_t left = limit.load() - now;
      if (left < least) return 0;
      taken = left < most ? left : most;
    } while (!held.compare_exchange_weak(now, now + taken));
    return taken;
  }
  void give(int64_t bytes) { held.fetch_sub(bytes); }
  int64_t inUse() const { return held.load(); }
  int64_t getLimit() const { return limit.load(); }
  // A new limit; what is held stays until given back.
  void setLimit(int64_t bytes) { limit.store(bytes); }

private:
  std::atomic<int64_t> limit;
  std::atomic<int64_t> held{0};
};

// One holder's part of a receive budget (a connection's chopper, or its
// shared-memory backlog): the first kOwnBytes it holds are its own, only what
// it holds beyond them is taken from the shared budget. Peers that spend the
// shared budget on large frames then still leave every other connection room
// for its small ones (a status request, a reply), instead of having it
// dropped at its first block. Without a shared budget there is no limit.
// Not locked: its holder uses it from one thread at a time.
class BudgetShare {
public:
  // One socket block, and so any small frame.
  static constexpr int64_t kOwnBytes = int64_t(64) << 10;

  BudgetShare() = default;
  BudgetShare(const BudgetShare &) = delete;
  BudgetShare &operator=(const BudgetShare &) = delete;
  ~BudgetShare() { give(held); }

  // Set while nothing is held.
  void setShared(ReceiveBudget *budget) { shared = budget; }
  // As ReceiveBudget::take, for bytes this holder adds to what it holds.
  int64_t take(int64_t least, int64_t most) {
    const int64_t own = held < kOwnBytes ? kOwnBytes - held : 0;
    int64_t taken = most;
    if (shared && most > own) {
      const int64_t fromShared = shared->take(least > own ? least - own : 0, most - own);
      if (fromShared == 0 && least > own) return 0;
      taken = own + fromShared;
    }
    held += taken;
    return taken;
  }
  void give(int64_t bytes) {
    const int64_t before = held > kOwnBytes ? held - kOwnBytes : 0;
    held -= bytes;
    const int64_t after = held > kOwnBytes ? held - kOwnBytes : 0;
    if (shared && before > after) shared->give(before - after);
  }

private:
  ReceiveBudget *shared = nullptr;
  int64_t held = 0;
};

// Cuts the received bytes of one connection into whole messages and hands
// them to its parser. Used by exactly one thread, the connection's own.
class PChop {
public:
  // What chop reports.
  enum : int { kNeedMore = 0, kMessage = 1, kBadData = -1, kSkip = 2 };

  // The buffer grows by at least growStep bytes and at least doubles, up to
  // budget bytes in all: a block that would need more is refused. Once
  // empty, a buffer above kKeptCapacity (or twice growStep) is given back:
  // one large message does not hold its memory for the connection's life.
  static constexpr int64_t kNoBudget = INT64_MAX / 4;
  static constexpr int64_t kKeptCapacity = int64_t(4) << 20;
  explicit PChop(int growStep, int64_t budget = kNoBudget) : growStep(growStep), budget(budget) {}
  PChop(const PChop &) = delete;
  PChop &operator=(const PChop &) = delete;
  virtual ~PChop();

  // Looks at the available bytes at start: kMessage sets msgLength (delivered)
  // and consumed (removed); kBadData drops consumed bytes with a notification;
  // kSkip drops them silently; kNeedMore waits for more.
  virtual int chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) = 0;
  // Asked when the sender closes the stream while chop waits for more:
  // whether the bytes buffered are a message of their own (a body that ends
  // with its connection), or the start of one that will never be whole (then
  // they are dropped as bad data).
  virtual bool endCompletesMessage() { return true; }

  // Appends a received block and delivers every whole message in it; length 0
  // means the sender has closed the stream (whatever is buffered is delivered
  // once, as endCompletesMessage says). True when a parser answered 1 for a message. False without
  // delivering anything when the buffer cannot grow (no memory, or past
  // either budget); the chopper is then refused() for good, since the bytes
  // after the lost block cannot be read as a stream.
  bool feed(const uint8_t *data, int length, ConnId id, const NetAddress &source);

  // Shares a budget with other choppers (null: none), beyond the bytes every
  // chopper has of its own (see BudgetShare). Set before the first feed.
  void setSharedBudget(ReceiveBudget *shared) { share.setShared(shared); }
  // Gives an empty buffer back: a connection that waits between its frames
  // holds no memory, and none of the shared budget, for its last large one.
  void trim() {
    if (used == readPos) releaseBuffer();
  }
  // A block was refused: the connection cannot go on.
  bool refused() const { return refusedBlock; }
  // Messages delivered so far.
  int64_t delivered() const { return messages; }

  // Drops everything buffered.
  void reset() {
    used = 0;
    readPos = 0;
  }
  int64_t buffered() const { return used - readPos; }
  // The bytes buffered but not yet delivered (buffered() of them).
  const uint8_t *bufferedBytes() const { return buffer() ? buffer() + readPos : nullptr; }
  int64_t bufferCapacity() const { return capacity; }

  PParser *parser = nullptr;

private:
  bool makeRoom(int64_t extra);
  // Frees the buffer and gives its bytes back to the shared budget.
  void releaseBuffer();
  uint8_t *buffer() const { return block.as<uint8_t>(); }

  // Large buffers come straight from the system's pages: given back, they
  // leave nothing behind in the heap of the thread that used them.
  KUtils::PageBlock block;
  int64_t capacity = 0;
  int64_t used = 0;    // bytes in buffer, from its start
  int64_t readPos = 0; // bytes at the front already consumed
  const int growStep;
  const int64_t budget;
  BudgetShare share;
  bool refusedBlock = false;
  int64_t messages = 0;
};
