#include "plugin/scrambled_script.h"

#include <utility>

namespace KeloPlugin {

void unscrambleScript(uint8_t *bytes, size_t size) {
  if (bytes == nullptr || size == 0) return;
  const uint64_t n = size;
  for (uint64_t i = n; i-- > 0;) {
    // (m * (i + 1)) mod n without overflow: both factors reduced first, the product
    // of two values below 2^32 fits, and larger files reduce through 128 bits.
    const unsigned __int128 product = static_cast<unsigned __int128>(kScriptMultiplier % n) * ((i + 1) % n);
    const uint64_t j = static_cast<uint64_t>(product % n);
    std::swap(bytes[i], bytes[j]);
  }
  for (uint64_t i = 0; i < n; ++i) bytes[i] ^= kScriptKey[i % 3];
}

} // namespace KeloPlugin
