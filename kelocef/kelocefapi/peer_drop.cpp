/*
 * Reads a socket into a scratch buffer and discards the bytes until it is drained, ended or the
 * budget is spent.
 */
#include "kelocef/kelocefapi/peer_drop.h"

#include <sys/socket.h>

#include <cerrno>

namespace KeloCef {

Drop dropReadable(int fd, size_t &dropped, size_t budget) {
  unsigned char scratch[16384];
  size_t taken = 0;
  // Tested between reads: the default 262144 bytes take at least sixteen.
  while (taken < budget) {
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
    if (got > 0) {
      taken += static_cast<size_t>(got);
      dropped += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return Drop::Ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Drop::Drained : Drop::Ended;
  }
  return Drop::Budget;
}

} // namespace KeloCef
