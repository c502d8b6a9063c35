#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/value.h"

namespace Kelo {

class KeloRenderer;

// Reads values from the library's property word arrays: a type-code word, then
// the payload. The reader never owns the array.
//
// Made with a word count, it never reads past the array: a value that does not
// fit (a short array, an absurd count) stops the reader, gives the empty value
// and sets failed(). Made without one, it trusts the array to hold whole values.
class ValueReader {
public:
  ValueReader(KeloRenderer *renderer, const int32_t *words);
  ValueReader(KeloRenderer *renderer, const int32_t *words, size_t wordCount);

  // Reads one value at the cursor and moves past it. Unknown type codes read as
  // the empty value after one further word.
  Value readValue();

  // Reads a value list (type code 12) into out; false when the value at the
  // cursor is not a list (its type-code word has then been passed) or does not
  // fit the array.
  bool readValueList(std::vector<Value> &out);

  const int32_t *cursor() const { return cursor_; }
  bool failed() const { return failed_; }

private:
  Value readValueAt(int depth);
  bool readElements(std::vector<Value> &out, int depth);
  bool take(size_t words, const int32_t *&start);
  size_t remaining() const;
  template <typename T> bool readRange(std::vector<T> &out, size_t floatsPerElement);

  KeloRenderer *renderer_;
  const int32_t *cursor_;
  const int32_t *end_;
  bool bounded_;
  bool failed_ = false;
};

} // namespace Kelo
