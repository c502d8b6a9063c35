#pragma once

#include <cstdint>

// The most bytes one stored byte can decode to under the compressions the picture
// readers meet. A reader holds the data a file really has against what its header
// claims with these before it allocates the picture, so a short file that claims a
// huge picture is refused at once instead of costing the picture's memory.
namespace KUtils::CompressionBound {

constexpr uint64_t kNone = 1;
// A run: two bytes give at most 128 (PackBits, and the run-length codes like it).
constexpr uint64_t kRunLength = 64;
// Deflate: a 258-byte match in two bits.
constexpr uint64_t kDeflate = 1032;
// LZW of 9 to 12-bit codes: a 9-bit code stands for at most 4094 bytes.
constexpr uint64_t kLzw = 3640;
// Baseline JPEG: two Huffman bits at least per block, six blocks for the 16 x 16
// pixels of three 12-bit components subsampled 2 x 2.
constexpr uint64_t kJpeg = 1024;

} // namespace KUtils::CompressionBound
