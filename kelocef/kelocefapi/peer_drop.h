#pragma once

// The relay's drop of what a peer sends that is no longer wanted (the rest of a request it
// has answered itself, or what comes after a breach), a pass's worth at a time: a peer that
// sends as fast as the relay drops would otherwise keep the pass reading (its answer waiting,
// and every other connection with it) for as long as it went on.

#include <cstddef>

namespace KeloCef {

// What one pass reads and drops of such a peer.
constexpr size_t kDroppedInOnePass = size_t(256) << 10;

enum class Drop {
  Drained, // nothing more to read now
  Budget,  // a pass's worth dropped, more may wait
  Ended    // the peer has closed its side, or the connection failed
};

// Reads and drops what the non-blocking socket fd holds, up to budget bytes (a read may pass
// it by less than one read's worth); dropped grows by what was read.
Drop dropReadable(int fd, size_t &dropped, size_t budget = kDroppedInOnePass);

} // namespace KeloCef
