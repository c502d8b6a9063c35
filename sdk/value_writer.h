#pragma once

#include <cstdint>
#include <vector>

#include "sdk/value.h"

namespace Kelo {

// Writes values as the library's property word arrays, appending to a caller's
// vector of words.
class ValueWriter {
public:
    explicit ValueWriter(std::vector<int32_t> &words) : words_(words) {}

    // Appends the value's type-code word and payload. False for the empty value
    // (or a list holding one); words already appended then stay, and the caller
    // throws the array away.
    bool writeValue(const Value &value);

private:
    void writeFloats(const void *data, size_t count);

    std::vector<int32_t> &words_;
};

} // namespace Kelo
