#include "net/http_choppers.h"

#include <cstdlib>
#include <cstring>

void setHttpField(char *field, int size, const char *text, int length) {
  if (!field || size <= 0) return;
  int n = 0;
  if (text) {
    const int limit = length < size - 1 ? length : size - 1;
    while (n < limit && text[n]) ++n;
    std::memcpy(field, text, size_t(n));
  }
  std::memset(field + n, 0, size_t(size - n));
}

PHTTPChopper::~PHTTPChopper() { std::free(userData); }

void PHTTPChopper::setUserData(void *block) {
  if (block != userData) std::free(userData);
  userData = block;
}

int PHTTPChopper::chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) {
  // kSkip of nothing: not even the end of the connection makes an empty
  // message out of no bytes.
  if (rejectRest) {
    *consumed = available;
    return available ? kBadData : kSkip;
  }
  if (!expectHeader) {
    scanned = 0;
    if (contentLength >= 0) {
      if (int64_t(available) >= contentLength) {
        *msgLength = *consumed = contentLength;
        return kMessage;
      }
      return kNeedMore;
    }
    // A body without a length ends with the connection, within the limit.
    if (available > kMaxHttpBody) {
      *consumed = available;
      return kBadData;
    }
    return kNeedMore;
  }
  if (available == 0) {
    *consumed = 0;
    return kSkip;
  }
  if (available >= 4) {
    // Bytes before `scanned` were looked at by an earlier call on the same
    // buffered bytes; only new ones (and the three before them) are scanned.
    uint32_t i = (start == scanStart && scanned <= available - 3) ? scanned : 0;
    for (; i <= available - 4; ++i) {
      const uint8_t c = start[i];
      if ((c < 0x20 || c > 0x9F) && c != '\r' && c != '\n') {
        *consumed = i + 1;
        scanned = 0;
        return kBadData;
      }
      if (c == '\r' && start[i + 1] == '\n' && start[i + 2] == '\r' && start[i + 3] == '\n') {
        *msgLength = i;
        *consumed = i + 4;
        scanned = 0;
        return kMessage;
      }
    }
    scanStart = start;
    scanned = available - 3;
  }
  if (available > kMaxHttpHeaderBlock) {
    *consumed = available;
    scanned = 0;
    return kBadData;
  }
  return kNeedMore;
}

bool PHTTPChopper::endCompletesMessage() {
  if (!expectHeader && contentLength < 0) return true;
  cutByClose = true;
  return false;
}

int PTextChop::chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) {
  for (uint32_t i = 0; i < available; ++i) {
    if (start[i] == 0) {
      *msgLength = i;
      *consumed = i + 1;
      return kMessage;
    }
    if (start[i] == '\r') {
      if (i + 1 < available && start[i + 1] == '\n') {
        *msgLength = i;
        *consumed = i + 2;
        return kMessage;
      }
      *consumed = i + 1;
      return kBadData;
    }
  }
  // A line that never ends is not kept without limit.
  if (available > kMaxHttpHeaderBlock) {
    *consumed = available;
    return kBadData;
  }
  return kNeedMore;
}
