#pragma once

// The word-array form of property values that callers hand in and get back: a type-code word
// followed by its payload, 32-bit little-endian words. A string of n bytes takes a length word
// and n / 4 + 1 words (zero-filled, so a length that is a multiple of four ends with an
// all-zero word); the reader skips the same number of words.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/renderer-sdk/property_value.h"

namespace KeloStandin {

class ValueWords {
public:
  // Appends the words of one value. Empty values write nothing and return false.
  static bool encode(const PropertyValue &value, std::vector<int32_t> &words);

  // Reads one value that starts at words. The array carries no length of its own, so the
  // reader only follows codes it knows and refuses absurd counts (error tells why).
  // Code 200 (the address of a NUL-terminated text) is read as a string, codes 2000 and
  // 2004 (a count and the address of int32 values or float triples) as those lists.
  static bool decode(const int32_t *words, PropertyValue &value, std::string &error);

  // Reads a raw payload (no type-code word) of `size` bytes as a value of elementCode: a list
  // when `list`, one value otherwise.
  static bool decodeRaw(const void *bytes, int64_t size, int32_t elementCode, bool list, PropertyValue &value,
                        std::string &error);

  // Counts and string lengths above this are refused as malformed.
  static constexpr uint32_t kMaxCount = 1u << 24;
};

} // namespace KeloStandin
