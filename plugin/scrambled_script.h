#pragma once

#include <cstddef>
#include <cstdint>

// The plug-in's scripts ship scrambled (".rbc"): the bytes permuted by a multiplier and
// combined with a three-byte key. This only hides the text from a casual look; it is no
// protection. The scrambling tool uses the same constants.
namespace KeloPlugin {

constexpr uint64_t kScriptMultiplier = 2654435761u;
constexpr uint8_t kScriptKey[3] = {0x5b, 0xc3, 0x1e};

// Undoes the scrambling in place: for i from n - 1 down to 0, byte i swaps with byte
// (m * (i + 1)) mod n, then every byte i is combined with key byte i mod 3. The index
// is computed in 64 bits and is never negative.
void unscrambleScript(uint8_t *bytes, size_t size);

} // namespace KeloPlugin
