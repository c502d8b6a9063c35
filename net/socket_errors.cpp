/*
 * Maps errno values and getaddrinfo results to the library's codes, and codes back to text. The
 * table serves both directions, and the offsets keep the other ranges apart, so socketErrorText
 * can tell from a code's value alone where its text comes from. A code that fits no range is read
 * as a plain errno value.
 */
#include "net/socket_errors.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "utils/char_string.h"

namespace {

struct ErrnoNumber {
  int error;
  int code;
};

const ErrnoNumber kErrnoNumbers[] = {
    {ECONNREFUSED, kErrConnectionRefused},
    {ETIMEDOUT, kErrTimedOut},
    {EINVAL, kErrInvalidArgument},
    {EADDRINUSE, kErrAddressInUse},
    {ENETUNREACH, kErrNetUnreachable},
    {EHOSTUNREACH, kErrHostUnreachable},
    {ECONNRESET, kErrConnectionReset},
    {ECONNABORTED, kErrConnectionAborted},
    {EACCES, kErrAccess},
    {EMFILE, kErrTooManyFiles},
    {EAGAIN, kErrWouldBlock},
    {ENOTCONN, kErrNotConnected},
    {EPIPE, kErrShutDown},
};

// Resolver codes are kept apart from errno numbers by an offset of their own
// so that socketErrorText can give gai_strerror's text back.
constexpr int kResolverOffset = 30000;

const char *ownText(int code) {
  switch (code) {
  case 0: return "No error";
  case kErrCouldNotCreateThread: return "Could not create thread";
  case kErrInvalidSocket: return "Invalid socket";
  case kErrAnotherConnection: return "Another connection on the way";
  case kErrConnectionTimeout: return "Connection timeout";
  default: return nullptr;
  }
}

} // namespace

int socketErrorFromErrno(int error) {
  for (const ErrnoNumber &entry : kErrnoNumbers)
    if (entry.error == error) return entry.code;
  if (error == EWOULDBLOCK) return kErrWouldBlock;
  // An errno outside the table keeps its value: ENOENT, 2 on Linux, becomes 20002.
  return error + kErrnoOffset;
}

int lastSocketError() { return socketErrorFromErrno(errno); }

int resolverErrorCode(int gaiResult) {
  switch (gaiResult) {
  case 0: return 0;
  case EAI_NONAME:
#ifdef EAI_NODATA
  case EAI_NODATA:
#endif
  case EAI_FAIL: return kErrHostNotFound;
  // EAI_SYSTEM means the reason is in errno, which must be read before another call changes it.
  case EAI_SYSTEM: return lastSocketError();
  // With glibc, EAI_AGAIN is -3 and gives 30003, which socketErrorText turns back into -3.
  default: return kResolverOffset - gaiResult; // gai codes are negative
  }
}

int socketErrorText(int code, char *buffer, int size) {
  const char *own = ownText(code);
  if (own) {
    if (size > 0) KUtils::copyString(buffer, own, size);
    return 1;
  }
  const char *text = nullptr;
  char system[256];
  if (code == kErrHostNotFound) {
    text = "Host not found";
  } else if (isChannelError(code)) {
    // A code of -70028 gives errno 28. The text may lie outside system, so the returned pointer is
    // used.
    text = strerror_r(kErrChannel - code, system, sizeof system);
  } else if (code > kResolverOffset && code < kResolverOffset + 100) {
    text = gai_strerror(kResolverOffset - code);
  } else {
    int error = code;
    for (const ErrnoNumber &entry : kErrnoNumbers)
      if (entry.code == code) error = entry.error;
    if (code >= kErrnoOffset && code < kResolverOffset) error = code - kErrnoOffset;
    text = strerror_r(error, system, sizeof system);
  }
  if (size > 0) KUtils::copyString(buffer, text, size);
  // The full length, even when size cut the copy short.
  return int(std::strlen(text));
}
