/*
 * Supplies the bucket-count steps and the hash functions that the map's key kinds call.
 */
#include "utils/hash_map.h"

#include "utils/lookup3.h"

namespace KUtils {

// Must stay ascending: bucketsFor scans for the first entry not below the current count and moves
// to its neighbour.
const uint32_t HashMapPrimes::kPrimes[HashMapPrimes::kCount] = {
    13,      29,      59,       127,      257,      521,       1049,      2099,      4201,
    8419,    16843,   33703,    67409,    134837,   269683,    539389,    1078787,   2157587,
    4315183, 8630387, 17260781, 34521589, 69043189, 138086407, 276172823, 552345671, 1104691373};

uint32_t hashString(const char *text) {
  if (!text) return 0;
  return hashLittle(text, strlen(text), 0);
}

uint32_t hashInt(int key) { return hashLittle(&key, sizeof key, 0); }

uint32_t hashIntPair(const IntPair &key) {
  // Order matters: (1, 2) and (2, 1) hash different bytes.
  const int words[2] = {key.first, key.second};
  return hashLittle(words, sizeof words, 0);
}

uint32_t hashDigest(const Digest &key) { return hashLittle(&key, sizeof key, 0); }

} // namespace KUtils
