#pragma once

#include <cstdint>

namespace KUtils {

// A 16-byte content digest used as a hash-map key. Compared as two 64-bit
// words; no byte order is implied.
struct Digest {
  uint64_t low = 0;
  uint64_t high = 0;

  bool operator==(const Digest &o) const { return low == o.low && high == o.high; }
  bool operator!=(const Digest &o) const { return !(*this == o); }
};

static_assert(sizeof(Digest) == 16, "a digest key is 16 bytes");

} // namespace KUtils
