#pragma once

#include <cstdint>

#include "utils/char_string.h"

// A growable text that owns its storage outright (no sharing), keeps its
// length and grows in whole blocks, optionally by a growth factor. Long texts
// are assembled here and turned into a CharString at the end. Appending never
// rescans the existing text.

namespace KUtils {

class TextBuffer {
public:
  static constexpr int64_t kMinBlockSize = 16;
  static constexpr float kMaxGrowFactor = 1024.0f;

  // A block size of 16 or less is stored as 16; a grow factor of 1 or less
  // means plain block growth, and factors above 1024 are capped.
  explicit TextBuffer(int64_t blockSize = 1024, float growFactor = 0.0f);
  TextBuffer(const TextBuffer &other);
  ~TextBuffer() { freeMem(); }
  TextBuffer &operator=(const TextBuffer &other);

  void setBlockSize(int64_t size);
  void setGrowFactor(float factor);

  const char *data() const { return data_; } // null before the first use
  int64_t length() const { return length_; }
  int64_t capacity() const { return capacity_; }
  int64_t blockSize() const { return blockSize_; }
  float growFactor() const { return growFactor_; }

  void freeMem();
  // Storage exists afterwards (at least one block) and holds the empty text.
  void clear();
  // Makes room for n bytes when there is less; otherwise cuts the text to n
  // characters when n is below the length.
  void setSize(int64_t n);

  TextBuffer &append(const char *text);
  TextBuffer &append(const char *text, int count);
  TextBuffer &append(const CharString &text);
  // Exactly the other's length bytes, zero bytes included.
  TextBuffer &append(const TextBuffer &other);
  TextBuffer &append(char ch);
  TextBuffer &append(char ch, unsigned count);
  // So that append('-', 3) picks the repeat form rather than the number form.
  TextBuffer &append(char ch, int count) { return count > 0 ? append(ch, static_cast<unsigned>(count)) : *this; }
  // Digits 0-9 and a-f; a '-' only for negative values in base 10.
  TextBuffer &append(int value, int base);
  TextBuffer &append(int64_t value, int base);
  TextBuffer &append(int value) { return append(value, 10); }
  TextBuffer &append(int64_t value) { return append(value, 10); }

  TextBuffer &operator+=(const char *text) { return append(text); }
  TextBuffer &operator+=(const CharString &text) { return append(text); }
  TextBuffer &operator+=(const TextBuffer &other) { return append(other); }
  TextBuffer &operator+=(char ch) { return append(ch); }
  TextBuffer &operator+=(int value) { return append(value); }
  TextBuffer &operator+=(int64_t value) { return append(value); }

  // The text up to its first zero byte; the empty string without storage.
  CharString toCharString() const;

private:
  // Makes room for `added` more characters and a terminator.
  void reserveMore(int64_t added);
  void growTo(int64_t newCapacity);
  void appendBytes(const char *bytes, int64_t n);
  bool pointsInto(const char *p) const;

  int64_t blockSize_ = kMinBlockSize;
  float growFactor_ = 0.0f;
  int64_t capacity_ = 0;
  int64_t length_ = 0;
  char *data_ = nullptr;
};

} // namespace KUtils
