#include "net/parser.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/debug_output.h"

int PParser::onConnected(ConnId, int, PChop *) { return -1; }
int PParser::onClosed(ConnId, int, PChop *) { return -1; }
int PParser::onData(const uint8_t *, int, ConnId, PChop *, const NetAddress &) { return -1; }
int PParser::onBadData(const uint8_t *, int, ConnId, PChop *) { return -1; }

void PParser::decRefCount() {
  if (refCount.fetch_sub(1) == 1) {
    KUtils::debugPrintf("decRefCount - deleting parser: 0x%p\n", static_cast<void *>(this));
    delete this;
  }
}

PChop::~PChop() { releaseBuffer(); }

void PChop::releaseBuffer() {
  block.release();
  if (capacity > 0) share.give(capacity);
  capacity = used = readPos = 0;
}

bool PChop::makeRoom(int64_t extra) {
  // Consumed bytes at the front are given back first: garbage dropped one
  // byte at a time only moves readPos, and the rest moves once per block.
  if (readPos > 0) {
    const int64_t live = used - readPos;
    if (live > 0) std::memmove(buffer(), buffer() + readPos, size_t(live));
    used = live;
    readPos = 0;
  }
  const int64_t need = used + extra;
  if (need <= capacity) return true;
  if (need > budget) return false;
  // Doubling keeps the copies of a large message linear in its size; fixed
  // steps would copy it once per step.
  int64_t fresh = capacity * 2;
  if (fresh < need + growStep) fresh = need + growStep;
  if (fresh > budget) fresh = budget;
  // Near the end of the shared budget the buffer takes what is left (at
  // least what it needs), so that it is not grown, and copied, per block.
  const int64_t taken = share.take(need - capacity, fresh - capacity);
  if (taken == 0) return false;
  fresh = capacity + taken;
  KUtils::PageBlock grown;
  if (!grown.allocate(size_t(fresh))) {
    share.give(fresh - capacity);
    return false;
  }
  if (used > 0) std::memcpy(grown.data(), buffer(), size_t(used));
  block = std::move(grown);
  capacity = fresh;
  return true;
}

bool PChop::feed(const uint8_t *data, int length, ConnId id, const NetAddress &source) {
  if (length < 0 || refusedBlock) return false;
  if (length > 0) {
    if (!makeRoom(length)) {
      KUtils::debugPrintf("[PChop] cannot grow the receive buffer by %i bytes\n", length);
      refusedBlock = true;
      return false;
    }
    std::memcpy(buffer() + used, data, size_t(length));
    used += length;
  }
  bool result = false;
  do {
    const int64_t available = used - readPos;
    const uint8_t *front = buffer() ? buffer() + readPos : reinterpret_cast<const uint8_t *>("");
    int64_t msgLength = 0;
    int64_t consumed = 1;
    int r = chop(front, uint32_t(available), &msgLength, &consumed);
    if (length == 0 && r == kNeedMore) {
      msgLength = consumed = available;
      r = endCompletesMessage() ? kMessage : (available > 0 ? kBadData : kSkip);
    }
    if (consumed < 0) consumed = 0;
    if (consumed > available) consumed = available;
    if (r == kMessage) {
      if (msgLength > available) msgLength = available;
      ++messages;
      NetAddress from = source;
      if (parser && parser->onData(front, int(msgLength), id, this, from) == 1) result = true;
      // A parser may have reset the chopper; then nothing is left to drop.
      if (used - readPos == 0) break;
      readPos += consumed;
    } else if (r == kBadData) {
      if (parser) parser->onBadData(data, length, id, this);
      readPos += consumed;
    } else if (r == kSkip) {
      readPos += consumed;
    } else {
      break;
    }
    if (readPos >= used) {
      used = readPos = 0;
    }
    if (consumed == 0) break; // a chop rule that never advances must not spin
  } while (used - readPos != 0);
  if (used == readPos && capacity > kKeptCapacity && capacity > 2 * int64_t(growStep)) releaseBuffer();
  return result;
}
