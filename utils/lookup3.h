#pragma once

#include <cstddef>
#include <cstdint>

namespace KUtils {

// Bob Jenkins' lookup3 byte hash in its little-endian form (hashlittle).
// Every key kind of the hash maps goes through this one function, so a key
// hashes alike whatever its address: the word, half-word and byte reading
// paths (picked by the key's alignment) give the same value, and none of
// them reads a byte past the end of the key.
uint32_t hashLittle(const void *key, size_t length, uint32_t initval);

} // namespace KUtils
