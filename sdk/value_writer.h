#pragma once

#include <cstdint>
#include <vector>

#include "sdk/value.h"

namespace Kelo {

// Appends a value to a property word array in the library's form: its type-code word,
// then the payload (texts as their length and their bytes read as little-endian words,
// always followed by at least one zero byte; lists as their count and their elements).
// False when the value's type code has no form here (the empty value, an untyped value,
// a text longer than a word can count) or when an element of a list of values has none;
// the words appended so far then stay (at least the type code, except for the empty
// value, which has none), and the caller throws the array away.
bool encodeValue(std::vector<int32_t> &words, const Value &value);

} // namespace Kelo
